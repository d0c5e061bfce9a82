// Nested pipelines: a process whose binding is itself a sluice body runs
// inside the runner as a child fabric, bridged to the parent's sockets at the
// process's ports. To the parent fabric it is an ordinary subprocess: the
// handler returns a cancel operation and a completion, like the agent
// launcher.
//
// Threads: each nested pipeline runs one thread per bridge (one per port of
// the process), one that waits for the child fabric, and one that finishes it
// (joins the others, cleans up and resolves the completion) once they have
// all ended. The cancel operation may be called from any thread, any number
// of times.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fabric/fabric.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"
#include "lib/supervisor/supervisor.h"
#include "lib/transport/transport_zmq.h"

namespace sluice::run::nested {

// The longest single wait of a bridge for room in its socket before it tries
// again.
constexpr std::chrono::milliseconds bridge_send_wait{3000};

// What a nested pipeline needs from the run that serves it.
struct Nested_context {
  // The program's type environment (never null) and the loaded program.
  std::shared_ptr<const language::validation::Type_env> env;
  std::shared_ptr<const language::syntax::Program> program;
  // The subprocess handler of a fabric whose child processes are registered
  // with supervisor: agents and deeper nested pipelines inside a child are
  // served the same way as at the top.
  std::function<fabric::Subprocess_handler(std::shared_ptr<supervisor::Supervisor>)> handler_for;
  // Records a failure of a nested pipeline for the run's result: the first
  // one wins, and it cancels the whole run.
  std::function<void(int code, std::string message)> record_failure;
};

// The binding's declared ports split into inputs and outputs by its type.
// Throws Process_error config "config_error" "<binding>: <message>".
std::pair<std::vector<std::string>, std::vector<std::string>> split_sluice_ports(
    const language::validation::Type_env& env, const language::syntax::Binding& binding);

// "nested sluice <name> killed by signal <code - 128>" for code >= 128;
// else "nested sluice <name> exited with code <code>" when inline_code is 0;
// else "nested sluice <name> inline morphism fatal error (exit <code>)".
std::string nested_sluice_detail(std::string_view name, int code, int inline_code);

// Whether sock can take a message without blocking, waiting until it can or
// timeout has passed; false at the deadline or on a transport error (a
// shutdown of the socket's context included).
bool wait_for_bridge_sendable(transport::transport_zmq::Socket& sock,
                              std::chrono::milliseconds timeout);

// Forwards one received payload, exactly as it arrived (data with its
// provenance trace, end of stream or drain marker), on sock under topic,
// waiting until the socket takes it. With sock_mu, the lock is held only
// while the message is handed to the socket, never while waiting for room.
// Throws Transport_error (cancelled on stop or shutdown).
void send_bridge_payload(transport::transport_zmq::Socket& sock, std::string_view topic,
                         std::string_view payload, std::recursive_mutex* sock_mu,
                         const std::stop_token& stop);

// Starts the nested pipeline of request's process (whose binding has a sluice
// body) as a child fabric with the run identifier "<run>-<process>", and its
// bridges. Throws Process_error config "config_error" when its ports, body or
// routing table are invalid ("<binding>: <message>", "<binding>: missing
// runtime endpoint for port <port>"); any failure to build the child fabric
// passes through. The handle's cancel requests the nested shutdown; its
// completion resolves once the child fabric and every bridge have ended and
// everything has been cleaned up. A child whose worst exit code, or else
// inline failure code, is not 0 is reported through record_failure.
fabric::Subprocess_handle start_nested(const Nested_context& context,
                                       const fabric::Subprocess_request& request);

}  // namespace sluice::run::nested
