/*
 * Shared helpers for chat values: the name of a stop reason, the text of the latest user message,
 * and building a role and content message.
 */
#include "lib/client/types.h"

#include <utility>

namespace client::types {

namespace json = language::json;

std::string_view stop_reason_name(Stop_reason reason) {
  switch (reason) {
    case Stop_reason::end_turn:
      return "end_turn";
    case Stop_reason::tool_use:
      return "tool_use";
    case Stop_reason::max_tokens:
      return "max_tokens";
  }
  return "end_turn";
}

// Scans from the newest message back to the latest one whose "role" is "user". It returns string
// content directly, or the first string text block of a list. Other content is returned as JSON
// text. If there is no user message, the result is "".
std::string last_user_text(const std::vector<json::Value>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const json::Value* role = it->find("role");
    if (role == nullptr || !role->is_string() || role->as_string() != "user") {
      continue;
    }
    const json::Value* content = it->find("content");
    if (content == nullptr) {
      return "null";
    }
    if (content->is_string()) {
      return content->as_string();
    }
    if (content->is_array()) {
      for (const json::Value& block : content->items()) {
        const json::Value* type = block.find("type");
        const json::Value* text = block.find("text");
        if (type != nullptr && type->is_string() && type->as_string() == "text" &&
            text != nullptr && text->is_string()) {
          return text->as_string();
        }
      }
    }
    // Reached for a list with no text block, or for content that is neither a string nor a list,
    // such as a number.
    return json::to_string(*content);
  }
  return "";
}

json::Value message(std::string_view role, json::Value content) {
  return json::Value::object({{"role", json::Value::string(std::string(role))},
                              {"content", std::move(content)}});
}

}  // namespace client::types
