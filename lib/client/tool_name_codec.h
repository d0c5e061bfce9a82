// Tool names on the wire. Providers accept fewer characters in tool names than
// the system uses (qualified MCP names hold ":"), so every ":" goes out as
// "__". A codec is built from one request's tool list, encodes the names in
// that request and decodes the names in its response. Pure functions over
// plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/client/types.h"
#include "lib/language/json.h"

namespace client::tool_name_codec {

enum class Provider_kind { anthropic, openai, google };

// "anthropic", "openai" or "google".
std::string_view provider_name(Provider_kind kind);

// The wire form of a tool name: every ":" replaced by "__". The same rule for
// every kind.
std::string sanitise_name(Provider_kind kind, std::string_view name);

// The "name" member of a tool schema when it is a string.
std::optional<std::string> get_schema_name(const language::json::Value& schema);

struct Codec {
  Provider_kind provider = Provider_kind::anthropic;
  // System tool name to wire name.
  std::unordered_map<std::string, std::string> encode;
  // Wire name to system tool name.
  std::unordered_map<std::string, std::string> decode;
};

// A codec for the tool schemas (those without a string name are skipped).
// Throws Process_error config "config_error" "tool name collision after
// provider sanitisation: <registered> and <new> both map to <wire>" when two
// different names have the same wire form.
Codec make(Provider_kind kind, const std::vector<language::json::Value>& tools);

// The wire name, or name unchanged when the codec does not know it.
std::string encode_name(const Codec& codec, std::string_view name);

// The system name; an unknown wire name is returned unchanged with the
// warning "provider_unknown_tool_name" {"provider", "name"}.
std::string decode_name(const Codec& codec, std::string_view wire);

// Each object schema with its string "name" encoded; everything else kept.
std::vector<language::json::Value> rewrite_schema_names(
    const Codec& codec, const std::vector<language::json::Value>& schemas);

// Each "tool_use" block with its "name" encoded; other blocks kept.
std::vector<language::json::Value> rewrite_content_blocks_for_wire(
    const Codec& codec, const std::vector<language::json::Value>& blocks);

// The blocks of every message whose "content" is a list rewritten as above;
// string contents kept.
std::vector<language::json::Value> rewrite_messages_for_wire(
    const Codec& codec, const std::vector<language::json::Value>& messages);

// Each "tool_use" block with its "name" decoded; other blocks kept.
std::vector<language::json::Value> decode_content_blocks(
    const Codec& codec, const std::vector<language::json::Value>& blocks);

// What a request sends: with a non-empty tool list, the codec, the rewritten
// messages and the rewritten tools; otherwise no codec, the messages as they
// are and no tools.
struct Prepared {
  std::optional<Codec> codec;
  std::vector<language::json::Value> messages;
  std::optional<std::vector<language::json::Value>> tools;
};

Prepared prepare_request(Provider_kind kind, const std::vector<language::json::Value>& messages,
                         const std::optional<std::vector<language::json::Value>>& tools);

// response with its content decoded by codec; unchanged without one.
types::Chat_response decode_response(const std::optional<Codec>& codec,
                                     types::Chat_response response);

}  // namespace client::tool_name_codec
