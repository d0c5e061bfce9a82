// The provider for the Anthropic Messages API: one streamed POST to
// "/v1/messages" per chat call, whose server-sent events are folded block by
// block into a Chat_response. The conversation's block vocabulary is the
// Anthropic one, so messages pass through unchanged except for tool names,
// which go through the tool name codec. The API key is sent only in the
// "x-api-key" header and never logged.
//
// A provider is used by one thread at a time; the stream steps below are pure
// functions over one call's accumulator.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/client/http_client.h"
#include "lib/client/types.h"
#include "lib/language/json.h"

namespace client::anthropic {

constexpr std::string_view default_base_url = "https://api.anthropic.com";
constexpr std::string_view api_version = "2023-06-01";

// The provider with api_key, talking to base_url (default_base_url when
// absent). Throws std::runtime_error from http_client::connect when the
// certificate store or TLS cannot be set up.
types::Provider_ptr make(std::string api_key, const std::optional<std::string>& base_url);

// Each system block as {"type":"text","text"}, followed by
// "cache_control":{"type":"ephemeral"} when it asks for caching.
language::json::Value system_to_json(const std::vector<types::System_block>& system);

// The body of one request, members in order: "model", "max_tokens",
// "stream": true, "system", "messages" (each reduced to {"role","content"}),
// then "thinking" {"type":"enabled","budget_tokens"} with a thinking budget,
// "temperature" with a temperature, and "tools" when tools is present and not
// empty. messages and tools are already in wire form.
language::json::Value request_body(const types::Chat_request& request,
                                   const std::vector<language::json::Value>& messages,
                                   const std::optional<std::vector<language::json::Value>>& tools);

// "end_turn", "tool_use", "max_tokens". Throws Process_error unavailable
// "api_error" "unknown stop_reason: <s>" for anything else.
types::Stop_reason parse_stop_reason(std::string_view s);

// A block whose deltas are still arriving.
struct Partial_text {
  std::string text;
};
struct Partial_tool_use {
  std::string id;
  std::string name;
  // The input's JSON text, in pieces.
  std::string input;
};
struct Partial_thinking {
  std::string thinking;
  std::string signature;
};
using Partial_block = std::variant<Partial_text, Partial_tool_use, Partial_thinking>;

// What one call's stream has told so far.
struct Accumulator {
  // Started blocks by index, oldest first (lookups take the newest).
  std::vector<std::pair<std::int64_t, Partial_block>> pending;
  // Stopped blocks by index, in the order they stopped.
  std::vector<std::pair<std::int64_t, language::json::Value>> finished;
  std::optional<types::Stop_reason> stop_reason;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::int64_t> cache_creation_input_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
};

Accumulator new_accumulator();

// The content block of a stopped block. A tool-use input that is not JSON
// (also an empty one) is kept as a JSON string, with the warning
// "tool_input_parse_error" {"raw"}.
language::json::Value finalize_block(const Partial_block& block);

// The newest pending block with index, or nullptr.
Partial_block* get_block(Accumulator& acc, std::int64_t index);

// Folds one event into acc, selected by the "type" of its JSON data;
// event_type (the SSE event name) is used only in warnings. Throws
// Process_error unavailable "api_error" "SSE error: <message>" for an "error"
// event and for an unknown stop reason, and json::Parse_error for data that
// is not JSON. Logs "usage_field_missing", "sse_unknown_delta",
// "sse_orphan_stop" and "sse_unknown_event" and goes on.
void process_sse_event(Accumulator& acc, std::string_view event_type, std::string_view data);

// Reads lines from read_line (nothing at the end of the stream) and hands
// every complete event to process_sse_event: "event:" names it, "data:"
// lines are joined with "\n", an empty line or the end of the stream
// dispatches it when it has data; other lines are ignored.
void parse_sse_stream(Accumulator& acc,
                      const std::function<std::optional<std::string>()>& read_line);

// The finished blocks in index order, the stop reason (from the stream, else
// tool_use when a tool-use block finished, else end_turn when any block did)
// and the usage. Blocks still pending are dropped. Throws Process_error
// unavailable "api_error" "no stop_reason in SSE stream" when there is
// neither a stop reason nor a block.
types::Chat_response build_response(const Accumulator& acc);

}  // namespace client::anthropic
