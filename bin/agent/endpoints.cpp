/*
 * Reads the agent's ZeroMQ endpoint names from the environment and opens one socket for each
 * endpoint that is set. Pull sockets connect with a short reconnect interval, and push sockets
 * bind; every socket is opened with an unlimited high-water mark. Three endpoints are required and
 * the rest are optional. send_eof_within sends an end-of-stream mark without blocking, retrying
 * while it polls for writability until a deadline passes.
 */
#include "bin/agent/endpoints.h"

#include <chrono>
#include <span>

#include "lib/runtime/error.h"

namespace agent_cmd::endpoints {

namespace {

namespace zmq = transport::transport_zmq;

// Only an unset variable raises; a variable set to an empty string is returned as it is.
std::string required(const config::Env_lookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v) {
    runtime::error::raise_(runtime::error::Category::config, "config_error",
                           "missing endpoint env var: " + std::string(name));
  }
  return std::move(*v);
}

zmq::Socket pull_connected(const zmq::Context& ctx, const std::string& endpoint) {
  zmq::Socket s = zmq::pull_socket(ctx);
  zmq::set_unlimited_hwm(s);
  // The peer may bind only after this connects (an agent upstream starting
  // at the same time): retry soon rather than after ZeroMQ's default 100 ms.
  zmq::set_reconnect_interval(s, std::chrono::milliseconds(5));
  zmq::connect(s, endpoint);
  return s;
}

zmq::Socket push_bound(const zmq::Context& ctx, const std::string& endpoint) {
  zmq::Socket s = zmq::push_socket(ctx);
  zmq::set_unlimited_hwm(s);
  zmq::bind(s, endpoint);
  return s;
}

}  // namespace

Endpoints read(const config::Env_lookup& env) {
  Endpoints eps;
  eps.input = required(env, "SLUICE_ENDPOINT_INPUT");
  eps.ready = required(env, "SLUICE_ENDPOINT_READY");
  eps.output = required(env, "SLUICE_ENDPOINT_OUTPUT");
  eps.ctrl_in = env("SLUICE_ENDPOINT_CTRL_IN");
  eps.ctrl_out = env("SLUICE_ENDPOINT_CTRL_OUT");
  eps.telemetry = env("SLUICE_ENDPOINT_TELEMETRY");
  eps.tool_req = env("SLUICE_ENDPOINT_TOOL_REQ");
  eps.tool_resp = env("SLUICE_ENDPOINT_TOOL_RESP");
  return eps;
}

Sockets open(const zmq::Context& ctx, const Endpoints& eps) {
  Sockets s{.input = pull_connected(ctx, eps.input),
            .ready = push_bound(ctx, eps.ready),
            .output = push_bound(ctx, eps.output)};
  // Gives the data output up to 10000 ms after close to deliver what is still queued; the other
  // sockets get no linger here.
  zmq::set_linger(s.output, 10000);
  if (eps.ctrl_in) {
    s.ctrl_in = pull_connected(ctx, *eps.ctrl_in);
  }
  if (eps.ctrl_out) {
    s.ctrl_out = push_bound(ctx, *eps.ctrl_out);
  }
  if (eps.telemetry) {
    s.telemetry = push_bound(ctx, *eps.telemetry);
  }
  if (eps.tool_req) {
    s.tool_req = push_bound(ctx, *eps.tool_req);
  }
  if (eps.tool_resp) {
    s.tool_resp = pull_connected(ctx, *eps.tool_resp);
  }
  return s;
}

void send_eof_within(zmq::Socket& sock, std::string_view topic,
                     std::chrono::milliseconds wait) noexcept {
  try {
    if (!sock.is_open()) {
      return;
    }
    // A push socket queues nothing until a peer has connected: wait for
    // room, a bounded time.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A failed try_send means the socket has no room or no peer yet. Poll for writability for the
    // time left, then retry. For example, with wait = 200 ms, an unconnected peer is retried until
    // 200 ms have passed, and then the mark is dropped.
    while (!zmq::try_send(sock, topic, "")) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return;
      }
      zmq::Poll_item item{.socket = &sock, .want_write = true};
      zmq::poll_items(std::span(&item, 1), left);
    }
  } catch (...) {
    // The end-of-stream mark is best effort: the peer may be gone.
  }
}

}  // namespace agent_cmd::endpoints
