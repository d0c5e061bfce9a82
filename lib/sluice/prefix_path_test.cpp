// Executable directory, share directory and path lists.
#include "lib/sluice/prefix_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/sluice/test_support.h"

namespace sluice {
namespace {

using test_support::Dirs;
using test_support::Scoped_env;
using test_support::Temp_dir;
namespace fs = std::filesystem;

// Covers leading, trailing and doubled colons and a single entry without any colon; relative
// entries are kept unchanged.
TEST(PrefixPath, SplitPathListDropsEmptyEntries) {
  struct Case {
    std::string value;
    Dirs expected;
  };
  const Case cases[] = {
      {"", {}},
      {":", {}},
      {":/a::/b:", {"/a", "/b"}},
      {"/only", {"/only"}},
      {"rel:/abs", {"rel", "/abs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(prefix_path::split_path_list(c.value), c.expected);
  }
}

TEST(PrefixPath, ExecutableDirResolvesLinksAndRejectsRelativePaths) {
  Temp_dir tmp;
  const std::string exe = tmp.file("real/bin/sluice");
  tmp.dir("links");
  // The link points at real/bin/sluice, so canonical resolves both the file and the link to
  // real/bin.
  fs::create_symlink(exe, tmp / "links/sluice");

  struct Case {
    std::string executable;
    std::optional<std::string> expected;
  };
  // The missing path cannot be canonicalised and falls back to its parent as given. The relative
  // one stays relative after that fallback, so it gives nothing.
  const Case cases[] = {
      {exe, tmp / "real/bin"},
      {tmp / "links/sluice", tmp / "real/bin"},
      // Unresolvable: the path as given.
      {tmp / "missing/bin/sluice", tmp / "missing/bin"},
      {"no-such-dir/bin/sluice", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(prefix_path::executable_dir_of(c.executable), c.expected);
  }
  // /proc/self/exe is absolute, so the running test binary always has a directory.
  EXPECT_TRUE(prefix_path::executable_dir().has_value());
}

TEST(PrefixPath, ShareSubdirIsADirectoryUnderTheParentOfTheExecutableDir) {
  Temp_dir tmp;
  const std::string bin = tmp.dir("prefix/bin");
  const std::string stdlib = tmp.dir("prefix/share/sluiceway/stdlib");
  tmp.file("prefix/share/sluiceway/resources");

  struct Case {
    std::optional<std::string> exe_dir;
    std::string name;
    Dirs expected;
  };
  // Passing the share directory as exe_dir looks in tmp/prefix/share/share/sluiceway/stdlib, which
  // does not exist, so the result is empty.
  const Case cases[] = {
      {bin, "stdlib", {stdlib}},    {bin, "resources", {}},  // a file, not a directory
      {bin, "other", {}},           {tmp / "prefix/share/sluiceway", "stdlib", {}},
      {std::nullopt, "stdlib", {}},
  };
  for (const auto& c : cases) {
    // value_or labels the case without a directory in failure traces.
    SCOPED_TRACE(c.exe_dir.value_or("<none>") + " " + c.name);
    EXPECT_EQ(prefix_path::share_subdir_of(c.exe_dir, c.name), c.expected);
  }
}

}  // namespace
}  // namespace sluice
