// The protocol part of the MCP client: messages, the handshake, tool lists
// and tool calls. The transports are in mcp_client_stdio.cpp and
// mcp_client_http.cpp.
#include "lib/mcp_client/mcp_client.h"

#include <cctype>
#include <utility>

#include "lib/mcp_client/mcp_client_internal.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/utf8.h"

namespace mcp_client {

namespace json = language::json;
using runtime::error::Category;

namespace {

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

// Follows "nextCursor" for at most this many pages of a tool listing, so
// that a server handing out cursors forever cannot keep a connect going.
constexpr int max_tool_pages = 100;

// Wraps the code and detail in an `unavailable` runtime error and returns its printed text, so
// `call_tool` can hand failures back as result text instead of throwing.
std::string printed_error(std::string_view code, std::string detail) {
  return runtime::error::to_string(
      runtime::error::make(Category::unavailable, std::string(code), std::move(detail)));
}

// The error's "message" when it is a string, else the error as compact JSON.
std::string rpc_error_message(const json::Value& error) {
  const json::Value* message = error.find("message");
  if (message != nullptr && message->is_string()) {
    return message->as_string();
  }
  return json::to_string(error);
}

// Returns the "error" member only when it is present and not JSON null, so a response carrying
// `"error": null` counts as success in both `check_rpc_error` and `call_tool`.
const json::Value* rpc_error_of(const json::Value& response) {
  const json::Value* error = response.find("error");
  if (error == nullptr || error->is_null()) {
    return nullptr;
  }
  return error;
}

// The separator goes only between items, so {"a", "b"} with ", " gives "a, b" and an empty list
// gives "".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += items[i];
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ helpers

std::string sanitise_prefix(std::string_view text) {
  // Keeps ASCII letters and digits, turns space, hyphen, dot and slash into underscores and drops
  // every other byte, including each byte of a multibyte UTF-8 character; for example "My
  // Server/v1.2" becomes "My_Server_v1_2".
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) {
      out += c;
    } else if (c == ' ' || c == '-' || c == '.' || c == '/') {
      out += '_';
    }
  }
  // Leading underscores are trimmed and trailing ones kept. When nothing but underscores remains,
  // "mcp" is returned so the prefix is never empty: "-/x" gives "x", and "!!!" gives "mcp".
  std::size_t start = out.find_first_not_of('_');
  if (start == std::string::npos) {
    return "mcp";
  }
  return out.substr(start);
}

// Only '/' counts as a directory separator. The part after the last dot is dropped, so
// "/usr/bin/server.py" gives "server" and "a.tar.gz" gives "a.tar".
std::string command_basename(std::string_view command) {
  std::size_t slash = command.rfind('/');
  std::string_view base = slash == std::string_view::npos ? command : command.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string_view::npos && dot > 0) {
    base = base.substr(0, dot);
  }
  return std::string(base);
}

// When params is absent the "params" member is left out entirely rather than sent as null; the
// first tools/list request relies on this.
json::Value make_request(std::int64_t id, std::string_view method,
                         const std::optional<json::Value>& params) {
  std::vector<json::Member> members = {
      {"jsonrpc", str(jsonrpc_version)}, {"id", json::Value::integer(id)}, {"method", str(method)}};
  if (params) {
    members.push_back({"params", *params});
  }
  return json::Value::object(std::move(members));
}

json::Value make_notification(std::string_view method) {
  return json::Value::object({{"jsonrpc", str(jsonrpc_version)}, {"method", str(method)}});
}

// Throws `Mcp_error` for a non-null error. Otherwise it returns a copy of "result", or a
// default-constructed Value when the server sent none.
json::Value check_rpc_error(const json::Value& response) {
  if (const json::Value* error = rpc_error_of(response)) {
    throw Mcp_error("MCP server error: " + rpc_error_message(*error));
  }
  const json::Value* result = response.find("result");
  return result != nullptr ? *result : json::Value();
}

// Input that is not an array yields an empty list. An element without a string "name" is logged
// and skipped instead of failing the whole listing.
std::vector<Mcp_tool> parse_tools(const json::Value& tools, std::string_view prefix) {
  std::vector<Mcp_tool> out;
  if (!tools.is_array()) {
    return out;
  }
  for (const json::Value& element : tools.items()) {
    const json::Value* name = element.find("name");
    if (name == nullptr || !name->is_string()) {
      runtime::log::warn("mcp_tool_parse_error", {{"tool", element}});
      continue;
    }
    const json::Value* description = element.find("description");
    const json::Value* schema = element.find("inputSchema");
    // The qualified name is prefix, colon, name, so prefix "files" and tool "read" give
    // "files:read". A missing or non-string description falls back to the tool name.
    out.push_back(Mcp_tool{
        .name = name->as_string(),
        .qualified_name = std::string(prefix) + ":" + name->as_string(),
        .description = description != nullptr && description->is_string() ? description->as_string()
                                                                          : name->as_string(),
        .input_schema = schema != nullptr ? *schema : json::Value(),
    });
  }
  return out;
}

// Steps run in a fixed order: initialize, then the initialized notification, then tools/list
// pages. `last_request_id` is pre-incremented before each request, so ids rise strictly and the
// caller's counter carries on from the last one used.
Handshake_result handshake(Transport& transport, std::int64_t& last_request_id,
                           const std::optional<std::string>& prefix,
                           const std::optional<std::vector<std::string>>& required_tools,
                           std::string_view fallback_name) {
  json::Value params = json::Value::object({
      {"protocolVersion", str(protocol_version)},
      {"capabilities", json::Value::object({})},
      {"clientInfo",
       json::Value::object({{"name", str(client_name)}, {"version", str(client_version)}})},
  });
  json::Value init = check_rpc_error(
      transport.send_request(make_request(++last_request_id, "initialize", params)));

  Handshake_result out;
  // An explicit prefix wins over the server's serverInfo.name, which wins over `fallback_name`.
  // Every choice passes through `sanitise_prefix`.
  if (prefix) {
    out.prefix = sanitise_prefix(*prefix);
  } else {
    const json::Value* info = init.find("serverInfo");
    const json::Value* name = info != nullptr ? info->find("name") : nullptr;
    out.prefix =
        sanitise_prefix(name != nullptr && name->is_string() ? name->as_string() : fallback_name);
  }

  transport.send_notification(make_notification("notifications/initialized"));

  // A server may hand its tools out in pages; each page names the next.
  std::optional<json::Value> cursor;
  // Pages are appended in the order received. The loop stops when "nextCursor" is missing, not a
  // string or empty; after `max_tool_pages` pages it stops anyway, and later pages are not
  // fetched.
  for (int page = 0; page < max_tool_pages; ++page) {
    std::optional<json::Value> list_params;
    if (cursor) {
      // The cursor is sent back exactly as the JSON value the server gave.
      list_params = json::Value::object({{"cursor", *cursor}});
    }
    json::Value listed = check_rpc_error(
        transport.send_request(make_request(++last_request_id, "tools/list", list_params)));
    const json::Value* tools = listed.find("tools");
    if (tools != nullptr) {
      std::vector<Mcp_tool> more = parse_tools(*tools, out.prefix);
      out.tools.insert(out.tools.end(), more.begin(), more.end());
    }
    const json::Value* next = listed.find("nextCursor");
    if (next == nullptr || !next->is_string() || next->as_string().empty()) {
      break;
    }
    cursor = *next;
  }

  // Each required name must be listed by the server, otherwise the connect fails with the
  // available names in the message. The tools are then cut down to the required ones, in server
  // order; repeating a name in `required_tools` does not repeat the tool.
  if (required_tools) {
    std::vector<std::string> available;
    for (const Mcp_tool& tool : out.tools) {
      available.push_back(tool.name);
    }
    for (const std::string& wanted : *required_tools) {
      bool found = false;
      for (const Mcp_tool& tool : out.tools) {
        found = found || tool.name == wanted;
      }
      if (!found) {
        throw Mcp_error("MCP server " + out.prefix + ": required tool '" + wanted +
                        "' not found (available: " + join(available, ", ") + ")");
      }
    }
    std::vector<Mcp_tool> kept;
    for (Mcp_tool& tool : out.tools) {
      bool listed = false;
      for (const std::string& wanted : *required_tools) {
        listed = listed || tool.name == wanted;
      }
      if (listed) {
        kept.push_back(std::move(tool));
      }
    }
    out.tools = std::move(kept);
  }
  return out;
}

// Publishes the qualified name and the server's schema under the key "input_schema", not the
// server's "inputSchema".
json::Value tool_schema(const Mcp_tool& tool) {
  return json::Value::object({{"name", str(tool.qualified_name)},
                              {"description", str(tool.description)},
                              {"input_schema", tool.input_schema}});
}

json::Value tool_names_json(const std::vector<Mcp_tool>& tools) {
  std::vector<json::Value> names;
  for (const Mcp_tool& tool : tools) {
    names.push_back(str(tool.qualified_name));
  }
  return json::Value::array(std::move(names));
}

// --------------------------------------------------------------- connection

Handshake_result handshake_or_shutdown(Transport& transport, std::int64_t& last_request_id,
                                       const std::optional<std::string>& prefix,
                                       const std::optional<std::vector<std::string>>& required_tools,
                                       std::string_view fallback_name) {
  // On any failure the transport is shut down before the exception leaves. `Mcp_error` passes
  // through unchanged; any other exception has its text captured first and is rethrown as
  // `Mcp_error`.
  try {
    return handshake(transport, last_request_id, prefix, required_tools, fallback_name);
  } catch (const Mcp_error&) {
    transport.shutdown();
    throw;
  } catch (...) {
    std::string text = runtime::error::current_exception_text();
    transport.shutdown();
    throw Mcp_error(text);
  }
}

// Takes ownership of the handshake's tools and prefix, and continues request ids from the
// handshake's last id.
Connection::Connection(std::unique_ptr<Transport> transport, Handshake_result handshake,
                       std::int64_t last_request_id, std::optional<pid_t> pid)
    : last_request_id_(last_request_id),
      transport_(std::move(transport)),
      tools_(std::move(handshake.tools)),
      prefix_(std::move(handshake.prefix)),
      pid_(pid) {}

Connection::~Connection() { shutdown(); }

bool Connection::connected() const {
  std::scoped_lock lock(state_mu_);
  return connected_;
}

// The flag is cleared first, so a concurrent `call_tool` refuses new calls before the transport
// closes. `std::call_once` runs the transport shutdown once, but if it throws the flag stays unset
// and a later call retries; errors are logged and swallowed to honour noexcept.
void Connection::shutdown() noexcept {
  {
    std::scoped_lock lock(state_mu_);
    connected_ = false;
  }
  try {
    std::call_once(shutdown_once_, [this] {
      if (transport_) {
        transport_->shutdown();
      }
    });
  } catch (...) {
    runtime::log::debug(
        "mcp_shutdown_error",
        {{"prefix", str(prefix_)}, {"error", str(runtime::error::current_exception_text())}});
  }
}

Call_result Connection::call_tool(std::string_view tool_name, const json::Value& input) {
  // `call_mu_` keeps one tool call on the transport at a time. `state_mu_` is held only briefly,
  // to read the flag and take the next id, so `connected()` and `shutdown()` are not blocked
  // behind a slow call.
  std::scoped_lock call(call_mu_);
  std::int64_t id = 0;
  {
    std::scoped_lock lock(state_mu_);
    // A disconnected connection answers with an error result without touching the transport.
    if (!connected_) {
      return {printed_error("mcp_disconnected", "MCP server " + prefix_ + " is disconnected"),
              true};
    }
    id = ++last_request_id_;
  }
  auto disconnect = [this] {
    std::scoped_lock lock(state_mu_);
    connected_ = false;
  };
  std::string tool(tool_name);
  try {
    json::Value params = json::Value::object({{"name", str(tool)}, {"arguments", input}});
    json::Value response = transport_->send_request(make_request(id, "tools/call", params));
    // A JSON-RPC error from the server becomes an error result but leaves the connection usable.
    if (const json::Value* error = rpc_error_of(response)) {
      return {printed_error("mcp_call_error", rpc_error_message(*error)), true};
    }
    const json::Value* result = response.find("result");
    json::Value none;
    const json::Value& r = result != nullptr ? *result : none;
    const json::Value* is_error = r.find("isError");
    const json::Value* content = r.find("content");

    // String "text" blocks are joined with newlines, so blocks "a" and "b" give "a\nb". Blocks of
    // another type are logged and skipped, and blocks with no string "type" are skipped silently.
    std::string text;
    bool first = true;
    if (content != nullptr && content->is_array()) {
      for (const json::Value& block : content->items()) {
        const json::Value* type = block.find("type");
        if (type == nullptr || !type->is_string()) {
          continue;
        }
        if (type->as_string() != "text") {
          runtime::log::debug("mcp_non_text_content", {{"type", *type}, {"tool", str(tool)}});
          continue;
        }
        const json::Value* block_text = block.find("text");
        if (block_text == nullptr || !block_text->is_string()) {
          runtime::log::warn(
              "mcp_text_block_malformed",
              {{"error", str("text block without a string \"text\"")}, {"tool", str(tool)}});
          continue;
        }
        if (!first) {
          text += '\n';
        }
        first = false;
        text += block_text->as_string();
      }
    }
    // Only a JSON boolean true in "isError" marks the result as an error; a missing or non-boolean
    // value counts as success.
    return {runtime::utf8::sanitise(text),
            is_error != nullptr && is_error->is_bool() && is_error->as_bool()};
  } catch (const Transport_error& e) {
    disconnect();
    return {printed_error("mcp_transport_error", e.what()), true};
  } catch (const Mcp_error& e) {
    return {printed_error("mcp_call_error", e.what()), true};
  } catch (...) {
    disconnect();
    return {printed_error("mcp_transport_error", runtime::error::current_exception_text()), true};
  }
}

}  // namespace mcp_client
