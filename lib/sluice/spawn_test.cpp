// Finding sibling executables.
#include "lib/sluice/spawn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/sluice/prefix_path.h"
#include "lib/sluice/test_support.h"

namespace sluice {
namespace {

using test_support::Temp_dir;

TEST(Spawn, ResolveBinaryTriesTheDirectoryThenSiblingLayouts) {
  Temp_dir tmp;
  const std::string bin = tmp.dir("tree/bin");
  tmp.file("tree/bin/sluice-agent");
  tmp.file("tree/sluice-tool/runner");
  tmp.file("tree/chat/runner");
  tmp.file("tree/sluice-/runner");
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sluice-agent", tmp / "tree/bin/sluice-agent"},
      // <parent>/<name>/<program> comes before the stripped form.
      {"sluice-tool", tmp / "tree/sluice-tool/runner"},
      {"sluice-chat", tmp / "tree/chat/runner"},
      // "sluice-" alone is not stripped to an empty name.
      {"sluice-", tmp / "tree/sluice-/runner"},
      {"sluice-missing", "sluice-missing"},
      {"other", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spawn::resolve_binary_from(bin, "runner", c.name), c.expected);
  }
  EXPECT_EQ(spawn::resolve_binary_from(std::nullopt, "runner", "sluice-agent"), "sluice-agent");
}

TEST(Spawn, ResolveBinaryUsesTheRunningProgram) {
  // This test program finds itself in its own directory.
  const auto dir = prefix_path::executable_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(spawn::resolve_binary("sluice_test"), *dir + "/sluice_test");
  EXPECT_EQ(spawn::resolve_binary("sluice-no-such-program"), "sluice-no-such-program");
}

}  // namespace
}  // namespace sluice
