/*
 * Renames tool names between the system's form and the form sent to a model provider, where each
 * ":" becomes "__". make builds a Codec of two lookup tables from one request's tool schemas.
 * prepare_request then encodes the schema names and the "tool_use" names in the messages through
 * those tables. decode_response maps the "tool_use" names in the reply back the same way. Both
 * directions go only through the tables, so a name that was not in the request's tool list passes
 * through unchanged either way.
 */
#include "lib/client/tool_name_codec.h"

#include <functional>
#include <utility>

#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace client::tool_name_codec {

namespace json = language::json;

namespace {

// Tables start with room for this many tools.
constexpr std::size_t initial_table_size = 16;

bool has_type(const json::Value& block, std::string_view type) {
  const json::Value* t = block.find("type");
  return t != nullptr && t->is_string() && t->as_string() == type;
}

// value with its string member key mapped by f; other members kept in order.
template <class F>
json::Value map_string_member(const json::Value& value, std::string_view key, F f) {
  // A missing or non-string member, such as {"name":5}, makes the function return the value as it
  // was, without rebuilding it.
  const json::Value* member = value.find(key);
  if (member == nullptr || !member->is_string()) {
    return value;
  }
  std::vector<json::Member> members;
  members.reserve(value.members().size());
  // Only the first member with key is mapped; any later member with the same key is copied
  // unchanged. Rebuilding member by member keeps the key order.
  bool done = false;
  for (const json::Member& m : value.members()) {
    if (!done && m.key == key) {
      members.push_back({m.key, json::Value::string(f(m.value.as_string()))});
      done = true;
    } else {
      members.push_back(m);
    }
  }
  return json::Value::object(std::move(members));
}

// Shared by encoding and decoding. Only objects whose "type" is "tool_use" get their "name"
// mapped, so a ":" inside text, input or tool_result content is left alone.
std::vector<json::Value> map_tool_use_names(const std::vector<json::Value>& blocks,
                                            const std::function<std::string(std::string_view)>& f) {
  std::vector<json::Value> out;
  out.reserve(blocks.size());
  for (const json::Value& block : blocks) {
    if (block.is_object() && has_type(block, "tool_use")) {
      out.push_back(map_string_member(block, "name", f));
    } else {
      out.push_back(block);
    }
  }
  return out;
}

}  // namespace

std::string_view provider_name(Provider_kind kind) {
  switch (kind) {
    case Provider_kind::anthropic:
      return "anthropic";
    case Provider_kind::openai:
      return "openai";
    case Provider_kind::google:
      return "google";
  }
  return "anthropic";
}

// kind is unused, so every provider gets the same rule: each ':' byte becomes two underscores and
// every other byte is copied. For example "a::b" gives "a____b". The rule alone cannot be
// reversed, because "fs:read" and "fs__read" both give "fs__read".
std::string sanitise_name(Provider_kind /*kind*/, std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ':') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> get_schema_name(const json::Value& schema) {
  const json::Value* name = schema.find("name");
  if (name == nullptr || !name->is_string()) {
    return std::nullopt;
  }
  return name->as_string();
}

Codec make(Provider_kind kind, const std::vector<json::Value>& tools) {
  Codec codec{.provider = kind, .encode = {}, .decode = {}};
  codec.encode.reserve(initial_table_size);
  codec.decode.reserve(initial_table_size);
  for (const json::Value& schema : tools) {
    std::optional<std::string> name = get_schema_name(schema);
    if (!name) {
      continue;
    }
    std::string wire = sanitise_name(kind, *name);
    auto known = codec.decode.find(wire);
    // A wire name already owned by a different system name is a collision. With "fs:read" then
    // "fs__read", the first registers fs__read→fs:read and the second finds that entry, so raise_
    // names both tools and the wire form. Registering the same name twice passes this check.
    if (known != codec.decode.end() && known->second != *name) {
      runtime::error::raise_(runtime::error::Category::config, "config_error",
                             "tool name collision after provider sanitisation: " + known->second +
                                 " and " + *name + " both map to " + wire);
    }
    codec.encode[*name] = wire;
    codec.decode[wire] = *name;
  }
  return codec;
}

// This is a lookup only, with no sanitising, so an unoffered "other:tool" keeps its colon.
std::string encode_name(const Codec& codec, std::string_view name) {
  auto it = codec.encode.find(std::string(name));
  return it != codec.encode.end() ? it->second : std::string(name);
}

// Decoding goes through the table and does not turn "__" back into ":". "a__b__c" gives "a:b:c"
// only when "a:b:c" was one of the tools.
std::string decode_name(const Codec& codec, std::string_view wire) {
  auto it = codec.decode.find(std::string(wire));
  if (it != codec.decode.end()) {
    return it->second;
  }
  // An unknown name is logged with the provider and the name, then returned as it is; it is not
  // rejected.
  runtime::log::warn("provider_unknown_tool_name",
                     {{"provider", json::Value::string(std::string(provider_name(codec.provider)))},
                      {"name", json::Value::string(std::string(wire))}});
  return std::string(wire);
}

std::vector<json::Value> rewrite_schema_names(const Codec& codec,
                                              const std::vector<json::Value>& schemas) {
  std::vector<json::Value> out;
  out.reserve(schemas.size());
  for (const json::Value& schema : schemas) {
    if (schema.is_object()) {
      out.push_back(map_string_member(
          schema, "name", [&codec](std::string_view n) { return encode_name(codec, n); }));
    } else {
      out.push_back(schema);
    }
  }
  return out;
}

std::vector<json::Value> rewrite_content_blocks_for_wire(const Codec& codec,
                                                         const std::vector<json::Value>& blocks) {
  return map_tool_use_names(blocks, [&codec](std::string_view n) { return encode_name(codec, n); });
}

std::vector<json::Value> rewrite_messages_for_wire(const Codec& codec,
                                                   const std::vector<json::Value>& messages) {
  std::vector<json::Value> out;
  out.reserve(messages.size());
  for (const json::Value& message : messages) {
    const json::Value* content = message.find("content");
    if (content == nullptr || !content->is_array()) {
      out.push_back(message);
      continue;
    }
    // Only the blocks are rewritten. The message is rebuilt so that "content" keeps its place
    // among its other members.
    json::Value rewritten =
        json::Value::array(rewrite_content_blocks_for_wire(codec, content->items()));
    std::vector<json::Member> members;
    members.reserve(message.members().size());
    bool done = false;
    for (const json::Member& m : message.members()) {
      if (!done && m.key == "content") {
        members.push_back({m.key, rewritten});
        done = true;
      } else {
        members.push_back(m);
      }
    }
    out.push_back(json::Value::object(std::move(members)));
  }
  return out;
}

std::vector<json::Value> decode_content_blocks(const Codec& codec,
                                               const std::vector<json::Value>& blocks) {
  return map_tool_use_names(blocks, [&codec](std::string_view n) { return decode_name(codec, n); });
}

Prepared prepare_request(Provider_kind kind, const std::vector<json::Value>& messages,
                         const std::optional<std::vector<json::Value>>& tools) {
  // With no tool list, or an empty one, no codec is built and the messages are sent as they are,
  // even if they hold "tool_use" names with ":".
  if (!tools || tools->empty()) {
    return Prepared{.codec = std::nullopt, .messages = messages, .tools = std::nullopt};
  }
  // make runs first, so a collision throws before anything is rewritten. The codec is returned so
  // that the reply can be decoded with the same tables.
  Codec codec = make(kind, *tools);
  std::vector<json::Value> wire_messages = rewrite_messages_for_wire(codec, messages);
  std::vector<json::Value> wire_tools = rewrite_schema_names(codec, *tools);
  return Prepared{.codec = std::move(codec),
                  .messages = std::move(wire_messages),
                  .tools = std::move(wire_tools)};
}

types::Chat_response decode_response(const std::optional<Codec>& codec,
                                     types::Chat_response response) {
  if (codec) {
    response.content = decode_content_blocks(*codec, response.content);
  }
  return response;
}

}  // namespace client::tool_name_codec
