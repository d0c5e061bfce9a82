/*
 * Tests for the environment-reference functions: a table of interpolations, malformed syntax in
 * both modes, undefined variables, the event order of scan, contexts built while walking nested
 * configuration values, and the identifier character classes. Env_vars gives each test a fixed set
 * of variables, and config_error_detail turns an expected throw into its detail string so a test
 * can compare messages with EXPECT_EQ.
 */
#include "lib/runtime/config_interp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/runtime/error.h"

namespace runtime::config_interp {
namespace {

namespace syntax = language::syntax;

// Sets the test's variables for one test and unsets them afterwards.
class Env_vars {
 public:
  // Overwrite flag 1 replaces any inherited values; SLUICE_T_UNSET is removed so the
  // undefined-variable cases hold even if the outer environment sets it.
  Env_vars() {
    ::setenv("SLUICE_T_A", "alpha", 1);
    ::setenv("SLUICE_T_B", "beta", 1);
    ::setenv("SLUICE_T_EMPTY", "", 1);
    ::unsetenv("SLUICE_T_UNSET");
  }
  // SLUICE_T_UNSET needs no cleanup since the constructor already unset it.
  ~Env_vars() {
    ::unsetenv("SLUICE_T_A");
    ::unsetenv("SLUICE_T_B");
    ::unsetenv("SLUICE_T_EMPTY");
  }
};

// The detail of the Process_error that f throws, or nothing.
template <typename F>
std::optional<std::string> config_error_detail(F f) {
  // Only Process_error is caught; any other exception escapes and fails the test.
  try {
    f();
  } catch (const error::Process_error& e) {
    // Also checks the category and error code, so a wrong kind of Process_error fails even if the
    // detail matches.
    EXPECT_EQ(e.record().category, error::Category::config);
    EXPECT_EQ(e.record().error, "config_error");
    return e.record().detail;
  }
  // No throw gives nullopt, which never equals an expected string, so the comparison fails.
  return std::nullopt;
}

// Wraps a string as a configuration value for building lists and dicts below.
syntax::Config_value_ptr str(std::string s) {
  return syntax::make_config({syntax::config::String{std::move(s)}});
}

TEST(ConfigInterp, InterpolateTable) {
  Env_vars env;
  // HOME is set only when absent, so the "${HOME}" case always has a value; the expected text is
  // read back afterwards.
  if (std::getenv("HOME") == nullptr) {
    ::setenv("HOME", "/home/sluice-test", 1);
  }
  const std::string home = std::getenv("HOME");
  struct Case {
    std::string in;
    bool bare;
    std::string out;
  };
  // "$5 and $$" stays literal even in bare mode because neither a digit nor '$' starts an
  // identifier; a trailing "$" is literal in both modes.
  const Case cases[] = {
      {"${HOME}", false, home},
      {"key=${SLUICE_T_A}!", false, "key=alpha!"},
      {"${SLUICE_T_A}${SLUICE_T_B}", false, "alphabeta"},
      {"[${SLUICE_T_EMPTY}]", false, "[]"},
      {"$SLUICE_T_A", false, "$SLUICE_T_A"},
      {"$SLUICE_T_A", true, "alpha"},
      {"$SLUICE_T_A-$SLUICE_T_B", true, "alpha-beta"},
      {"cost $", false, "cost $"},
      {"cost $", true, "cost $"},
      {"$5 and $$", true, "$5 and $$"},
      {"${SLUICE_T_A}$SLUICE_T_B", true, "alphabeta"},
      {"no refs", false, "no refs"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + (c.bare ? " (bare)" : ""));
    EXPECT_EQ(interpolate_string("ctx", c.in, c.bare), c.out);
    // Every variable in the table is set, so validation of the same inputs must not throw.
    EXPECT_NO_THROW(validate_string("ctx", c.in, c.bare));
  }
}

TEST(ConfigInterp, MalformedReferencesRaiseWithContext) {
  Env_vars env;
  const char* cases[] = {
      "${SLUICE_T_A",  // never closed
      "${}",           // empty
      "${1A}",         // starts with a digit
      "tail ${",       // at the very end
      "${SLUICE_T_A-x}",
      "${ A}",
      "$SLUICE_T_A ${",  // bare reference first does not hide the error
  };
  for (const char* s : cases) {
    // Braced syntax is checked the same way whatever bare is, so each case must fail identically
    // in both modes and through all three functions.
    for (const bool bare : {false, true}) {
      SCOPED_TRACE(std::string(s) + (bare ? " (bare)" : ""));
      // The message carries only the context "model", not the bad text.
      const std::string expected = "invalid ${...} interpolation in model";
      EXPECT_EQ(config_error_detail([&] { interpolate_string("model", s, bare); }), expected);
      EXPECT_EQ(config_error_detail([&] { validate_string("model", s, bare); }), expected);
      EXPECT_EQ(config_error_detail([&] { vars_in_string("model", s, bare); }), expected);
    }
  }
}

TEST(ConfigInterp, UndefinedVariableRaisesNamingContextAndVariable) {
  Env_vars env;
  const std::string expected = "api_key references undefined environment variable SLUICE_T_UNSET";
  EXPECT_EQ(config_error_detail([] { interpolate_string("api_key", "x${SLUICE_T_UNSET}"); }),
            expected);
  EXPECT_EQ(config_error_detail([] { validate_string("api_key", "${SLUICE_T_UNSET}"); }),
            expected);
  EXPECT_EQ(config_error_detail([] { interpolate_string("api_key", "$SLUICE_T_UNSET", true); }),
            expected);
  // Without bare references the same text is literal and needs no variable.
  EXPECT_EQ(interpolate_string("api_key", "$SLUICE_T_UNSET"), "$SLUICE_T_UNSET");
  // Finding names does not consult the environment.
  EXPECT_EQ(vars_in_string("api_key", "${SLUICE_T_UNSET}${SLUICE_T_A}${SLUICE_T_UNSET}"),
            (std::set<std::string>{"SLUICE_T_A", "SLUICE_T_UNSET"}));
}

TEST(ConfigInterp, ScanReportsNamesAndCharactersInOrder) {
  std::vector<std::string> events;
  // Trace in bare mode: 'a', braced B, bare c_1 (underscore and digit continue a name), '.', then
  // a trailing '$' that is literal.
  scan(
      true, "ctx", "a${B}$c_1.$",
      [&](std::string_view name) { events.push_back("var:" + std::string(name)); },
      [&](char c) { events.push_back(std::string(1, c)); });
  EXPECT_EQ(events, (std::vector<std::string>{"a", "var:B", "var:c_1", ".", "$"}));
}

TEST(ConfigInterp, ConfigValuesUseNestedContexts) {
  Env_vars env;
  using syntax::config::Dict;
  using syntax::config::List;
  const syntax::Config_value_ptr nested = syntax::make_config({Dict{{
      {"name", str("${SLUICE_T_A}")},
      {"env", syntax::make_config({Dict{{{"TOKEN", str("${SLUICE_T_UNSET}")}}}})},
  }}});
  // The error context joins each dict key with a dot down to the string that failed.
  EXPECT_EQ(config_error_detail([&] { validate_config_value("cfg", *nested); }),
            "cfg.env.TOKEN references undefined environment variable SLUICE_T_UNSET");

  const syntax::Config_value_ptr list = syntax::make_config(
      {List{{str("ok"), str("${SLUICE_T_B}"), str("bad ${"), str("${SLUICE_T_UNSET}")}}});
  EXPECT_EQ(config_error_detail([&] { validate_config_value("args", *list); }),
            "invalid ${...} interpolation in args[2]");
  // Collecting names also raises on bad syntax, with the same list context.
  EXPECT_EQ(config_error_detail([&] { vars_in_config_value("args", *list); }),
            "invalid ${...} interpolation in args[2]");
}

TEST(ConfigInterp, ConfigValueNamesAndNonStrings) {
  Env_vars env;
  using namespace syntax::config;
  const syntax::Config_value_ptr v = syntax::make_config({Dict{{
      {"n", syntax::make_config({Number{3}})},
      {"b", syntax::make_config({Bool{true}})},
      {"id", syntax::make_config({Ident{"${not.a.string}"}})},
      {"l", syntax::make_config({List{{str("$SLUICE_T_A"), str("${SLUICE_T_B}")}}})},
      {"s", str("${SLUICE_T_UNSET}")},
  }}});
  // Without bare mode "$SLUICE_T_A" is literal; the Ident is skipped entirely and the number and
  // boolean contribute nothing.
  EXPECT_EQ(vars_in_config_value("cfg", *v),
            (std::set<std::string>{"SLUICE_T_B", "SLUICE_T_UNSET"}));
  EXPECT_EQ(vars_in_config_value("cfg", *v, true),
            (std::set<std::string>{"SLUICE_T_A", "SLUICE_T_B", "SLUICE_T_UNSET"}));
  EXPECT_NO_THROW(validate_config_value("cfg", *syntax::make_config({Number{1}})));
  // Only key "s" fails, so the message names "cfg.s".
  EXPECT_EQ(config_error_detail([&] { validate_config_value("cfg", *v); }),
            "cfg.s references undefined environment variable SLUICE_T_UNSET");
}

TEST(ConfigInterp, IdentifierCharacters) {
  // Covers all 256 byte values; where char is signed, 128 to 255 become negative chars and must
  // match no class.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    SCOPED_TRACE(c);
    EXPECT_EQ(is_ident_start(ch), letter || c == '_');
    EXPECT_EQ(is_ident_char(ch), letter || digit || c == '_');
  }
}

}  // namespace
}  // namespace runtime::config_interp
