// The exec operator: pipes an inline process's input values through an
// external program as JSON lines and sends the lines it prints as the
// process's output values.
//
// Threads: forward_exec runs on the caller's thread and starts two threads of
// its own, which read the child's standard output (into memory, so that a
// child that writes before it has read all its input never blocks) and its
// standard error (logged line by line). Both are joined, and the child is
// always reaped, before forward_exec returns.
#pragma once

#include <chrono>
#include <stop_token>

#include "lib/language/validation.h"
#include "lib/runtime/routing.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::exec {

// How long the clean-up waits for a child to exit after SIGTERM before it
// sends SIGKILL.
constexpr std::chrono::milliseconds default_kill_after = std::chrono::seconds(30);

// Runs the program configured by process's exec binding ("cmd", "args",
// "env") with its log name "exec[%s]": writes every input value received on
// in to the child's standard input as one line of compact JSON; once the
// input has ended with EOF, closes that, sends each non-empty line the child
// printed on out (stamped "exec"), waits for the child and sends EOF. When
// the input ends by cancellation, nothing is sent. Throws
// fabric::inline_::Morphism_fatal (already logged) for configuration errors,
// a child that cannot be started, input or output values of the wrong type,
// output that is not JSON, a non-zero exit and death by a signal; a
// Transport_error when sending a value fails. However it ends, a child still
// running gets SIGTERM, then SIGKILL after kill_after, and is reaped.
void forward_exec(const std::stop_token& stop, const runtime::routing::Process& process,
                  const language::validation::Type_env& env, transport::transport_zmq::Socket& in,
                  transport::transport_zmq::Socket& out,
                  std::chrono::milliseconds kill_after = default_kill_after);

}  // namespace fabric::exec
