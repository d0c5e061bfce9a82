/*
 * Maps a provider name to its client: "eliza" and "anthropic" are built, and every other name
 * raises a config error whose text tells an unknown name apart from a known one this build has no
 * client for.
 */
#include "lib/client/provider.h"

#include <array>

#include "lib/client/anthropic.h"
#include "lib/client/eliza.h"
#include "lib/runtime/error.h"

namespace client::provider {

namespace {

constexpr std::array<std::string_view, 5> known_names = {"anthropic", "openai", "google",
                                                         "claude-code", "eliza"};

}  // namespace

bool is_known(std::string_view name) {
  for (std::string_view known : known_names) {
    if (known == name) {
      return true;
    }
  }
  return false;
}

types::Provider_ptr make(std::string_view name, const std::string& api_key,
                         const std::optional<std::string>& base_url) {
  using runtime::error::Category;
  // Checked before is_known, so these two names never reach the error paths; eliza ignores api_key
  // and base_url.
  if (name == "eliza") {
    return eliza::make();
  }
  if (name == "anthropic") {
    return anthropic::make(api_key, base_url);
  }
  if (!is_known(name)) {
    runtime::error::raise_(Category::config, "config_error",
                           "unknown provider: " + std::string(name));
  }
  // Reached only for "openai", "google" and "claude-code", the known names without a client.
  runtime::error::raise_(Category::config, "config_error",
                         "provider " + std::string(name) + " is not available in this build");
}

}  // namespace client::provider
