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
// sending sockets are used by the calling thread only. exec also runs threads
// that read its child's output. Every blocking call ends soon after stop is
// requested or the transport context is shut down.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fabric/provenance.h"
#include "lib/language/json.h"
#include "lib/language/validation.h"
#include "lib/runtime/log.h"
#include "lib/runtime/routing.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::inline_ {

// Raised when an operator fails. The error-level line carrying fields was
// logged under log_name before it is thrown; what() is the "error" field (or
// the log name when there is none).
class Morphism_fatal : public std::runtime_error {
 public:
  Morphism_fatal(std::string log_name, runtime::log::Fields fields);

  // The name the failure was logged under, e.g. "id[p]" or "merge[m]/1".
  const std::string& log_name() const { return log_name_; }
  const runtime::log::Fields& fields() const { return fields_; }

 private:
  std::string log_name_;
  runtime::log::Fields fields_;
};

// One inline process with the sockets of its ports. run uses the sockets on
// its own thread; their owner closes them only after the whole run has ended
// (a socket closed right after the operator's last send would drop whatever
// the I/O thread had not written out yet, end of stream included).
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
  // The run identifier.
  std::string run_id;
};

// The log name of the process: "id[%s]", "merge[%s]" (merge and merge_all),
// "inline_filter[%s]", "exec[%s]", ... with the process name.
std::string log_name(const runtime::routing::Process& process);

// Checks that process can run inline before it is started. Throws
// std::invalid_argument: "inline: %s is not an inline process" (process
// name), "barrier: expected product input".
void check_process(const runtime::routing::Process& process,
                   const language::validation::Type_env& env);

// Runs the operator of process.process until its inputs end (normally with
// end of stream, or by cancellation through stop, a socket or context
// shutdown) and returns. Throws Morphism_fatal when the operator fails
// (already logged), Transport_error when sending a value fails, and
// std::invalid_argument as check_process or, before anything is read, for a
// missing socket: "fabric: no PUSH socket for %s:%s" (an output) or "fabric:
// no PULL socket for %s:%s" (an input), with process and port.
void run(const std::stop_token& stop, Inline_process& process);

// ---------------------------------------------------------------- helpers
// Shared by the operators here and in exec.h.

// Default limits of truncate_json.
constexpr std::size_t truncate_max_string = 200;
constexpr std::size_t truncate_max_items = 5;

// v cut down for a log field: a string longer than max_string characters
// becomes its first max_string characters followed by "..."; an array longer
// than max_items keeps its first max_items elements followed by the string
// "...(%d more)"; arrays and objects are truncated element by element.
language::json::Value truncate_json(const language::json::Value& v,
                                    std::size_t max_string = truncate_max_string,
                                    std::size_t max_items = truncate_max_items);

// Logs fields at error level under log_name and throws Morphism_fatal.
[[noreturn]] void morphism_fatal(std::string_view log_name, runtime::log::Fields fields);

// How a receive loop ended.
enum class Stream_end {
  // An empty payload: the writer ended the stream.
  eof,
  // Shutdown requested (stop token, socket or context).
  cancelled,
  // Any other transport failure.
  transport_closed,
};

// Receives from sock until the stream ends: drain markers go to on_drain
// (with the marker id), other payloads are parsed as JSON and go to
// on_message with their trace as received. Logs the debug events "eof", "cancelled" and
// "transport_closed" (the last two with "detail") under log_name. A payload
// that is not JSON is fatal (field "error"). Exceptions of the handlers pass
// through.
Stream_end recv_loop_traced(std::string_view log_name, transport::transport_zmq::Socket& sock,
                            const std::stop_token& stop,
                            const std::function<void(std::string_view marker_id)>& on_drain,
                            const std::function<void(const provenance::Received& trace,
                                                     language::json::Value value)>& on_message);

// recv_loop_traced without parsing: on_data gets the data as received (a
// view valid until it returns).
Stream_end recv_loop_data(
    std::string_view log_name, transport::transport_zmq::Socket& sock, const std::stop_token& stop,
    const std::function<void(std::string_view marker_id)>& on_drain,
    const std::function<void(const provenance::Received& trace, std::string_view data)>& on_data);

// The same without traces.
Stream_end recv_loop(std::string_view log_name, transport::transport_zmq::Socket& sock,
                     const std::stop_token& stop,
                     const std::function<void(std::string_view marker_id)>& on_drain,
                     const std::function<void(language::json::Value value)>& on_message);

// Sends the compact JSON of value under topic, with trace (or without).
// Throws Transport_error.
void send_json_traced(transport::transport_zmq::Socket& sock, std::string_view topic,
                      const provenance::Trace& trace, const language::json::Value& value,
                      const std::stop_token& stop = {});
// Sends the compact JSON of value under topic, with trace stamped by step.
// Throws Transport_error.
void send_json_stamped(transport::transport_zmq::Socket& sock, std::string_view topic,
                       const provenance::Step& step, const provenance::Received& trace,
                       const language::json::Value& value, const std::stop_token& stop = {});
void send_json(transport::transport_zmq::Socket& sock, std::string_view topic,
               const language::json::Value& value, const std::stop_token& stop = {});

}  // namespace fabric::inline_
