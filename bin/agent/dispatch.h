// The agent's tool dispatcher. The agent answers some calls itself: "pin" and
// "unpin", which change its pin table, and repeats of a pinned call, which
// point the model at the pinned result. Every other call goes to the
// runner's tool dispatch as one request, {"id","name","input"} on the tool
// request endpoint, and the answers {"id","content","is_error"} come back on
// the tool response endpoint, matched by id. A run that gives the agent no
// tool endpoints answers those calls at once with an error result, which the
// model sees and can work around.
// Used by the main thread only, which owns both sockets, the pin table and
// the history the pins are looked up in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bin/agent/loop.h"
#include "lib/agent/pinning.h"
#include "lib/language/json.h"
#include "lib/transport/transport_zmq.h"

namespace agent_cmd::dispatch {

// For an agent with tools but no tool endpoints (a runner without tool
// dispatch): {"error":"tool '<name>' is not available: no tool dispatch in
// this run"}, is_error true, for every call, so the model learns which tool
// failed and nothing waits for an answer.
std::vector<loop::Tool_result> without_dispatch(const std::vector<loop::Tool_call>& calls);

// The text {"error":message} of an error result.
std::string error_content(std::string_view message);

// The agent's pins and its own answers to tool calls. The pin table and its
// sequence live as long as the agent; history changes and set_memory leave
// them alone.
class Pins {
 public:
  // history is the kept history, read at every "pin" call; it must outlive
  // this. telemetry writes one event; empty when the agent has none.
  Pins(const std::vector<language::json::Value>& history,
       std::function<void(std::string_view event)> telemetry)
      : history_(history), telemetry_(std::move(telemetry)) {}
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;

  // The answer to "pin" ({"ok":true,"pin_count":n}, or {"ok":true,
  // "already_pinned":true} for a key already pinned; the oldest pin is
  // evicted beyond ::agent::pinning::max_pins), to "unpin" ({"ok":true,
  // "pin_count":n} whether or not the key was pinned), and to any other call
  // whose key is pinned with content ({"pinned":true,"note":...}, logging
  // "pin_cache_hit"). A pin or unpin call without a string "tool" is answered
  // with an error result and changes nothing. Nothing for every other call.
  std::optional<loop::Tool_result> dispatch_local(const loop::Tool_call& call);

  // Writes {"kind":"pin_state","action","count","keys"} when there is a
  // telemetry writer.
  void emit_pin_telemetry(std::string_view action) const;

  const ::agent::pinning::Pin_table& table() const { return table_; }

 private:
  loop::Tool_result pin(const loop::Tool_call& call, const std::string& tool,
                        const language::json::Value& arguments);
  loop::Tool_result unpin(const loop::Tool_call& call, const std::string& tool,
                          const language::json::Value& arguments);

  const std::vector<language::json::Value>& history_;
  std::function<void(std::string_view event)> telemetry_;
  ::agent::pinning::Pin_table table_;
  // The sequence of the newest pin; the first pin gets 1.
  std::int64_t sequence_ = 0;
};

// Sends calls to the runner and waits for their answers.
class Remote {
 public:
  // The sockets and the stop's source must outlive the dispatcher. topic is
  // the agent's name; stop_requested and stop tell of a stop request.
  Remote(transport::transport_zmq::Socket& requests, transport::transport_zmq::Socket& responses,
         std::string topic, std::function<bool()> stop_requested, std::stop_token stop)
      : requests_(requests),
        responses_(responses),
        topic_(std::move(topic)),
        stop_requested_(std::move(stop_requested)),
        stop_(std::move(stop)) {}

  // One result per call. Waits until as many distinct ids have been answered
  // as calls were sent, a stop is requested (seen within 50 ms) or the
  // response stream ends; a
  // call left without an answer gets {"error":"tool dispatch cancelled
  // during shutdown"} after a stop, else {"error":"no response from
  // dispatch"}. A send that fails for another reason than a stop throws
  // transport_zmq::Transport_error.
  std::vector<loop::Tool_result> operator()(const std::vector<loop::Tool_call>& calls);

 private:
  transport::transport_zmq::Socket& requests_;
  transport::transport_zmq::Socket& responses_;
  std::string topic_;
  std::function<bool()> stop_requested_;
  std::stop_token stop_;
};

// The dispatcher of a turn: every call, in order, to pins.dispatch_local,
// then the calls it does not answer, in order, to remote (a Remote when the
// agent has both tool endpoints; empty otherwise, which answers them with
// without_dispatch). The local results come first; the loop matches results
// by id. Throws what remote throws.
std::vector<loop::Tool_result> dispatch_tool(Pins& pins, const loop::Tool_dispatcher& remote,
                                             const std::vector<loop::Tool_call>& calls);

}  // namespace agent_cmd::dispatch
