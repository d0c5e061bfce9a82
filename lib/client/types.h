// The provider-neutral shapes of a conversation with a language model: system
// blocks, the chat response with its stop reason and usage, one chat request,
// and the Provider interface every model client implements. Conversation
// messages and content blocks are JSON objects in one block vocabulary shared
// by all providers:
//   {"type":"text","text"}
//   {"type":"tool_use","id","name","input"}
//   {"type":"tool_result","tool_use_id","content"[,"is_error"]}
//   {"type":"thinking","thinking","signature"}
// and a message is {"role":"user"|"assistant","content": string or blocks}.
// Plain values; a Provider is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/language/json.h"

namespace client::types {

// One block of the system prompt; cache asks the provider to cache the prompt
// up to and including this block, where it can.
struct System_block {
  std::string text;
  bool cache = false;

  friend bool operator==(const System_block&, const System_block&) = default;
};

enum class Stop_reason { end_turn, tool_use, max_tokens };

// "end_turn", "tool_use" or "max_tokens".
std::string_view stop_reason_name(Stop_reason reason);

struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::int64_t> cache_creation_input_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct Chat_response {
  // Content blocks in the order the model produced them.
  std::vector<language::json::Value> content;
  Stop_reason stop_reason = Stop_reason::end_turn;
  Usage usage;
};

// The arguments of one chat call.
struct Chat_request {
  std::string model;
  std::vector<System_block> system;
  // Conversation messages, oldest first.
  std::vector<language::json::Value> messages;
  std::int64_t max_tokens = 8192;
  std::optional<std::int64_t> thinking_budget;
  std::optional<double> temperature;
  // Tool schemas {"name","description","input_schema"}; absent means none.
  std::optional<std::vector<language::json::Value>> tools;
};

// A model service. One value per agent process, used for every turn.
class Provider {
 public:
  virtual ~Provider() = default;
  // One model call. Throws runtime::error::Process_error on failure.
  virtual Chat_response chat(const Chat_request& request) = 0;
};

using Provider_ptr = std::unique_ptr<Provider>;

// The text of the last user message: a string content as it is; a list
// content gives the "text" of its first text block, or, without one, the list
// printed as compact JSON; any other content printed as compact JSON. The
// empty text when there is no user message.
std::string last_user_text(const std::vector<language::json::Value>& messages);

// One message {"role": role, "content": content}.
language::json::Value message(std::string_view role, language::json::Value content);

}  // namespace client::types
