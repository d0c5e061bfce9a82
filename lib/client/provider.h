// Choosing a model provider by its lowercase name and building it once per
// agent process: "anthropic" (needs an API key), "eliza" (offline, no key).
// "openai", "google" and "claude-code" are known names whose clients this
// build does not have yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/client/types.h"

namespace client::provider {

// Whether name is one of the five provider names of the system.
bool is_known(std::string_view name);

// The provider for name, with the API key and an optional base URL (the
// provider's own API address when absent). Throws Process_error config
// "config_error": "unknown provider: <name>" for an unknown name, "provider
// <name> is not available in this build" for a known one without a client;
// std::runtime_error ("CA certs error: ...", "TLS config error: ...") when a
// remote provider's TLS cannot be set up.
types::Provider_ptr make(std::string_view name, const std::string& api_key,
                         const std::optional<std::string>& base_url);

}  // namespace client::provider
