// The conversation loop: one input value becomes one output value. The input
// is appended to the conversation as a user message, the provider is called,
// the tool calls it asks for are dispatched and their results fed back until
// it gives a final answer; a JSON value is then extracted from the answer and
// validated against the output type, with a bounded number of corrective
// prompts. Usage, thinking, tool calls, retries and the output are reported
// as telemetry. One turn runs on the calling thread; the configuration's
// functions are called from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/provider_retry.h"
#include "lib/client/types.h"
#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace agent_cmd::loop {

// A "tool_use" block's request.
struct Tool_call {
  std::string id;
  std::string name;
  language::json::Value input;

  friend bool operator==(const Tool_call&, const Tool_call&) = default;
};

// The answer to one tool call; content is the text the model sees.
struct Tool_result {
  std::string id;
  std::string content;
  bool is_error = false;

  friend bool operator==(const Tool_result&, const Tool_result&) = default;
};

// Takes the tool calls of one model response and returns their results,
// matched to the calls by id (order carries no meaning).
using Tool_dispatcher = std::function<std::vector<Tool_result>(const std::vector<Tool_call>&)>;

// The model and temperature for the next provider call.
struct Settings {
  std::string model;
  std::optional<double> temperature;
};

// What a turn needs. Everything referenced must outlive the turn.
struct Turn_config {
  // Never null.
  client::types::Provider* provider = nullptr;
  std::vector<client::types::System_block> system;
  // Failed extractions and validations allowed per message, the first
  // answer included (3 allows two corrective prompts).
  std::int64_t max_retries = 3;
  // Rate-limit retries per provider call.
  int api_max_retries = 2;
  // Pauses for a number of seconds, returning early once a stop is requested.
  client::provider_retry::Sleep sleep;
  std::int64_t max_tokens = 8192;
  std::optional<std::int64_t> thinking_budget;
  std::optional<std::int64_t> max_tool_calls;
  // Writes one telemetry event (compact JSON text). Empty when the agent has
  // no telemetry endpoint: events are then not even built.
  std::function<void(std::string_view event)> telemetry;
  // Called with the usage of every provider call (the session counters).
  std::function<void(const client::types::Usage&)> count_usage;
  // Must outlive the turn.
  const language::validation::Type_env* env = nullptr;
  language::syntax::Type_expr_ptr output_type;
  // output_type printed, for the corrective prompt.
  std::string output_type_text;
  // Tool schemas offered to the model; none when empty.
  std::vector<language::json::Value> tools;
  // Without one, every tool call gets {"error":"no tools available"}.
  std::optional<Tool_dispatcher> dispatch;
  // Read before every provider call.
  std::function<Settings()> settings;
  // True once a stop was requested.
  client::provider_retry::Stop_test stop_requested;
  // The runtime context block put in front of the user text, when present.
  std::function<std::string()> runtime_context;
};

// A turn's answer and the history to keep: the old one followed by the
// user message and the final assistant message.
struct Turn_result {
  language::json::Value output;
  std::vector<language::json::Value> history;
};

// Raised when a stop was requested during a provider call.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stop requested") {}
};

// One turn. Throws runtime::error::Process_error: "max_tokens" (unavailable),
// "output_extraction_failed" (internal), "output_validation_failed"
// (invalid), "tool_limit_exceeded" (unavailable), or the provider's error;
// Stopped on a stop. history is left unchanged.
Turn_result run(const Turn_config& cfg, const std::vector<language::json::Value>& history,
                const language::json::Value& input);

// The telemetry summary of a tool result: "error", "error: <message>",
// "<n> bytes", "ok", "<n> replacements", "<n> matches", "<n> paths".
std::string summarise_tool_result(std::string_view content, bool is_error);

// The JSON value of a final answer: the text blocks are tried from the last
// to the first; a text with a complete ``` fenced block gives the block's
// body, any other text itself, parsed strictly. Nothing when none parses.
std::optional<language::json::Value> extract_output(
    const std::vector<language::json::Value>& content);

// The content without "thinking" blocks.
std::vector<language::json::Value> non_telemetry_content(
    const std::vector<language::json::Value>& content);

// Every "tool_use" block whose "input" is not an object gets "input": {}
// (logging the warning "tool_use_input_coerced"); other blocks unchanged.
std::vector<language::json::Value> normalise_content_blocks(
    std::vector<language::json::Value> blocks);

// The telemetry of a provider call: its usage, and one event per thinking
// block. No-ops without a telemetry writer.
void emit_usage(const Turn_config& cfg, const client::types::Usage& usage);
void emit_telemetry(const Turn_config& cfg, const std::vector<language::json::Value>& content);
void emit_output(const Turn_config& cfg, const language::json::Value& value);
// Logs "api_retry" (info) and writes the same fields as an event.
void emit_api_retry(const Turn_config& cfg, const client::provider_retry::Retry_notice& notice);

}  // namespace agent_cmd::loop
