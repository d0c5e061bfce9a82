/*
 * Builds the agent's telemetry events as JSON objects and sends them through a Writer. Every
 * builder starts its object with the member made by kind. Writer::write(Value) turns an event into
 * compact text and passes it to the string_view overload. That overload sends the text on the
 * socket as a traced message, with the agent's name as sender and a provenance stamp derived from
 * that name. A default-constructed Writer has no socket, so both overloads return at once, and a
 * transport error during a send is swallowed.
 */
#include "bin/agent/telemetry.h"

#include <utility>
#include <vector>

#include "lib/client/provider_error.h"
#include "lib/fabric/payload.h"
#include "lib/fabric/provenance.h"

namespace agent_cmd::telemetry {

namespace {

namespace json = language::json;
using json::Member;
using json::Value;

// The shared first member, so every event below leads with its "kind" key.
Member kind(std::string_view k) { return {.key = "kind", .value = Value::string(std::string(k))}; }

}  // namespace

Value config_event(std::string_view provider, std::string_view model) {
  return Value::object({kind("config"),
                        {.key = "provider", .value = Value::string(std::string(provider))},
                        {.key = "model", .value = Value::string(std::string(model))}});
}

Value usage_event(const client::types::Usage& usage) {
  std::vector<Member> m;
  // At most five members: kind, the two token counts and the two optional cache counts.
  m.reserve(5);
  m.push_back(kind("usage"));
  m.push_back({.key = "prompt_tokens", .value = Value::integer(usage.input_tokens)});
  m.push_back({.key = "completion_tokens", .value = Value::integer(usage.output_tokens)});
  // An unknown cache count is left out rather than written as zero, so a usage with only
  // cache_read_input_tokens set gives an object of four members.
  if (usage.cache_read_input_tokens) {
    m.push_back(
        {.key = "cache_read_tokens", .value = Value::integer(*usage.cache_read_input_tokens)});
  }
  if (usage.cache_creation_input_tokens) {
    m.push_back({.key = "cache_creation_tokens",
                 .value = Value::integer(*usage.cache_creation_input_tokens)});
  }
  return Value::object(std::move(m));
}

Value thinking_event(const Value& block) {
  std::vector<Member> m;
  // A block that is not an object yields {}, an event with no "kind" member at all.
  if (block.is_object()) {
    m.reserve(block.members().size());
    for (const Member& member : block.members()) {
      // Keys are renamed in place, so member order is kept; any other member (such as a signature)
      // is copied unchanged.
      if (member.key == "type") {
        m.push_back({.key = "kind", .value = member.value});
      } else if (member.key == "thinking") {
        m.push_back({.key = "content", .value = member.value});
      } else {
        m.push_back(member);
      }
    }
  }
  return Value::object(std::move(m));
}

Value tool_call_event(std::string_view id, std::string_view name, const Value& input,
                      std::string_view summary, bool is_error) {
  // The input is stored as a JSON string holding its serialised text, not as a nested object.
  return Value::object({kind("tool_call"),
                        {.key = "id", .value = Value::string(std::string(id))},
                        {.key = "name", .value = Value::string(std::string(name))},
                        {.key = "arguments", .value = Value::string(json::to_string(input))},
                        {.key = "summary", .value = Value::string(std::string(summary))},
                        {.key = "is_error", .value = Value::boolean(is_error)}});
}

Value tool_limit_event(std::int64_t limit, std::int64_t tool_calls_used) {
  return Value::object({kind("tool_limit_reached"),
                        {.key = "limit", .value = Value::integer(limit)},
                        {.key = "tool_calls_used", .value = Value::integer(tool_calls_used)}});
}

// Both the api_retry log line and api_retry_event use this list, so the two always carry the same
// fields.
runtime::log::Fields api_retry_fields(const client::provider_retry::Retry_notice& notice) {
  runtime::log::Fields f{
      {.key = "provider", .value = Value::string(notice.provider)},
      {.key = "status", .value = Value::integer(notice.status)},
      {.key = "attempt", .value = Value::integer(notice.attempt)},
      {.key = "api_max_retries", .value = Value::integer(notice.api_max_retries)},
      {.key = "wait_s", .value = Value::floating(notice.wait_s)},
      {.key = "source",
       .value = Value::string(std::string(client::provider_retry::source_name(notice.source)))},
  };
  if (notice.retry_after_s) {
    f.push_back({.key = "retry_after_s", .value = Value::floating(*notice.retry_after_s)});
  }
  if (notice.rate_limit_headers) {
    f.push_back({.key = "rate_limit_headers", .value = *notice.rate_limit_headers});
  }
  return f;
}

Value api_retry_event(const client::provider_retry::Retry_notice& notice) {
  std::vector<Member> m{kind("api_retry")};
  // The range-for keeps the returned temporary alive for the whole loop, so moving its members out
  // is sound.
  for (Member& f : api_retry_fields(notice)) {
    m.push_back(std::move(f));
  }
  return Value::object(std::move(m));
}

Value output_event(const Value& value) {
  return Value::object({kind("output"), {.key = "content", .value = value}});
}

Value pin_state_event(std::string_view action, const ::agent::pinning::Pin_table& table) {
  std::vector<Value> keys;
  keys.reserve(table.size());
  // Only the keys are reported, in the table's iteration order; entries are counted whatever they
  // hold.
  for (const auto& [key, entry] : table) {
    keys.push_back(Value::string(::agent::pinning::to_string(key)));
  }
  return Value::object(
      {kind("pin_state"),
       {.key = "action", .value = Value::string(std::string(action))},
       {.key = "count", .value = Value::integer(static_cast<std::int64_t>(table.size()))},
       {.key = "keys", .value = Value::array(std::move(keys))}});
}

Value error_event(const runtime::error::Error& e) {
  std::vector<Member> m{kind("error"),
                        {.key = "error", .value = Value::string(e.error)},
                        {.key = "detail", .value = Value::string(e.detail)}};
  // Provider-specific extras come after "error" and "detail", in the order surfaced_extras returns
  // them.
  for (Member& extra : client::provider_error::surfaced_extras(e)) {
    m.push_back(std::move(extra));
  }
  return Value::object(std::move(m));
}

void Writer::write(std::string_view event) const {
  if (socket_ == nullptr) {
    return;
  }
  try {
    // The stop token is passed to the send, so a stop request can end a blocked send with a
    // Transport_error, which is caught below.
    fabric::payload::send_with_trace(*socket_, agent_name_,
                                     fabric::provenance::stamp_endpoint(agent_name_), event, stop_);
  } catch (const transport::transport_zmq::Transport_error&) {
    // Telemetry is best effort: a closed or stopping endpoint loses the event.
  }
}

void Writer::write(const Value& event) const {
  // Returning here skips the cost of to_string when telemetry is off; the string overload checks
  // the socket again.
  if (socket_ == nullptr) {
    return;
  }
  write(json::to_string(event));
}

}  // namespace agent_cmd::telemetry
