// Library module search path over temporary trees and SLUICE_PATH values.
#include "lib/sluice/stdlib_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "lib/sluice/prefix_path.h"
#include "lib/sluice/sites.h"
#include "lib/sluice/test_support.h"
#include "sluice_test_paths.h"

namespace sluice {
namespace {

using test_support::concat;
using test_support::Dirs;
using test_support::Scoped_env;
using test_support::Temp_dir;
namespace fs = std::filesystem;

TEST(StdlibPath, SourceStdlibDirIsBesideTheNearestBuildDirectory) {
  Temp_dir tmp;
  // Each tree drives one branch of the walk: found, stdlib missing, stdlib as a plain file, nested
  // _build, and a lookalike directory name.
  tmp.dir("repo/_build/test/bin");
  tmp.dir("repo/stdlib");
  tmp.dir("bare/_build/test/bin");
  tmp.dir("filed/_build/bin");
  tmp.file("filed/stdlib");
  // Two _build levels: the inner one is nearest, so outer/_build/inner/stdlib wins over
  // outer/stdlib.
  tmp.dir("outer/_build/inner/_build/bin");
  tmp.dir("outer/stdlib");
  tmp.dir("outer/_build/inner/stdlib");
  // _builder must not match, because the filename comparison is exact.
  tmp.dir("named/_builder/bin");
  tmp.dir("named/stdlib");

  struct Case {
    std::optional<std::string> exe_dir;
    std::optional<std::string> expected;
  };
  // The second case starts at the _build directory itself, which the walk checks before moving up.
  const Case cases[] = {
      {tmp / "repo/_build/test/bin", tmp / "repo/stdlib"},
      {tmp / "repo/_build", tmp / "repo/stdlib"},
      {tmp / "bare/_build/test/bin", std::nullopt},
      {tmp / "filed/_build/bin", std::nullopt},
      {tmp / "outer/_build/inner/_build/bin", tmp / "outer/_build/inner/stdlib"},
      {tmp / "named/_builder/bin", std::nullopt},
      {"/", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe_dir.value_or("<none>"));
    EXPECT_EQ(stdlib_path::source_stdlib_dir_of(c.exe_dir), c.expected);
  }
}

TEST(StdlibPath, SearchPathPutsSluicePathFirstThenSourceTreeThenShare) {
  Temp_dir tmp;
  const std::string bin = tmp.dir("repo/_build/bin");
  const std::string source = tmp.dir("repo/stdlib");
  const std::string share = tmp.dir("repo/_build/share/sluiceway/stdlib");
  // The installed directories are whatever this build compiled in, so every expectation appends
  // them rather than assuming a count.
  const Dirs installed = sites::stdlib_dirs();

  struct Case {
    std::optional<std::string> sluice_path;
    std::optional<std::string> exe_dir;
    Dirs expected;
  };
  // Empty SLUICE_PATH entries vanish: ":/a::/b:" yields /a then /b; without exe_dir both
  // tree-derived entries drop out and only SLUICE_PATH and the installed list remain.
  const Case cases[] = {
      {":/a::/b:", bin, concat({"/a", "/b", source, share}, installed)},
      {std::nullopt, bin, concat({source, share}, installed)},
      {"", bin, concat({source, share}, installed)},
      {"/a", std::nullopt, concat({"/a"}, installed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sluice_path.value_or("<unset>") + " " + c.exe_dir.value_or("<none>"));
    EXPECT_EQ(stdlib_path::search_path_of(c.sluice_path, c.exe_dir), c.expected);
  }
}

TEST(StdlibPath, SearchPathReadsSluicePathFromTheEnvironment) {
  // Read once and reused, so both sides of each comparison use the same executable directory.
  const auto& exe_dir = prefix_path::executable_dir();
  {
    // Scoped_env restores the previous SLUICE_PATH when each block ends, so later tests see the
    // original environment.
    Scoped_env env("SLUICE_PATH", ":/x::/y");
    const Dirs dirs = stdlib_path::search_path();
    EXPECT_EQ(dirs, stdlib_path::search_path_of(":/x::/y", exe_dir));
    ASSERT_GE(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], "/x");
    EXPECT_EQ(dirs[1], "/y");
  }
  {
    Scoped_env env("SLUICE_PATH", std::nullopt);
    EXPECT_EQ(stdlib_path::search_path(), stdlib_path::search_path_of(std::nullopt, exe_dir));
  }
}

TEST(StdlibPath, ATestBinaryFindsTheRepositoryStdlibOnlyFromABuildTreeInside) {
  // Both paths are normalised so lexically_relative compares real locations; a build tree outside
  // the source root gives a relative path that does not start with _build.
  const fs::path binary_dir = fs::weakly_canonical(SLUICE_BINARY_DIR);
  const fs::path source_dir = fs::weakly_canonical(SLUICE_SOURCE_DIR);
  const fs::path relative = binary_dir.lexically_relative(source_dir);
  const std::string repository_stdlib = (source_dir / "stdlib").string();
  EXPECT_TRUE(fs::exists(source_dir / "stdlib" / "text.sluice"));
  // Only when the build tree sits under <source>/_build does the walk up from this binary reach
  // the repository's stdlib.
  if (!relative.empty() && *relative.begin() == "_build") {
    EXPECT_EQ(stdlib_path::source_stdlib_dir(), repository_stdlib);
  } else {
    // Built elsewhere: the repository's stdlib is not this binary's.
    EXPECT_NE(stdlib_path::source_stdlib_dir(), repository_stdlib);
  }
}

}  // namespace
}  // namespace sluice
