/*
 * Reads provider settings from a binding's configuration pairs. One linear key search backs both
 * the typed string lookup and the presence test. Provider resolution falls back from the
 * configuration to the process environment.
 */
#include "lib/runtime/provider_contract.h"

#include <cstdlib>
#include <variant>

#include "lib/runtime/config_interp.h"
#include "lib/runtime/error.h"

namespace runtime::provider_contract {

namespace syntax = language::syntax;

namespace {

// Returns the value of the first pair whose key matches, so a later duplicate key is never seen.
// Returns nullptr when nothing matches. The pointer borrows from config and must not outlive it.
const syntax::Config_value* find(const syntax::Config_pairs& config, std::string_view key) {
  for (const auto& [k, v] : config) {
    if (k == key) {
      return v.get();
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> config_str(const syntax::Config_pairs& config, std::string_view key) {
  const syntax::Config_value* value = find(config, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  const auto* s = std::get_if<syntax::config::String>(&value->v);
  if (s == nullptr) {
    error::raise_(error::Category::config, "config_error",
                  std::string(key) + " must be a string");
  }
  // Interpolation runs only after the type check passes, so a non-string value raises the type
  // error before any reference is looked up.
  return config_interp::interpolate_string(key, s->text);
}

bool has_config_key(const syntax::Config_pairs& config, std::string_view key) {
  return find(config, key) != nullptr;
}

std::optional<std::string> resolve_provider(const syntax::Config_pairs& config) {
  if (auto provider = config_str(config, "provider")) {
    return provider;
  }
  // Any value present under the provider key wins over the environment, whatever it names. Only an
  // absent key falls through to the environment variable.
  if (const char* env = std::getenv("SLUICE_PROVIDER")) {
    return std::string(env);
  }
  return std::nullopt;
}

// Matching is exact and case-sensitive. Each index follows the order of api_key_env_vars, so that
// array and these branches must change together.
std::optional<std::string_view> api_key_env_var(std::string_view provider) {
  if (provider == "anthropic") {
    return api_key_env_vars[0];
  }
  if (provider == "openai") {
    return api_key_env_vars[1];
  }
  if (provider == "google") {
    return api_key_env_vars[2];
  }
  return std::nullopt;
}

}  // namespace runtime::provider_contract
