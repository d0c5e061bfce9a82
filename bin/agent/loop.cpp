/*
 * Runs one agent turn against a chat provider. The working message list is the kept history plus a
 * user message built from the input. Each provider answer is appended; tool_use answers have their
 * calls dispatched and the results appended before the loop calls the provider again. On end_turn,
 * JSON is extracted from the text blocks and validated against the output type. Success returns
 * the output and a history extended by only the user message and the final assistant message.
 * Failures append a correction and retry until max_retries is reached, and every stage reports
 * through the optional telemetry callback.
 */
#include "bin/agent/loop.h"

#include <utility>

#include "bin/agent/telemetry.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace agent_cmd::loop {

namespace {

namespace json = language::json;
namespace types = client::types;
using json::Member;
using json::Value;
using runtime::error::Category;

// Lets callers skip building message log fields unless the log level is debug.
bool debug_on() { return runtime::log::get_level() == runtime::log::Level::debug; }

// Whitespace-only input yields an empty view, not a one-character slice.
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) {
    return {};
  }
  std::size_t e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

// Points into v; null when the key is missing or not a string.
const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

bool is_block(const Value& block, std::string_view type) {
  const std::string* t = string_member(block, "type");
  return t != nullptr && *t == type;
}

void log_message(std::string_view role, const Value& content, bool retry = false) {
  runtime::log::Fields f{{.key = "role", .value = Value::string(std::string(role))},
                         {.key = "content", .value = content}};
  if (retry) {
    f.push_back({.key = "retry", .value = Value::boolean(true)});
  }
  runtime::log::debug("message", f);
}

Value tool_result_block(const Tool_result& r) {
  return Value::object({{.key = "type", .value = Value::string("tool_result")},
                        {.key = "tool_use_id", .value = Value::string(r.id)},
                        {.key = "content", .value = Value::string(r.content)},
                        {.key = "is_error", .value = Value::boolean(r.is_error)}});
}

// write_string JSON-escapes the message, so the content is always a valid {"error":"..."} object.
Tool_result error_result(std::string id, std::string_view message) {
  std::string content = "{\"error\":";
  json::write_string(content, message);
  content.push_back('}');
  return Tool_result{.id = std::move(id), .content = std::move(content), .is_error = true};
}

runtime::error::Extra counts(std::int64_t attempts, std::int64_t tokens_used) {
  return {{.key = "attempts", .value = Value::integer(attempts)},
          {.key = "tokens_used", .value = Value::integer(tokens_used)}};
}

// The parsed text, or nothing when it is not one JSON value.
std::optional<Value> parse_strict(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::Parse_error&) {
    return std::nullopt;
  }
}

// The body of the first complete fenced block of text, or nothing.
std::optional<std::string> fenced_body(std::string_view text) {
  // Splitting on '\n' turns a trailing newline into a final empty line, and trim later strips any
  // '\r'.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  std::size_t open = 0;
  // The opening fence is the first line whose trimmed text starts with ```, so ```json counts. If
  // no line matches, open equals lines.size() and no block is found.
  while (open < lines.size() && trim(lines[open]).substr(0, 3) != "```") {
    ++open;
  }
  // The closing fence must trim to exactly ```. For example, "x\n```json\n{\"a\":1}\n```" gives
  // open = 1 and close = 3, and the body is {"a":1}.
  for (std::size_t close = open + 1; close < lines.size(); ++close) {
    if (trim(lines[close]) == "```") {
      std::string body;
      for (std::size_t i = open + 1; i < close; ++i) {
        if (i > open + 1) {
          body.push_back('\n');
        }
        body.append(lines[i]);
      }
      return body;
    }
  }
  return std::nullopt;
}

// The provider's answer to the working messages, with rate-limit retries.
types::Chat_response call_provider(const Turn_config& cfg, types::Chat_request& request) {
  // Settings are fetched on every provider call, so the model and temperature can change between
  // iterations of one turn.
  Settings settings = cfg.settings ? cfg.settings() : Settings{};
  request.model = std::move(settings.model);
  request.temperature = settings.temperature;
  // A temperature override turns thinking off.
  request.thinking_budget = settings.temperature ? std::nullopt : cfg.thinking_budget;
  // An empty result from the retry helper is taken to mean a stop was requested, and becomes
  // Stopped.
  std::optional<types::Chat_response> response = client::provider_retry::call(
      cfg.api_max_retries, cfg.sleep, cfg.stop_requested,
      [&cfg](const client::provider_retry::Retry_notice& n) { emit_api_retry(cfg, n); },
      [&cfg, &request] { return cfg.provider->chat(request); });
  if (!response) {
    throw Stopped();
  }
  return std::move(*response);
}

// Runs the tool calls of one response and returns the user message of
// their results, in call order.
Value tool_step(const Turn_config& cfg, const std::vector<Value>& blocks) {
  // tool_use blocks that lack a string id, a string name or an input are not dispatched and get no
  // result block. run still counts them toward the tool limit.
  std::vector<Tool_call> calls;
  for (const Value& block : blocks) {
    if (!is_block(block, "tool_use")) {
      continue;
    }
    const std::string* id = string_member(block, "id");
    const std::string* name = string_member(block, "name");
    const Value* input = block.find("input");
    if (id != nullptr && name != nullptr && input != nullptr) {
      calls.push_back(Tool_call{.id = *id, .name = *name, .input = *input});
    }
  }
  std::vector<Tool_result> results;
  // Without a dispatcher, every call gets an error result and no tool_request log.
  if (!cfg.dispatch) {
    for (const Tool_call& call : calls) {
      results.push_back(error_result(call.id, "no tools available"));
    }
  } else {
    for (const Tool_call& call : calls) {
      runtime::log::info("tool_request", {{.key = "name", .value = Value::string(call.name)},
                                          {.key = "id", .value = Value::string(call.id)}});
    }
    results = (*cfg.dispatch)(calls);
  }
  std::vector<Value> result_blocks;
  result_blocks.reserve(calls.size());
  // Result blocks follow call order, because a dispatcher may return results in another order. The
  // first result with a matching id is used, a call with none gets an error, and the id is always
  // reset to the call's own.
  for (const Tool_call& call : calls) {
    const Tool_result* found = nullptr;
    for (const Tool_result& r : results) {
      if (r.id == call.id) {
        found = &r;
        break;
      }
    }
    Tool_result result =
        found != nullptr ? *found : error_result(call.id, "no response for tool call");
    result.id = call.id;
    if (cfg.telemetry) {
      const std::string summary = summarise_tool_result(result.content, result.is_error);
      cfg.telemetry(json::to_string(
          telemetry::tool_call_event(call.id, call.name, call.input, summary, result.is_error)));
    }
    result_blocks.push_back(tool_result_block(result));
  }
  return types::message("user", Value::array(std::move(result_blocks)));
}

}  // namespace

// Checks run in a fixed order, so a body with both "content" and "ok" reports bytes. For example,
// non-JSON content gives "ok" or "error"; {"error":"x"} as an error gives "error: x";
// {"matches":[1,2]} gives "2 matches". The byte count is the length of the whole content string,
// not of its "content" member.
std::string summarise_tool_result(std::string_view content, bool is_error) {
  std::optional<Value> v = parse_strict(content);
  if (!v) {
    return is_error ? "error" : "ok";
  }
  if (is_error) {
    const std::string* message = string_member(*v, "error");
    return message != nullptr ? "error: " + *message : "error";
  }
  if (!v->is_object()) {
    return "ok";
  }
  if (v->find("content") != nullptr) {
    return std::to_string(content.size()) + " bytes";
  }
  if (v->find("ok") != nullptr) {
    return "ok";
  }
  if (const Value* r = v->find("replacements"); r != nullptr && r->is_int()) {
    return std::to_string(r->as_int()) + " replacements";
  }
  if (const Value* m = v->find("matches"); m != nullptr && m->is_array()) {
    return std::to_string(m->items().size()) + " matches";
  }
  if (const Value* p = v->find("paths"); p != nullptr && p->is_array()) {
    return std::to_string(p->items().size()) + " paths";
  }
  return "ok";
}

// Scans text blocks from last to first. If a block has a fenced block, only its body is parsed,
// and the rest of that text is not tried as a fallback. If parsing fails, the scan moves on to
// earlier blocks.
std::optional<Value> extract_output(const std::vector<Value>& content) {
  for (auto it = content.rbegin(); it != content.rend(); ++it) {
    if (!is_block(*it, "text")) {
      continue;
    }
    const std::string* text = string_member(*it, "text");
    if (text == nullptr) {
      continue;
    }
    std::optional<Value> v;
    if (std::optional<std::string> body = fenced_body(*text)) {
      v = parse_strict(*body);
    } else {
      v = parse_strict(*text);
    }
    if (v) {
      return v;
    }
  }
  return std::nullopt;
}

// Thinking blocks go to telemetry only and are kept out of the message list sent back to the
// provider.
std::vector<Value> non_telemetry_content(const std::vector<Value>& content) {
  std::vector<Value> out;
  out.reserve(content.size());
  for (const Value& block : content) {
    if (!is_block(block, "thinking")) {
      out.push_back(block);
    }
  }
  return out;
}

// A tool_use block whose input is missing or is not an object gets {} instead and a warning. The
// first input member is replaced in place so member order is kept, and an input member is appended
// when there is none.
std::vector<Value> normalise_content_blocks(std::vector<Value> blocks) {
  for (Value& block : blocks) {
    if (!is_block(block, "tool_use")) {
      continue;
    }
    const Value* input = block.find("input");
    if (input != nullptr && input->is_object()) {
      continue;
    }
    const std::string* name = string_member(block, "name");
    runtime::log::warn("tool_use_input_coerced",
                       {{.key = "tool", .value = Value::string(name != nullptr ? *name : "?")}});
    std::vector<Member> members = block.members();
    bool replaced = false;
    for (Member& m : members) {
      if (m.key == "input" && !replaced) {
        m.value = Value::object({});
        replaced = true;
      }
    }
    if (!replaced) {
      members.push_back({.key = "input", .value = Value::object({})});
    }
    block = Value::object(std::move(members));
  }
  return blocks;
}

void emit_usage(const Turn_config& cfg, const types::Usage& usage) {
  if (cfg.telemetry) {
    cfg.telemetry(json::to_string(telemetry::usage_event(usage)));
  }
}

void emit_telemetry(const Turn_config& cfg, const std::vector<Value>& content) {
  if (!cfg.telemetry) {
    return;
  }
  for (const Value& block : content) {
    if (is_block(block, "thinking")) {
      cfg.telemetry(json::to_string(telemetry::thinking_event(block)));
    }
  }
}

void emit_output(const Turn_config& cfg, const Value& value) {
  if (cfg.telemetry) {
    cfg.telemetry(json::to_string(telemetry::output_event(value)));
  }
}

void emit_api_retry(const Turn_config& cfg, const client::provider_retry::Retry_notice& notice) {
  runtime::log::info("api_retry", telemetry::api_retry_fields(notice));
  if (cfg.telemetry) {
    cfg.telemetry(json::to_string(telemetry::api_retry_event(notice)));
  }
}

// The user message is the runtime context, a blank line, then the input written as JSON; without a
// context it is the JSON alone.
Turn_result run(const Turn_config& cfg, const std::vector<Value>& history, const Value& input) {
  std::string text;
  if (cfg.runtime_context) {
    text = cfg.runtime_context();
    text.append("\n\n");
  }
  json::write(text, input);
  Value user = types::message("user", Value::string(std::move(text)));
  if (debug_on()) {
    log_message("user", *user.find("content"));
  }

  // The working list: the kept history, then this turn's messages.
  types::Chat_request request;
  request.system = cfg.system;
  request.max_tokens = cfg.max_tokens;
  if (!cfg.tools.empty()) {
    request.tools = cfg.tools;
  }
  request.messages.reserve(history.size() + 4);
  request.messages.insert(request.messages.end(), history.begin(), history.end());
  request.messages.push_back(user);

  std::int64_t tokens_used = 0;
  std::int64_t tool_calls_used = 0;
  std::int64_t attempts = 0;
  for (;;) {
    types::Chat_response response = call_provider(cfg, request);
    // tokens_used sums input and output tokens over every provider call in the turn, including
    // tool rounds and correction retries.
    tokens_used += response.usage.input_tokens + response.usage.output_tokens;
    if (cfg.count_usage) {
      cfg.count_usage(response.usage);
    }
    emit_usage(cfg, response.usage);
    emit_telemetry(cfg, response.content);
    std::vector<Value> blocks = normalise_content_blocks(non_telemetry_content(response.content));
    Value assistant = types::message("assistant", Value::array(blocks));
    if (debug_on()) {
      log_message("assistant", *assistant.find("content"));
    }
    request.messages.push_back(assistant);

    // max_tokens aborts the turn at once with an unavailable error; it is never retried.
    switch (response.stop_reason) {
      case types::Stop_reason::max_tokens:
        runtime::error::raise_(Category::unavailable, "max_tokens", "response exceeded max tokens",
                               counts(attempts, tokens_used));
      case types::Stop_reason::tool_use: {
        // The limit is checked only after the whole response's calls have run. For example, with a
        // limit of 5 and 4 calls used, a response with 3 calls still runs all three, and then the
        // turn fails with 7 used.
        std::int64_t n = 0;
        for (const Value& block : blocks) {
          n += is_block(block, "tool_use") ? 1 : 0;
        }
        tool_calls_used += n;
        Value results = tool_step(cfg, blocks);
        if (debug_on()) {
          log_message("user", *results.find("content"));
        }
        request.messages.push_back(std::move(results));
        if (cfg.max_tool_calls && tool_calls_used >= *cfg.max_tool_calls) {
          const std::int64_t limit = *cfg.max_tool_calls;
          if (cfg.telemetry) {
            cfg.telemetry(json::to_string(telemetry::tool_limit_event(limit, tool_calls_used)));
          }
          runtime::error::raise_(
              Category::unavailable, "tool_limit_exceeded",
              "agent used " + std::to_string(tool_calls_used) +
                  " tool calls (limit: " + std::to_string(limit) + ")",
              {{.key = "tool_call_limit", .value = Value::integer(limit)},
               {.key = "tool_calls_used", .value = Value::integer(tool_calls_used)},
               {.key = "tokens_used", .value = Value::integer(tokens_used)}});
        }
        // A tool round does not count as an output attempt; only extraction or validation failures
        // increase attempts.
        continue;
      }
      case types::Stop_reason::end_turn:
        break;
    }

    std::string correction;
    if (std::optional<Value> value = extract_output(blocks)) {
      language::validation::Validation_result checked =
          language::validation::check(*cfg.env, cfg.output_type, *value);
      if (checked.ok()) {
        emit_output(cfg, checked.value);
        // The kept history drops the tool exchanges and corrections of this turn. Only the user
        // message and the final assistant message follow the earlier history.
        std::vector<Value> kept;
        kept.reserve(history.size() + 2);
        kept.insert(kept.end(), history.begin(), history.end());
        kept.push_back(std::move(user));
        kept.push_back(std::move(assistant));
        return Turn_result{.output = std::move(checked.value), .history = std::move(kept)};
      }
      const std::string message = language::validation::error_string(checked.errors);
      // attempts is increased before the comparison, so with max_retries = 3 the third failed
      // output raises, and with max_retries of 1 or less the first one does.
      if (++attempts >= cfg.max_retries) {
        runtime::error::raise_(Category::invalid, "output_validation_failed", message,
                               counts(attempts, tokens_used));
      }
      correction =
          "Your output did not match the required schema. Please fix the following issues and "
          "respond with valid JSON:\n\n" +
          message;
    } else {
      if (++attempts >= cfg.max_retries) {
        runtime::error::raise_(Category::internal, "output_extraction_failed",
                               "no JSON output found in response", counts(attempts, tokens_used));
      }
      correction =
          "Your response must contain valid JSON matching this type: " + cfg.output_type_text +
          "\nRespond with ONLY the JSON value.";
    }
    // The correction is appended after the rejected assistant message, and the loop asks the
    // provider again with the whole working list.
    Value retry = types::message("user", Value::string(std::move(correction)));
    if (debug_on()) {
      log_message("user", *retry.find("content"), true);
    }
    request.messages.push_back(std::move(retry));
  }
}

}  // namespace agent_cmd::loop
