// How a binding's configuration chooses a model provider, and the names of
// the API-key variables. Only the variable names belong to this system; the
// values are the user's and are never logged.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/language/syntax.h"

namespace runtime::provider_contract {

// The API-key variables, in this order; used to build the environment of
// child processes.
inline constexpr std::array<std::string_view, 3> api_key_env_vars = {
    "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY"};

// The first value of key in config: nothing when absent; a string with its
// braced ${NAME} references interpolated (context: the key). Throws
// error::Process_error (config, "config_error", "<key> must be a string") for
// any other kind of value, and the interpolation errors of config_interp.
std::optional<std::string> config_str(const language::syntax::Config_pairs& config,
                                      std::string_view key);

// Whether key is present in config.
bool has_config_key(const language::syntax::Config_pairs& config, std::string_view key);

// config_str(config, "provider") when present; else the environment variable
// SLUICE_PROVIDER; else nothing.
std::optional<std::string> resolve_provider(const language::syntax::Config_pairs& config);

// "anthropic" -> ANTHROPIC_API_KEY, "openai" -> OPENAI_API_KEY,
// "google" -> GOOGLE_API_KEY, anything else -> nothing.
std::optional<std::string_view> api_key_env_var(std::string_view provider);

}  // namespace runtime::provider_contract
