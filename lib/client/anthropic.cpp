/*
 * Talks to the Anthropic Messages API with streaming. chat encodes tool names via tool_name_codec,
 * builds the request body, posts it and requires status 200, then feeds the body's lines to
 * parse_sse_stream. That function groups "event:" and "data:" lines into events and passes each to
 * process_sse_event, which updates one Accumulator: open blocks live in pending, keyed by the
 * stream's index, and move to finished on content_block_stop. build_response orders the finished
 * blocks by index, settles the stop reason, and the result is decoded back to the original tool
 * names.
 */
#include "lib/client/anthropic.h"

#include <algorithm>

#include "lib/client/provider_error.h"
#include "lib/client/tool_name_codec.h"
#include "lib/language/overloaded.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace client::anthropic {

namespace json = language::json;
using runtime::error::Category;

namespace {

constexpr std::string_view provider_name = "anthropic";

// Strips only spaces, tabs, carriage returns and newlines from both ends; other whitespace is
// kept.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// The member at a path of object keys, or nullptr.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  // Each step needs an object with that key; an empty path returns v itself.
  const json::Value* cur = &v;
  for (std::string_view key : path) {
    cur = cur->find(key);
    if (cur == nullptr) {
      return nullptr;
    }
  }
  return cur;
}

// An absent or non-string member gives an empty string, so callers cannot tell a missing value
// from an empty one.
std::string string_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* s = at(v, path);
  return s != nullptr && s->is_string() ? s->as_string() : std::string();
}

// Only values the JSON layer holds as integers count; a float such as 3.0 gives nothing.
std::optional<std::int64_t> int_at(const json::Value& v,
                                   std::initializer_list<std::string_view> path) {
  const json::Value* i = at(v, path);
  if (i == nullptr || !i->is_int()) {
    return std::nullopt;
  }
  return i->as_int();
}

// The "index" of a block event; an event without one cannot be placed.
std::int64_t block_index(const json::Value& data, std::string_view type) {
  // Raised as unavailable so the request fails rather than attach the block to a guessed position.
  std::optional<std::int64_t> index = int_at(data, {"index"});
  if (!index) {
    runtime::error::raise_(Category::unavailable, "api_error",
                           "SSE " + std::string(type) + " event without an integer index");
  }
  return *index;
}

// Reads message.usage.<field> into target; a missing or non-integer value
// keeps target and is logged.
void read_usage_field(const json::Value& data, std::string_view field, std::int64_t& target) {
  // e.g. a usage of {"input_tokens":"12"} leaves target as it was and logs "not an integer:
  // \"12\"".
  const json::Value* v = at(data, {"message", "usage", field});
  if (v != nullptr && v->is_int()) {
    target = v->as_int();
    return;
  }
  std::string reason = v == nullptr ? "missing" : "not an integer: " + json::to_string(*v);
  runtime::log::warn("usage_field_missing", {{"field", json::Value::string(std::string(field))},
                                             {"error", json::Value::string(reason)}});
}

// Any block type other than tool_use or thinking, including a missing one, is accumulated as text.
void start_block(Accumulator& acc, const json::Value& data) {
  std::int64_t index = block_index(data, "content_block_start");
  std::string type = string_at(data, {"content_block", "type"});
  Partial_block block = Partial_text{};
  if (type == "tool_use") {
    block = Partial_tool_use{.id = string_at(data, {"content_block", "id"}),
                             .name = string_at(data, {"content_block", "name"}),
                             .input = {}};
  } else if (type == "thinking") {
    block = Partial_thinking{};
  }
  // pending may hold several blocks with the same index; get_block and stop_block use the newest.
  acc.pending.emplace_back(index, std::move(block));
}

// Deltas are appended to the newest pending block with that index; a delta whose kind does not fit
// that block, or that has no open block, is dropped without a log.
void apply_delta(Accumulator& acc, std::string_view event_type, const json::Value& data) {
  std::int64_t index = block_index(data, "content_block_delta");
  std::string delta_type = string_at(data, {"delta", "type"});
  // The pointer aims into pending and is used before pending changes again.
  Partial_block* block = get_block(acc, index);
  if (delta_type == "thinking_delta") {
    if (auto* b = block != nullptr ? std::get_if<Partial_thinking>(block) : nullptr) {
      b->thinking += string_at(data, {"delta", "thinking"});
    }
  } else if (delta_type == "signature_delta") {
    if (auto* b = block != nullptr ? std::get_if<Partial_thinking>(block) : nullptr) {
      b->signature += string_at(data, {"delta", "signature"});
    }
  } else if (delta_type == "text_delta") {
    if (auto* b = block != nullptr ? std::get_if<Partial_text>(block) : nullptr) {
      b->text += string_at(data, {"delta", "text"});
    }
  } else if (delta_type == "input_json_delta") {
    if (auto* b = block != nullptr ? std::get_if<Partial_tool_use>(block) : nullptr) {
      b->input += string_at(data, {"delta", "partial_json"});
    }
  } else {
    runtime::log::warn("sse_unknown_delta",
                       {{"index", json::Value::integer(index)},
                        {"delta_type", json::Value::string(delta_type)},
                        {"event_type", json::Value::string(std::string(event_type))}});
  }
}

// Moves the newest pending block with this index into finished in its final JSON form; a stop with
// no open block is only logged.
void stop_block(Accumulator& acc, const json::Value& data) {
  std::int64_t index = block_index(data, "content_block_stop");
  for (auto it = acc.pending.rbegin(); it != acc.pending.rend(); ++it) {
    if (it->first == index) {
      acc.finished.emplace_back(index, finalize_block(it->second));
      // std::next(it).base() is the forward iterator to the same element it points at, which
      // vector erase needs.
      acc.pending.erase(std::next(it).base());
      return;
    }
  }
  runtime::log::warn("sse_orphan_stop", {{"index", json::Value::integer(index)}});
}

// A present non-string stop_reason is printed as JSON and then rejected by parse_stop_reason, e.g.
// 5 raises "unknown stop_reason: 5".
void message_delta(Accumulator& acc, const json::Value& data) {
  const json::Value* reason = at(data, {"delta", "stop_reason"});
  if (reason != nullptr && !reason->is_null()) {
    acc.stop_reason =
        parse_stop_reason(reason->is_string() ? reason->as_string() : json::to_string(*reason));
  }
  // Overwrites any output_tokens from message_start, so the latest count wins.
  if (std::optional<std::int64_t> out = int_at(data, {"usage", "output_tokens"})) {
    acc.output_tokens = *out;
  }
}

// An absent budget is logged as null.
json::Value thinking_budget_json(const std::optional<std::int64_t>& budget) {
  return budget ? json::Value::integer(*budget) : json::Value::null();
}

// Holds the key, the base URL and one HTTP client for all requests sent through it.
class Anthropic final : public types::Provider {
 public:
  // client_ is connected from base_url_, which works because base_url_ is declared, and so
  // initialised, before client_.
  Anthropic(std::string api_key, std::string base_url)
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        client_(http_client::connect(base_url_)) {}

  // Order matters: the tool names are encoded before the body is built, and the same codec decodes
  // the built response, so the caller sees its own tool names.
  types::Chat_response chat(const types::Chat_request& request) override {
    tool_name_codec::Prepared prepared = tool_name_codec::prepare_request(
        tool_name_codec::Provider_kind::anthropic, request.messages, request.tools);
    json::Value body = request_body(request, prepared.messages, prepared.tools);
    std::vector<http_client::Header> headers = {{"content-type", "application/json"},
                                                {"x-api-key", api_key_},
                                                {"anthropic-version", std::string(api_version)}};
    runtime::log::debug(
        "api_request",
        {{"model", json::Value::string(request.model)},
         {"max_tokens", json::Value::integer(request.max_tokens)},
         {"thinking_budget", thinking_budget_json(request.thinking_budget)},
         {"message_count",
          json::Value::integer(static_cast<std::int64_t>(request.messages.size()))}});

    // Any non-200 status is turned into an error by ensure_status_200 before the body is read as a
    // stream.
    http_client::Response response = provider_error::ensure_status_200(
        http_client::post_json(client_, provider_name, base_url_, "/v1/messages", headers, body),
        provider_name);
    Accumulator acc = new_accumulator();
    http_client::Line_reader reader = http_client::reader_of_body(std::move(response.body));
    // The stream is read to its end before build_response runs.
    parse_sse_stream(acc, [&reader] { return http_client::read_line(provider_name, reader); });
    types::Chat_response result =
        tool_name_codec::decode_response(prepared.codec, build_response(acc));

    runtime::log::Fields fields = {
        {"status", json::Value::integer(200)},
        {"content_blocks", json::Value::integer(static_cast<std::int64_t>(result.content.size()))},
        {"stop_reason",
         json::Value::string(std::string(types::stop_reason_name(result.stop_reason)))},
        {"input_tokens", json::Value::integer(result.usage.input_tokens)},
        {"output_tokens", json::Value::integer(result.usage.output_tokens)}};
    // Cache token counts are logged only when the stream reported them.
    if (result.usage.cache_creation_input_tokens) {
      fields.push_back({"cache_creation_input_tokens",
                        json::Value::integer(*result.usage.cache_creation_input_tokens)});
    }
    if (result.usage.cache_read_input_tokens) {
      fields.push_back(
          {"cache_read_input_tokens", json::Value::integer(*result.usage.cache_read_input_tokens)});
    }
    runtime::log::debug("api_response", fields);
    return result;
  }

 private:
  std::string api_key_;
  // Without a trailing "/", so that paths append cleanly.
  std::string base_url_;
  // Connected once in the constructor and reused by every chat call.
  http_client::Client client_;
};

}  // namespace

// base_url defaults to default_base_url when absent.
types::Provider_ptr make(std::string api_key, const std::optional<std::string>& base_url) {
  std::string url(base_url ? *base_url : std::string(default_base_url));
  while (url.ends_with('/')) {
    url.pop_back();
  }
  return std::make_unique<Anthropic>(std::move(api_key), std::move(url));
}

// Each system block becomes a text block; cache adds an ephemeral cache_control marker to that
// block only.
json::Value system_to_json(const std::vector<types::System_block>& system) {
  std::vector<json::Value> blocks;
  blocks.reserve(system.size());
  for (const types::System_block& b : system) {
    std::vector<json::Member> members = {{"type", json::Value::string("text")},
                                         {"text", json::Value::string(b.text)}};
    if (b.cache) {
      members.push_back(
          {"cache_control", json::Value::object({{"type", json::Value::string("ephemeral")}})});
    }
    blocks.push_back(json::Value::object(std::move(members)));
  }
  return json::Value::array(std::move(blocks));
}

// Always asks for a stream, since chat reads the answer only as server-sent events.
json::Value request_body(const types::Chat_request& request,
                         const std::vector<json::Value>& messages,
                         const std::optional<std::vector<json::Value>>& tools) {
  std::vector<json::Value> wire_messages;
  wire_messages.reserve(messages.size());
  // Only role and content are sent; any other member of a message is dropped, and a missing one is
  // sent as null.
  for (const json::Value& m : messages) {
    const json::Value* role = m.find("role");
    const json::Value* content = m.find("content");
    wire_messages.push_back(
        json::Value::object({{"role", role != nullptr ? *role : json::Value::null()},
                             {"content", content != nullptr ? *content : json::Value::null()}}));
  }
  std::vector<json::Member> members = {{"model", json::Value::string(request.model)},
                                       {"max_tokens", json::Value::integer(request.max_tokens)},
                                       {"stream", json::Value::boolean(true)},
                                       {"system", system_to_json(request.system)},
                                       {"messages", json::Value::array(std::move(wire_messages))}};
  // thinking and temperature are sent only when set, so the service's defaults apply otherwise.
  if (request.thinking_budget) {
    members.push_back(
        {"thinking",
         json::Value::object({{"type", json::Value::string("enabled")},
                              {"budget_tokens", json::Value::integer(*request.thinking_budget)}})});
  }
  if (request.temperature) {
    members.push_back({"temperature", json::Value::floating(*request.temperature)});
  }
  // An empty tool list is left out entirely rather than sent as [].
  if (tools && !tools->empty()) {
    members.push_back({"tools", json::Value::array(*tools)});
  }
  return json::Value::object(std::move(members));
}

// Any value other than the three recognised ones raises unavailable, failing the whole response.
types::Stop_reason parse_stop_reason(std::string_view s) {
  if (s == "end_turn") {
    return types::Stop_reason::end_turn;
  }
  if (s == "tool_use") {
    return types::Stop_reason::tool_use;
  }
  if (s == "max_tokens") {
    return types::Stop_reason::max_tokens;
  }
  runtime::error::raise_(Category::unavailable, "api_error",
                         "unknown stop_reason: " + std::string(s));
}

Accumulator new_accumulator() { return Accumulator{}; }

// Turns an accumulated block into its final JSON block; tool input, streamed as text fragments, is
// parsed only here.
json::Value finalize_block(const Partial_block& block) {
  return std::visit(
      language::overloaded{
          [](const Partial_thinking& b) {
            return json::Value::object({{"type", json::Value::string("thinking")},
                                        {"thinking", json::Value::string(b.thinking)},
                                        {"signature", json::Value::string(b.signature)}});
          },
          [](const Partial_text& b) {
            return json::Value::object(
                {{"type", json::Value::string("text")}, {"text", json::Value::string(b.text)}});
          },
          [](const Partial_tool_use& b) {
            json::Value input;
            try {
              // If the fragments do not form valid JSON, input holds the raw text as a JSON string
              // and a warning is logged.
              input = json::parse(b.input);
            } catch (const json::Parse_error&) {
              runtime::log::warn("tool_input_parse_error", {{"raw", json::Value::string(b.input)}});
              input = json::Value::string(b.input);
            }
            return json::Value::object({{"type", json::Value::string("tool_use")},
                                        {"id", json::Value::string(b.id)},
                                        {"name", json::Value::string(b.name)},
                                        {"input", std::move(input)}});
          },
      },
      block);
}

// Searches from the back so the newest block with a repeated index is found.
Partial_block* get_block(Accumulator& acc, std::int64_t index) {
  for (auto it = acc.pending.rbegin(); it != acc.pending.rend(); ++it) {
    if (it->first == index) {
      return &it->second;
    }
  }
  return nullptr;
}

// Dispatches on the JSON "type" member; event_type, the SSE event name, is used only in log
// fields.
void process_sse_event(Accumulator& acc, std::string_view event_type, std::string_view data_text) {
  // Invalid JSON in a data payload is not caught here and ends the stream parse.
  json::Value data = json::parse(data_text);
  const json::Value* type_value = data.find("type");
  std::string type =
      type_value != nullptr && type_value->is_string() ? type_value->as_string() : "";
  // The error message is used when it is a string; otherwise the whole error member is printed as
  // JSON, or null when absent.
  if (type == "error") {
    const json::Value* message = at(data, {"error", "message"});
    const json::Value* error = data.find("error");
    std::string text = message != nullptr && message->is_string()
                           ? message->as_string()
                           : json::to_string(error != nullptr ? *error : json::Value::null());
    runtime::error::raise_(Category::unavailable, "api_error", "SSE error: " + text);
  } else if (type == "ping" || type == "message_stop") {
    // ping and message_stop carry nothing the accumulator needs.
    return;
  } else if (type == "message_start") {
    // input_tokens and output_tokens are expected, so their absence is logged; the two cache
    // counts are optional and are set only when present.
    read_usage_field(data, "input_tokens", acc.input_tokens);
    read_usage_field(data, "output_tokens", acc.output_tokens);
    if (std::optional<std::int64_t> v =
            int_at(data, {"message", "usage", "cache_creation_input_tokens"})) {
      acc.cache_creation_input_tokens = v;
    }
    if (std::optional<std::int64_t> v =
            int_at(data, {"message", "usage", "cache_read_input_tokens"})) {
      acc.cache_read_input_tokens = v;
    }
  } else if (type == "content_block_start") {
    start_block(acc, data);
  } else if (type == "content_block_delta") {
    apply_delta(acc, event_type, data);
  } else if (type == "content_block_stop") {
    stop_block(acc, data);
  } else if (type == "message_delta") {
    message_delta(acc, data);
  } else {
    runtime::log::warn("sse_unknown_event",
                       {{"type", type_value != nullptr ? *type_value : json::Value::null()},
                        {"event_type", json::Value::string(std::string(event_type))}});
  }
}

// read_line returns nothing at the end of the stream; lines that start with neither "event:" nor
// "data:" are ignored.
void parse_sse_stream(Accumulator& acc,
                      const std::function<std::optional<std::string>()>& read_line) {
  std::string event;
  std::string data;
  // A blank line ends an event; one without data lines is not sent, and its event name is carried
  // on to the next event.
  auto dispatch = [&] {
    if (data.empty()) {
      return;
    }
    process_sse_event(acc, event, data);
    data.clear();
    event.clear();
  };
  while (std::optional<std::string> line = read_line()) {
    std::string_view l = *line;
    if (l.empty()) {
      dispatch();
    } else if (l.starts_with("event:")) {
      event = trim(l.substr(6));
    } else if (l.starts_with("data:")) {
      // Several data lines of one event are joined with newlines, e.g. "data: {" and "data: }"
      // give "{\n}".
      if (!data.empty()) {
        data += '\n';
      }
      data += trim(l.substr(5));
    }
  }
  // Sends a last event that was not followed by a blank line before the stream ended.
  dispatch();
}

// Works on a copy, so acc is left as it was.
types::Chat_response build_response(const Accumulator& acc) {
  std::vector<std::pair<std::int64_t, json::Value>> finished = acc.finished;
  // Stable, so blocks with equal index keep the order in which they stopped; the sorted index
  // order fixes the order of the response's content.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  types::Chat_response response;
  response.content.reserve(finished.size());
  for (auto& [index, block] : finished) {
    response.content.push_back(std::move(block));
  }
  // Without a stop_reason from the stream, any tool_use block implies tool_use and other content
  // implies end_turn; an empty response with no stop_reason raises unavailable.
  if (acc.stop_reason) {
    response.stop_reason = *acc.stop_reason;
  } else if (std::any_of(response.content.begin(), response.content.end(),
                         [](const json::Value& b) {
                           const json::Value* t = b.find("type");
                           return t != nullptr && t->is_string() && t->as_string() == "tool_use";
                         })) {
    response.stop_reason = types::Stop_reason::tool_use;
  } else if (!response.content.empty()) {
    response.stop_reason = types::Stop_reason::end_turn;
  } else {
    runtime::error::raise_(Category::unavailable, "api_error", "no stop_reason in SSE stream");
  }
  response.usage = types::Usage{.input_tokens = acc.input_tokens,
                                .output_tokens = acc.output_tokens,
                                .cache_creation_input_tokens = acc.cache_creation_input_tokens,
                                .cache_read_input_tokens = acc.cache_read_input_tokens};
  return response;
}

}  // namespace client::anthropic
