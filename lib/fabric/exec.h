// The exec operator: pipes an inline process's input values through an
// external program as JSON lines and sends the lines it prints as the
// process's output values.
//
// Threads: forward_exec runs on the caller's thread, which writes the input
// to the child, and starts two threads of its own: one sends the child's
// output lines as they come (and owns the output socket meanwhile, drain
// markers included), so a slow consumer holds the child back instead of
// filling memory; the other logs its standard error line by line. Both are
// joined, and the child's whole process group ended, before it returns.
#pragma once

#include <chrono>
#include <stop_token>

#include "lib/language/validation.h"
#include "lib/runtime/routing.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::exec {

// How long the clean-up waits for the child's process group to vanish after
// SIGTERM before it sends SIGKILL.
constexpr std::chrono::milliseconds default_kill_after = std::chrono::seconds(30);

// Runs the program configured by process's exec binding ("cmd", "args",
// "env") with its log name "exec[%s]", as the leader of a process group of
// its own: writes every input value received on in to the child's standard
// input as one line of compact JSON, and sends each non-empty line the child
// prints on out (stamped "exec") as it arrives. Drain markers are forwarded
// on out ahead of the output of the values written after them. Once the
// input has ended with EOF, closes the child's standard input, reads its
// output to end of file (or for at most about a second after the child
// itself has exited, since a descendant may hold the pipe open), waits for
// the child and sends EOF. When the input ends by cancellation, no EOF is
// sent. Throws fabric::inline_::Morphism_fatal (already logged) for
// configuration errors, a child or resource (pipe, thread) that cannot be
// made, input or output values of the wrong type, output that is not JSON,
// an output line longer than 256 MiB, a non-zero
// exit and death by a signal; a Transport_error when sending a value fails.
// However it ends, the child's process group gets SIGTERM, then SIGKILL
// after kill_after if any of it is left, and the child is reaped.
void forward_exec(const std::stop_token& stop, const runtime::routing::Process& process,
                  const language::validation::Type_env& env, transport::transport_zmq::Socket& in,
                  transport::transport_zmq::Socket& out,
                  std::chrono::milliseconds kill_after = default_kill_after);

}  // namespace fabric::exec
