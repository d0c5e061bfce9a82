// Connecting the MCP server of one "mcp" configuration entry.
#include <cstdlib>
#include <exception>

#include "lib/mcp_client/mcp_client.h"
#include "lib/runtime/config_interp.h"
#include "lib/runtime/error.h"
#include "lib/runtime/provider_contract.h"
#include "lib/spawn/spawn_lib.h"

namespace spawn::spawn_lib {

namespace syntax = language::syntax;
using runtime::provider_contract::config_str;

namespace {

// Raised for a configuration problem, whose message is the whole error.
struct Entry_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns the first pair with the key; the pointer is owned by entry and valid only while it
// lives.
const syntax::Config_value* find(const syntax::Config_pairs& entry, std::string_view key) {
  for (const auto& [k, v] : entry) {
    if (k == key) {
      return v.get();
    }
  }
  return nullptr;
}

// The string elements of the list under key, interpolated (context
// "<key>[i]"); nothing when the key is absent or not a list.
std::optional<std::vector<std::string>> string_list(const syntax::Config_pairs& entry,
                                                    std::string_view key) {
  const syntax::Config_value* value = find(entry, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  const auto* list = std::get_if<syntax::config::List>(&value->v);
  if (list == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    const auto* s = std::get_if<syntax::config::String>(&list->items[i]->v);
    if (s != nullptr) {
      // The context keeps the element's original index: in ["x", 1, "${V}"] the last string is
      // interpolated as "args[2]" although it is the second output.
      out.push_back(runtime::config_interp::interpolate_string(
          std::string(key) + "[" + std::to_string(i) + "]", s->text));
    }
  }
  return out;
}

// The string values of the object "env", interpolated (context
// "env.<key>").
std::vector<mcp_client::Env_pair> env_additions(const syntax::Config_pairs& entry) {
  std::vector<mcp_client::Env_pair> out;
  const syntax::Config_value* value = find(entry, "env");
  // A missing "env", or one that is not an object, gives no additions; non-string values such as
  // numbers are skipped.
  const auto* dict = value != nullptr ? std::get_if<syntax::config::Dict>(&value->v) : nullptr;
  if (dict == nullptr) {
    return out;
  }
  for (const auto& [name, v] : dict->pairs) {
    const auto* s = std::get_if<syntax::config::String>(&v->v);
    if (s != nullptr) {
      out.emplace_back(name, runtime::config_interp::interpolate_string("env." + name, s->text));
    }
  }
  return out;
}

std::shared_ptr<mcp_client::Connection> connect(const syntax::Config_pairs& entry) {
  // As the tests show, config_str throws "<key> must be a string" for a value of another kind,
  // which connect_mcp_server turns into the error result.
  std::optional<std::string> url = config_str(entry, "url");
  std::optional<std::string> command = config_str(entry, "command");
  if (url && command) {
    throw Entry_error("mcp entry has both 'url' and 'command'");
  }
  if (!url && !command) {
    throw Entry_error("mcp config requires 'url' or 'command'");
  }
  std::optional<std::vector<std::string>> tools = string_list(entry, "tools");
  std::optional<std::string> prefix = config_str(entry, "prefix");
  // "token" wins over "token_env", which is read only when "token" is absent; with neither, the
  // connection is made without a token.
  if (url) {
    std::optional<std::string> token = config_str(entry, "token");
    if (!token) {
      if (std::optional<std::string> token_env = config_str(entry, "token_env")) {
        const char* value = std::getenv(token_env->c_str());
        if (value == nullptr) {
          throw Entry_error("env var '" + *token_env + "' not set");
        }
        token = value;
      }
    }
    return mcp_client::connect_http(*url,
                                    {.token = token, .required_tools = tools, .prefix = prefix});
  }
  // Absent "args" means no arguments rather than an error.
  return mcp_client::connect_stdio(
      *command, {.args = string_list(entry, "args").value_or(std::vector<std::string>{}),
                 .env = env_additions(entry),
                 .required_tools = tools,
                 .prefix = prefix});
}

}  // namespace

Mcp_server_result connect_mcp_server(const syntax::Config_pairs& entry) {
  // catch (...) turns every exception, from entry checks, interpolation or the client, into
  // message text, so callers never see a throw; the tests check that a token never appears in such
  // a message.
  try {
    return {.connection = connect(entry), .error = {}};
  } catch (...) {
    return {.connection = nullptr, .error = runtime::error::current_exception_text()};
  }
}

}  // namespace spawn::spawn_lib
