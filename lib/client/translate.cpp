/*
 * Converts stored conversation values into chat-completions JSON. Assistant block lists become one
 * message with text and "tool_calls". User block lists become one "tool" message per result,
 * followed by a single user text message. Text blocks are joined with newlines, and block types
 * the target form has no slot for are dropped. Members that are absent are written as null rather
 * than left out.
 */
#include "lib/client/translate.h"

#include <string>
#include <utility>

namespace client::translate {

namespace json = language::json;

namespace {

// The value is copied, so the result does not refer to object.
json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? *v : json::Value::null();
}

bool has_type(const json::Value& block, std::string_view type) {
  const json::Value* t = block.find("type");
  return t != nullptr && t->is_string() && t->as_string() == type;
}

// The "text" of a text block, when it is one with a string text.
const std::string* block_text(const json::Value& block) {
  // The pointer refers into block and is only valid while block lives.
  if (!has_type(block, "text")) {
    return nullptr;
  }
  const json::Value* text = block.find("text");
  return text != nullptr && text->is_string() ? &text->as_string() : nullptr;
}

// The first text sets the result and each later one is added after a newline. So "one" and "two"
// give "one\ntwo", and a lone empty text gives "" rather than null.
void join_text(std::optional<std::string>& joined, const std::string& text) {
  if (joined) {
    *joined += '\n';
    *joined += text;
  } else {
    joined = text;
  }
}

json::Value role_content(json::Value role, json::Value content) {
  return json::Value::object({{"role", std::move(role)}, {"content", std::move(content)}});
}

// Produces exactly one assistant message however the blocks are interleaved. All text goes into
// "content" and all calls follow in "tool_calls", each in block order.
void assistant_blocks(const std::vector<json::Value>& blocks, std::vector<json::Value>& out) {
  std::optional<std::string> text;
  std::vector<json::Value> calls;
  for (const json::Value& block : blocks) {
    if (const std::string* t = block_text(block)) {
      join_text(text, *t);
    } else if (has_type(block, "tool_use")) {
      const json::Value* input = block.find("input");
      // A missing input becomes the text "{}". Any other input, even an array like [1], is
      // serialised as it is.
      std::string arguments = input != nullptr ? json::to_string(*input) : "{}";
      calls.push_back(json::Value::object(
          {{"id", member_or_null(block, "id")},
           {"type", json::Value::string("function")},
           {"function", json::Value::object({{"name", member_or_null(block, "name")},
                                             {"arguments", json::Value::string(arguments)}})}}));
    }
  }
  std::vector<json::Member> members = {
      {"role", json::Value::string("assistant")},
      {"content", text ? json::Value::string(*text) : json::Value::null()}};
  if (!calls.empty()) {
    members.push_back({"tool_calls", json::Value::array(std::move(calls))});
  }
  out.push_back(json::Value::object(std::move(members)));
}

// Tool messages are emitted in block order as they are found. The joined user text comes after all
// of them, so text before a result still lands after it. An empty list emits nothing.
void user_blocks(const std::vector<json::Value>& blocks, std::vector<json::Value>& out) {
  std::optional<std::string> text;
  for (const json::Value& block : blocks) {
    if (const std::string* t = block_text(block)) {
      join_text(text, *t);
    } else if (has_type(block, "tool_result")) {
      // Only the id and content are carried over; other members such as "is_error" are dropped.
      out.push_back(json::Value::object({{"role", json::Value::string("tool")},
                                         {"tool_call_id", member_or_null(block, "tool_use_id")},
                                         {"content", member_or_null(block, "content")}}));
    }
  }
  if (text) {
    out.push_back(role_content(json::Value::string("user"), json::Value::string(*text)));
  }
}

}  // namespace

json::Value tool(const json::Value& schema) {
  return json::Value::object(
      {{"type", json::Value::string("function")},
       {"function",
        json::Value::object({{"name", member_or_null(schema, "name")},
                             {"description", member_or_null(schema, "description")},
                             {"parameters", member_or_null(schema, "input_schema")}})}});
}

std::vector<json::Value> messages(const std::vector<json::Value>& list) {
  std::vector<json::Value> out;
  out.reserve(list.size());
  for (const json::Value& message : list) {
    if (!message.is_object()) {
      out.push_back(message);
      continue;
    }
    json::Value role = member_or_null(message, "role");
    json::Value content = member_or_null(message, "content");
    // A missing or non-string role becomes "", which falls through to the last branch.
    std::string_view role_name = role.is_string() ? std::string_view(role.as_string()) : "";
    if (content.is_array() && role_name == "assistant") {
      assistant_blocks(content.items(), out);
    } else if (content.is_array() && role_name == "user") {
      user_blocks(content.items(), out);
    } else {
      // String content, non-list content and roles other than user and assistant are rebuilt with
      // only "role" and "content"; any other members are dropped.
      out.push_back(role_content(std::move(role), std::move(content)));
    }
  }
  return out;
}

json::Value usage(const types::Usage& u) {
  std::vector<json::Member> members = {
      {"prompt_tokens", json::Value::integer(u.input_tokens)},
      {"completion_tokens", json::Value::integer(u.output_tokens)}};
  // When both cache counts are present, read tokens come before creation tokens.
  if (u.cache_read_input_tokens) {
    members.push_back({"cache_read_tokens", json::Value::integer(*u.cache_read_input_tokens)});
  }
  if (u.cache_creation_input_tokens) {
    members.push_back(
        {"cache_creation_tokens", json::Value::integer(*u.cache_creation_input_tokens)});
  }
  return json::Value::object(std::move(members));
}

}  // namespace client::translate
