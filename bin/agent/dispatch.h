// The agent's tool dispatcher: the tool calls of one model response go to the
// runner's tool dispatch as one request each, {"id","name","input"} on the
// tool request endpoint, and the answers {"id","content","is_error"} come
// back on the tool response endpoint, matched by id. A run that gives the
// agent no tool endpoints answers every call at once with an error result,
// which the model sees and can work around.
// Used by the main thread only, which owns both sockets.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bin/agent/loop.h"
#include "lib/transport/transport_zmq.h"

namespace agent_cmd::dispatch {

// {"error":"tool '<name>' is not available: no tool dispatch in this run"},
// is_error true, for every call.
std::vector<loop::Tool_result> without_dispatch(const std::vector<loop::Tool_call>& calls);

// The text {"error":message} of an error result.
std::string error_content(std::string_view message);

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
  // as calls were sent, a stop is requested or the response stream ends; a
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

}  // namespace agent_cmd::dispatch
