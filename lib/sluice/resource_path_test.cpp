// Resource search path and lookup.
#include "lib/sluice/resource_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/runtime/error.h"
#include "lib/sluice/prefix_path.h"
#include "lib/sluice/sites.h"
#include "lib/sluice/test_support.h"

namespace sluice {
namespace {

using test_support::concat;
using test_support::Dirs;
using test_support::Scoped_env;
using test_support::Temp_dir;
namespace fs = std::filesystem;

TEST(ResourcePath, SearchPathPutsSluiceResourcesFirst) {
  Temp_dir tmp;
  const std::string bin = tmp.dir("prefix/bin");
  const std::string share = tmp.dir("prefix/share/sluiceway/resources");
  const Dirs installed = sites::resource_dirs();
  // The order is the variable's entries with empty ones dropped, then the resources directory
  // under bin's parent, then the installed directories.
  EXPECT_EQ(resource_path::search_path_of(":/a::/b:", bin), concat({"/a", "/b", share}, installed));
  // With neither a variable nor an executable directory, only the installed directories remain.
  EXPECT_EQ(resource_path::search_path_of(std::nullopt, std::nullopt), installed);

  // With SLUICE_RESOURCES set, search_path must equal search_path_of over that value and the
  // running program's directory.
  Scoped_env env("SLUICE_RESOURCES", "/r1:/r2");
  EXPECT_EQ(resource_path::search_path(),
            resource_path::search_path_of("/r1:/r2", prefix_path::executable_dir()));
}

TEST(ResourcePath, FindTakesTheFirstDirectoryHoldingTheName) {
  Temp_dir tmp;
  const std::string first = tmp.dir("first");
  // This directory carries a trailing slash, so find adds no separator: second + "prompts/p.txt".
  const std::string second = tmp.dir("second/");
  const std::string third = tmp.dir("third");
  tmp.file("second/prompts/p.txt");
  tmp.file("third/prompts/p.txt");
  tmp.dir("first/only_dir");

  // first lacks the file and second comes before third, so second wins.
  EXPECT_EQ(resource_path::find("prompts/p.txt", {first, second, third}), second + "prompts/p.txt");
  // With the order reversed, third wins, and a '/' is inserted after it.
  EXPECT_EQ(resource_path::find("prompts/p.txt", {third, second}), third + "/prompts/p.txt");
  // A directory name is found as well, since the lookup only checks existence.
  EXPECT_EQ(resource_path::find("only_dir", {first}), first + "/only_dir");
}

TEST(ResourcePath, FindFailsWithAConfigErrorListingTheSearchedDirectories) {
  Temp_dir tmp;
  const std::string a = tmp.dir("a");
  const std::string b = tmp.dir("b");
  struct Case {
    std::string name;
    Dirs search_path;
    std::string detail;
  };
  // The first case lists both directories joined by a colon, the second lists none, and the third
  // fails on the empty name before any search.
  const Case cases[] = {
      {"missing.txt",
       {a, b},
       "cannot find resource file missing.txt (searched: " + a + ":" + b + ")"},
      {"missing.txt", {}, "cannot find resource file missing.txt (searched: )"},
      {"", {a}, "empty string in prompts array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + std::to_string(c.search_path.size()) + " directories");
    try {
      resource_path::find(c.name, c.search_path);
      // This line is reached only when find returned instead of throwing.
      ADD_FAILURE() << "expected a Process_error";
    } catch (const runtime::error::Process_error& e) {
      // Every case must fail as a config category error with the "config_error" code, and only the
      // detail text differs.
      EXPECT_EQ(e.record().category, runtime::error::Category::config);
      EXPECT_EQ(e.record().error, "config_error");
      EXPECT_EQ(e.record().detail, c.detail);
    }
  }
}

}  // namespace
}  // namespace sluice
