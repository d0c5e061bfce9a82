// The agent's telemetry: the events it reports (one compact JSON object each,
// "kind" first) and the writer that sends them on the telemetry endpoint as
// traced data messages stamped with the agent's name. A run without a
// telemetry endpoint has a writer that writes nothing.
// The builders are pure; a Writer is used by the thread that owns its socket.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/agent/pinning.h"
#include "lib/client/provider_retry.h"
#include "lib/client/types.h"
#include "lib/language/json.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/transport/transport_zmq.h"

namespace agent_cmd::telemetry {

// {"kind":"config","provider","model"}.
language::json::Value config_event(std::string_view provider, std::string_view model);

// {"kind":"usage","prompt_tokens","completion_tokens"}, then
// "cache_read_tokens" and "cache_creation_tokens" when known.
language::json::Value usage_event(const client::types::Usage& usage);

// The members of a thinking block in order, "type" renamed "kind" and
// "thinking" renamed "content": {"kind":"thinking","content","signature"}.
language::json::Value thinking_event(const language::json::Value& block);

// {"kind":"tool_call","id","name","arguments" (the input as compact JSON
// text),"summary","is_error"}.
language::json::Value tool_call_event(std::string_view id, std::string_view name,
                                      const language::json::Value& input, std::string_view summary,
                                      bool is_error);

// {"kind":"tool_limit_reached","limit","tool_calls_used"}.
language::json::Value tool_limit_event(std::int64_t limit, std::int64_t tool_calls_used);

// "provider","status","attempt","api_max_retries","wait_s","source", then
// "retry_after_s" and "rate_limit_headers" when known: the fields of the
// "api_retry" log line.
runtime::log::Fields api_retry_fields(const client::provider_retry::Retry_notice& notice);

// {"kind":"api_retry"} followed by api_retry_fields.
language::json::Value api_retry_event(const client::provider_retry::Retry_notice& notice);

// {"kind":"output","content":value}.
language::json::Value output_event(const language::json::Value& value);

// {"kind":"pin_state","action","count","keys"}: the number of pins (empty
// ones included) and their printed keys in key order.
language::json::Value pin_state_event(std::string_view action,
                                      const ::agent::pinning::Pin_table& table);

// {"kind":"error","error","detail"} followed by the error's surfaced extras.
language::json::Value error_event(const runtime::error::Error& e);

// Sends events on the telemetry socket. The socket and the stop token's
// source must outlive the writer; a transport failure (a stop included)
// drops the event.
class Writer {
 public:
  // Writes nothing.
  Writer() = default;
  Writer(transport::transport_zmq::Socket& socket, std::string agent_name, std::stop_token stop)
      : socket_(&socket), agent_name_(std::move(agent_name)), stop_(std::move(stop)) {}

  // Whether events are sent anywhere; callers skip building them otherwise.
  bool enabled() const { return socket_ != nullptr; }

  // Sends one event (compact JSON text).
  void write(std::string_view event) const;
  void write(const language::json::Value& event) const;

 private:
  transport::transport_zmq::Socket* socket_ = nullptr;
  std::string agent_name_;
  std::stop_token stop_;
};

}  // namespace agent_cmd::telemetry
