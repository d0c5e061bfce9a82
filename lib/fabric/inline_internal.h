// Pieces shared by the inline operators: the operator's description, type
// checks, and the plumbing of operators with several inputs (one reader
// thread per input, one sender on the operator's own thread).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fabric/inline.h"
#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"
#include "lib/runtime/routing.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::inline_ {

// One operator instance without its sockets. References the process and
// environment of the Inline_process, which outlive it.
struct Operator {
  // The process name: the topic of every message the operator sends.
  std::string name;
  std::string log_name;
  const runtime::routing::Process* process = nullptr;
  const language::validation::Type_env* env = nullptr;
  // The element type of each input and output port, in port order; empty
  // when the binding declares no type.
  std::vector<language::syntax::Type_expr_ptr> in_types;
  std::vector<language::syntax::Type_expr_ptr> out_types;
};

// The checker's message when v does not fit t; nothing when it does. With
// a fitting value, normalised receives the value normalised to t.
std::optional<std::string> type_error(const language::validation::Type_env& env,
                                      const language::syntax::Type_expr_ptr& t,
                                      const language::json::Value& v,
                                      language::json::Value* normalised = nullptr);

// v normalised to the element type of input port i; a mismatch is fatal
// under log_name with "error" and "value". No check when the operator has
// no declared input types.
language::json::Value check_input(const Operator& op, std::string_view log_name, std::size_t i,
                                  const language::json::Value& v);

// data parsed; data that is not JSON is fatal under log_name (field
// "error", the parser's message).
language::json::Value parse_or_fatal(std::string_view log_name, std::string_view data);

// Whether input port i takes any JSON value unchanged: no declared type, or
// the type json. Such a value needs no check and no parsed form.
bool takes_any_json(const Operator& op, std::size_t i);

// The compact text of data (see json::rewrite), in a buffer of the calling
// thread valid until its next call; data that is not JSON is fatal under
// log_name as in recv_loop_traced.
std::string_view rewritten_or_fatal(std::string_view log_name, std::string_view data);

// Sends an empty payload, ignoring transport failures.
void send_eof_quietly(transport::transport_zmq::Socket& sock, std::string_view topic,
                      const std::stop_token& stop) noexcept;

// Reads several inputs on the calling thread: takes whatever is waiting on
// each open input in turn (so a busy input cannot starve another) and waits
// on all of them at once when none has anything. Drain markers go to
// on_drain and data, as received, to on_data, each with the input's index
// (the data views the message until on_data returns). When an
// input's stream ends, its end is logged as recv_loop logs it (under
// log_names[i]) and on_end is called; on_end returns false to stop reading
// every input (the open ones are logged as cancelled). Returns once every
// input has ended or stop is requested. Exceptions of the handlers pass
// through.
void read_inputs(const std::stop_token& stop,
                 std::span<transport::transport_zmq::Socket* const> ins,
                 std::span<const std::string> log_names,
                 const std::function<void(std::size_t i, std::string_view marker_id)>& on_drain,
                 const std::function<void(std::size_t i, const provenance::Received& trace,
                                          std::string_view data)>& on_data,
                 const std::function<bool(std::size_t i, Stream_end end)>& on_end);

// Payloads queued by reader threads for the operator's thread to send, in
// the order they were queued. Queuing never waits: a reader queues under its
// operator's lock, so payloads leave in the order the operator decided them
// and no lock is ever held across a wait. Back-pressure is a separate step: a
// reader waits for room, holding no lock, before it takes its next input, so
// an output that cannot keep up holds the inputs back instead of letting the
// queue grow. The queue passes its capacity by at most what the readers queue
// between two such waits. A reader that must never be held back (the
// loop-back input of a feedback merge, or the loop would wait on itself)
// simply does not wait. Thread-safe.
class Outbox {
 public:
  // How many payloads may wait before readers are held back, like a
  // socket's high-water mark.
  static constexpr std::size_t default_capacity = 1000;

  explicit Outbox(std::size_t readers, std::size_t capacity = default_capacity)
      : capacity_(capacity), readers_(readers) {}

  // Queues one payload (compact JSON with trace, drain marker or EOF)
  // without waiting; dropped once the outbox is closed.
  void push(std::string payload);
  // Waits until fewer than capacity payloads are queued. False when stop is
  // requested or the outbox is closed first (then nothing queued from now on
  // will leave, so there is nothing to wait for).
  bool wait_for_room(const std::stop_token& stop);
  // A reader has ended.
  void reader_done();
  // The next payload; nothing once every reader has ended and the queue is
  // empty, or when stop is requested.
  std::optional<std::string> pop(const std::stop_token& stop);
  // Nothing will be sent any more: drops what is pushed from now on and
  // wakes every reader waiting for room.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<std::string> queue_;  // guarded by mu_
  std::size_t readers_;            // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

// What a reader's message handler tells its receive loop.
enum class Next {
  // Go on receiving.
  read,
  // End the loop now, without reading further.
  stop,
};

// recv_loop_traced whose message handler decides whether to read on: when it
// returns Next::stop the loop ends at once, as cancelled and without a log
// line (the handler knows why its reader stops).
Stream_end recv_loop_until(std::string_view log_name, transport::transport_zmq::Socket& sock,
                           const std::stop_token& stop,
                           const std::function<void(std::string_view marker_id)>& on_drain,
                           const std::function<Next(const provenance::Received& trace,
                                                    language::json::Value value)>& on_message);

// What a reader thread is given.
struct Reader {
  std::size_t index = 0;
  // Requested when the operator stops or fails.
  std::stop_token stop;
};

// Called on the operator's thread when sending a queued payload fails (the
// outbox is closed first: it takes nothing new). Returns true to keep sending
// what is already queued, false to stop the operator with the error.
using Send_failure_handler = std::function<bool(const transport::transport_zmq::Transport_error& e,
                                                std::string_view payload)>;

// Runs body on one thread per input and sends what the readers queue on out
// from the calling thread, until every reader has ended and the queue is
// empty, or stop is requested. A reader's exception cancels the others and
// is rethrown here after all have been joined (the first one wins). Without
// on_failure, a failed value send stops the operator with the error and
// failures sending markers or EOF are ignored.
void run_readers(const std::stop_token& stop, std::size_t readers, Outbox& outbox,
                 transport::transport_zmq::Socket& out, std::string_view topic,
                 const std::function<void(const Reader&)>& body,
                 const Send_failure_handler& on_failure = {});

// The operators. Each runs on the calling thread until its inputs end.
void forward_id(const std::stop_token& stop, const Operator& op,
                transport::transport_zmq::Socket& in, transport::transport_zmq::Socket& out);
void forward_copy(const std::stop_token& stop, const Operator& op,
                  transport::transport_zmq::Socket& in, transport::transport_zmq::Socket& out0,
                  transport::transport_zmq::Socket& out1);
void forward_discard(const std::stop_token& stop, const Operator& op,
                     transport::transport_zmq::Socket& in);
void forward_empty(const std::stop_token& stop, const Operator& op,
                   transport::transport_zmq::Socket& out);
// out may be null: log forwards nothing, but ends an attached output.
void forward_log(const std::stop_token& stop, const Operator& op,
                 transport::transport_zmq::Socket& in, transport::transport_zmq::Socket* out);
void forward_format_json(const std::stop_token& stop, const Operator& op,
                         transport::transport_zmq::Socket& in,
                         transport::transport_zmq::Socket& out);
void forward_parse_json(const std::stop_token& stop, const Operator& op,
                        transport::transport_zmq::Socket& in,
                        transport::transport_zmq::Socket& out);
void forward_map(const std::stop_token& stop, const Operator& op,
                 transport::transport_zmq::Socket& in, transport::transport_zmq::Socket& out);
void forward_filter(const std::stop_token& stop, const Operator& op,
                    transport::transport_zmq::Socket& in, transport::transport_zmq::Socket& out);
void forward_narrow(const std::stop_token& stop, const Operator& op,
                    transport::transport_zmq::Socket& in, transport::transport_zmq::Socket& out);
void forward_project(const std::stop_token& stop, const Operator& op,
                     transport::transport_zmq::Socket& in, transport::transport_zmq::Socket& out);
void forward_tagger(const std::stop_token& stop, const Operator& op,
                    transport::transport_zmq::Socket& in, transport::transport_zmq::Socket& out);
void forward_merge(const std::stop_token& stop, const Operator& op,
                   transport::transport_zmq::Socket& in0, transport::transport_zmq::Socket& in1,
                   transport::transport_zmq::Socket& out);
void forward_merge_all(const std::stop_token& stop, const Operator& op,
                       transport::transport_zmq::Socket& in0, transport::transport_zmq::Socket& in1,
                       transport::transport_zmq::Socket& out);
void forward_merge_any(const std::stop_token& stop, const Operator& op,
                       transport::transport_zmq::Socket& in0, transport::transport_zmq::Socket& in1,
                       transport::transport_zmq::Socket& out);
void forward_barrier(const std::stop_token& stop, const Operator& op,
                     const std::vector<transport::transport_zmq::Socket*>& inputs,
                     transport::transport_zmq::Socket& out);
void forward_choice_tagger(const std::stop_token& stop, const Operator& op,
                           transport::transport_zmq::Socket& label_in,
                           transport::transport_zmq::Socket& in,
                           transport::transport_zmq::Socket& out);

}  // namespace fabric::inline_
