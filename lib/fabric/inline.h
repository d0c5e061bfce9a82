// Inline morphisms: the structural operators (id, copy, merge, merge_all,
// merge_any, barrier, discard, empty, log, format_json, parse_json, map,
// filter, narrow, project, tagger, choice_tagger and exec) that the fabric
// runs inside the runner. Each reads JSON messages from its receiving sockets
// and writes to its sending sockets: type checks, provenance stamps, end of
// stream, and the drain markers that let feedback loops terminate.
//
// Threads: run executes one operator on the calling thread (the fabric gives
// each operator its own std::jthread). Operators with several inputs start one
// reader thread per input inside the call and join them before returning; the
// sending sockets are used by the calling thread only. exec also runs child
// process reader threads. Every blocking call ends soon after stop is
// requested or the context is shut down.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "lib/language/json.h"
#include "lib/language/validation.h"
#include "lib/runtime/log.h"
#include "lib/runtime/routing.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::inline_ {

// Raised when an operator fails. The error-level line carrying fields was
// already logged under log_name when it is thrown; what() is the "error"
// field (or the log name when there is none).
class Morphism_fatal : public std::runtime_error {
 public:
  Morphism_fatal(std::string log_name, runtime::log::Fields fields);

  // The operator's log name, e.g. "id[p]".
  const std::string& log_name() const { return log_name_; }
  const runtime::log::Fields& fields() const { return fields_; }

 private:
  std::string log_name_;
  runtime::log::Fields fields_;
};

// One inline process with the sockets of its ports. The sockets are owned:
// run uses and closes them on its own thread.
struct Inline_process {
  // The routing table's process (name, kind, binding with its types and
  // configuration).
  runtime::routing::Process process;
  // Receiving (PULL) sockets by port name: "in", "in0", "in1", ...,
  // "label_in".
  std::map<std::string, transport::transport_zmq::Socket> inputs;
  // Sending (PUSH) sockets by port name: "out", "out0", "out1". Every
  // message is sent with the process name as its topic.
  std::map<std::string, transport::transport_zmq::Socket> outputs;
  // The program's type environment; shared with the fabric's other tasks.
  std::shared_ptr<const language::validation::Type_env> env;
  // The run identifier (for log fields only).
  std::string run_id;
};

// The log name of the process: "id[%s]", "merge[%s]", "inline_filter[%s]",
// "exec[%s]", ... with the process name.
std::string log_name(const runtime::routing::Process& process);

// Runs the operator of process.process.kind until its inputs end (normally
// with end of stream, or by cancellation) and returns. Throws Morphism_fatal
// when the operator fails (already logged), and std::invalid_argument for a
// process that is not inline, a missing port socket ("inline: no socket for
// %s:%s") or, for barrier, "barrier: expected product input" before any
// message is read.
void run(std::stop_token stop, Inline_process process);

}  // namespace fabric::inline_
