/*
 * Tests the runner's prepare, denial_notice and approval_handler. prepare is run over a table of
 * command lines and PIPELINE_DEBUG values. Before each case the exported variables are cleared and
 * the log level is set to warn, so the variables and level prepare leaves can be compared.
 * approval_handler writes to a temporary file that is read back after both decisions.
 */
#include "bin/sluice/sluice_core.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/language/json.h"
#include "lib/runtime/log.h"

namespace sluice_cmd {
namespace {

// Gives nullopt for an unset variable, so "not exported" is told apart from exported as empty.
std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

TEST(SluiceCmd, PrepareReadsFlagsAnywhereAndExportsProviderAndModel) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* pipeline_debug;
    bool verbose;
    bool auto_approve;
    std::optional<std::string> docroot;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    runtime::log::Level level;
  };
  // In the third case the trailing --provider has no value, so SLUICE_PROVIDER stays unset, while
  // "--model m2" before the spec path is still read. The last case expects warn: with
  // PIPELINE_DEBUG=1 and no --verbose, prepare leaves the level untouched.
  const std::vector<Case> cases = {
      {"plain", {"sluice", "a.sluice"}, nullptr, false, false, std::nullopt, std::nullopt,
       std::nullopt, runtime::log::Level::info},
      {"every flag, after the spec",
       {"sluice", "a.sluice", "--verbose", "--auto-approve", "--docroot", "/d", "--provider",
        "eliza", "--model", "m1"},
       nullptr, true, true, "/d", "eliza", "m1", runtime::log::Level::debug},
      {"a value flag last has no value",
       {"sluice", "--model", "m2", "a.sluice", "--provider"}, nullptr, false, false,
       std::nullopt, std::nullopt, "m2", runtime::log::Level::info},
      {"PIPELINE_DEBUG=1 keeps the logger's level", {"sluice", "a.sluice"}, "1", false, false,
       std::nullopt, std::nullopt, std::nullopt, runtime::log::Level::warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("SLUICE_PROVIDER");
    ::unsetenv("SLUICE_MODEL");
    ::unsetenv("SLUICE_DOCROOT");
    // setenv persists across cases, so each case sets or clears PIPELINE_DEBUG itself.
    if (c.pipeline_debug != nullptr) {
      ::setenv("PIPELINE_DEBUG", c.pipeline_debug, 1);
    } else {
      ::unsetenv("PIPELINE_DEBUG");
    }
    // A level no case sets, to see whether prepare keeps it.
    runtime::log::set_level(runtime::log::Level::warn);
    Settings s = prepare(c.argv);
    EXPECT_EQ(s.verbose, c.verbose);
    EXPECT_EQ(s.auto_approve, c.auto_approve);
    EXPECT_EQ(s.docroot, c.docroot);
    EXPECT_EQ(env("SLUICE_PROVIDER"), c.provider);
    EXPECT_EQ(env("SLUICE_MODEL"), c.model);
    EXPECT_EQ(runtime::log::get_level(), c.level);
  }
  ::unsetenv("SLUICE_PROVIDER");
  ::unsetenv("SLUICE_MODEL");
  ::unsetenv("PIPELINE_DEBUG");
}

TEST(SluiceCmd, DenialNoticeNamesToolAndAgent) {
  EXPECT_EQ(denial_notice("read", "planner"),
            "sluice: denied tool call 'read' by agent 'planner' (use --auto-approve)\n");
}

TEST(SluiceCmd, ApprovalHandlerApprovesForGoodOnlyWithAutoApprove) {
  namespace td = sluice::tool_dispatch;
  const td::Approval_request request{.id = "tc-planner-1",
                                     .tool = "read",
                                     .input = language::json::Value::object({}),
                                     .agent = "planner"};
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  // With auto_approve the call is approved and remembered as "always".
  EXPECT_EQ(approval_handler(true, err)(request, {}),
            (td::Approval_decision{.approved = true, .remember = "always"}));
  // Without auto_approve the call is refused, nothing is remembered, and the notice goes to err.
  EXPECT_EQ(approval_handler(false, err)(request, {}),
            (td::Approval_decision{.approved = false, .remember = std::nullopt}));
  // Rewinds to read back what the handlers wrote.
  std::rewind(err);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  // Only the refusal wrote its notice.
  EXPECT_EQ(std::string(buf, n), denial_notice("read", "planner"));
}

}  // namespace
}  // namespace sluice_cmd
