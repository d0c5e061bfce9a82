// The agent's ZeroMQ endpoints: the environment variables that name them,
// and the sockets opened on them (pull sockets connect, push sockets bind,
// every one without a high-water mark).
// Sockets follow the transport's rule: one thread uses each.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bin/agent/config.h"
#include "lib/transport/transport_zmq.h"

namespace agent_cmd::endpoints {

// The endpoint variables; the first three are required.
struct Endpoints {
  // SLUICE_ENDPOINT_INPUT: data input (pull, connects).
  std::string input;
  // SLUICE_ENDPOINT_READY: readiness message (push, binds).
  std::string ready;
  // SLUICE_ENDPOINT_OUTPUT: data output (push, binds).
  std::string output;
  // SLUICE_ENDPOINT_CTRL_IN: control messages (pull, connects).
  std::optional<std::string> ctrl_in;
  // SLUICE_ENDPOINT_CTRL_OUT: control replies (push, binds).
  std::optional<std::string> ctrl_out;
  // SLUICE_ENDPOINT_TELEMETRY: telemetry events (push, binds).
  std::optional<std::string> telemetry;
  // SLUICE_ENDPOINT_TOOL_REQ: tool requests (push, binds).
  std::optional<std::string> tool_req;
  // SLUICE_ENDPOINT_TOOL_RESP: tool responses (pull, connects).
  std::optional<std::string> tool_resp;
};

// The endpoints named in the environment. Throws error::Process_error
// (config, "config_error", "missing endpoint env var: <name>") when a
// required one is unset.
Endpoints read(const config::Env_lookup& env);

// The open sockets, one per endpoint that is set. The data output lingers
// 10 s on close; the others do not linger until the shutdown says so.
struct Sockets {
  transport::transport_zmq::Socket input;
  transport::transport_zmq::Socket ready;
  transport::transport_zmq::Socket output;
  std::optional<transport::transport_zmq::Socket> ctrl_in{};
  std::optional<transport::transport_zmq::Socket> ctrl_out{};
  std::optional<transport::transport_zmq::Socket> telemetry{};
  std::optional<transport::transport_zmq::Socket> tool_req{};
  std::optional<transport::transport_zmq::Socket> tool_resp{};
};

// Opens every socket of eps on ctx. Throws transport_zmq::Transport_error
// when one cannot be bound or connected.
Sockets open(const transport::transport_zmq::Context& ctx, const Endpoints& eps);

// Sends an end-of-stream payload under topic without blocking for long: a
// push socket whose peer has not connected yet is given up to wait for it.
// Never throws; the mark is dropped when it cannot be sent in time.
void send_eof_within(transport::transport_zmq::Socket& sock, std::string_view topic,
                     std::chrono::milliseconds wait) noexcept;

}  // namespace agent_cmd::endpoints
