/*
 * Unit tests for the provider contract. They build config pairs by hand and set and clear real
 * process environment variables around each check. They compare both returned values and the full
 * error records that are raised.
 */
#include "lib/runtime/provider_contract.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/runtime/error.h"

namespace runtime::provider_contract {
namespace {

namespace syntax = language::syntax;

// Wraps a string in a config value so that the test tables stay short.
syntax::Config_value_ptr str(std::string s) {
  return syntax::make_config({syntax::config::String{std::move(s)}});
}

TEST(ProviderContract, ConfigStrInterpolatesBracedReferencesOnly) {
  ::setenv("SLUICE_T_MODEL", "m-large", 1);
  // The duplicate model key shows that the first pair wins. The mixed value shows that only the
  // braced reference is interpolated while the bare one is kept verbatim. The number value drives
  // the type error.
  const syntax::Config_pairs config = {
      {"model", str("${SLUICE_T_MODEL}/$SLUICE_T_MODEL")},
      {"model", str("second")},
      {"temperature", syntax::make_config({syntax::config::Number{0.5}})},
  };
  EXPECT_EQ(config_str(config, "model"), "m-large/$SLUICE_T_MODEL");
  EXPECT_EQ(config_str(config, "absent"), std::nullopt);
  EXPECT_TRUE(has_config_key(config, "temperature"));
  EXPECT_FALSE(has_config_key(config, "absent"));
  try {
    config_str(config, "temperature");
    FAIL() << "expected Process_error";
  } catch (const error::Process_error& e) {
    EXPECT_EQ(e.record(),
              error::make(error::Category::config, "config_error", "temperature must be a string"));
  }
  ::unsetenv("SLUICE_T_MODEL");
  // The variable was unset just above, so the same lookup must now fail; this shows the
  // environment is read at call time.
  try {
    config_str(config, "model");
    FAIL() << "expected Process_error";
  } catch (const error::Process_error& e) {
    EXPECT_EQ(e.record().detail, "model references undefined environment variable SLUICE_T_MODEL");
  }
}

TEST(ProviderContract, ResolveProviderPrefersConfigThenEnvironment) {
  ::setenv("SLUICE_PROVIDER", "openai", 1);
  // A configured name is returned as given, even one with no API-key variable, and it overrides
  // the environment.
  EXPECT_EQ(resolve_provider({{"provider", str("eliza")}}), "eliza");
  EXPECT_EQ(resolve_provider({}), "openai");
  ::unsetenv("SLUICE_PROVIDER");
  EXPECT_EQ(resolve_provider({}), std::nullopt);
}

TEST(ProviderContract, ApiKeyVariables) {
  struct Case {
    const char* provider;
    std::optional<std::string_view> var;
  };
  // The capitalised and empty rows show that matching is exact and has no fallback.
  const Case cases[] = {{"anthropic", "ANTHROPIC_API_KEY"},
                        {"openai", "OPENAI_API_KEY"},
                        {"google", "GOOGLE_API_KEY"},
                        {"eliza", std::nullopt},
                        {"Anthropic", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(api_key_env_var(c.provider), c.var);
  }
  // Pins the array order, which api_key_env_var indexes by position.
  EXPECT_EQ(api_key_env_vars,
            (std::array<std::string_view, 3>{"ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                                             "GOOGLE_API_KEY"}));
}

}  // namespace
}  // namespace runtime::provider_contract
