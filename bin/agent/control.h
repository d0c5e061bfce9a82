// The agent's control channel: the state that control messages change (stop,
// pause, model and temperature overrides, a pending memory request), the
// parsing of one control message, and the reader thread that serves the
// control input.
//
// Threads: the reader thread applies messages; the main thread reads the
// state, serves memory requests and pauses, and waits on the condition. Both
// go through Control, whose one mutex guards the whole state; every change is
// followed by a broadcast. A stop also fires the stop token, so that blocking
// transport calls given it end within one receive time-out.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/language/json.h"
#include "lib/transport/transport_zmq.h"

namespace agent_cmd::control {

// "get_memory": the history, in chat-completions form when openai is set.
struct Get_memory {
  bool openai = false;
};

// "set_memory": the new history.
struct Set_memory {
  std::vector<language::json::Value> messages;
};

using Memory_request = std::variant<Get_memory, Set_memory>;

struct State {
  std::optional<double> temperature;
  std::optional<std::string> model;
  bool stop_requested = false;
  bool paused = false;
  // The main loop has sent "pause_ack" for the current pause.
  bool pause_acknowledged = false;
  std::optional<Memory_request> memory_request;
};

// Applies one control message (a payload's data) to state. Every key present
// is acted on in the order set_temp, set_model, stop, pause, resume,
// get_memory, set_memory; values of other types are ignored. A blank message
// is ignored; text that is not JSON logs the warning "control_parse"; a
// malformed "set_memory" list logs "set_memory_malformed" and is ignored.
void apply_message(State& state, std::string_view data);

// The overrides read before every provider call.
struct Overrides {
  std::optional<std::string> model;
  std::optional<double> temperature;
};

// The control state with its mutex and condition.
class Control {
 public:
  // Applies a message under the lock, then broadcasts.
  void handle_message(std::string_view data);
  // Sets stop requested and broadcasts. Safe from any thread.
  void request_stop() noexcept;
  bool stop_requested() const;
  Overrides overrides() const;
  // Waits seconds, ending early once a stop is requested.
  void sleep(double seconds);
  // Fires once a stop is requested.
  std::stop_token stop_token() const { return stop_source_.get_token(); }

  // For the main loop's waits: the lock, the state behind it, and waiting on
  // the condition with a predicate.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  State& state(const std::unique_lock<std::mutex>& held) {
    (void)held;
    return state_;
  }
  template <class Predicate>
  void wait(std::unique_lock<std::mutex>& held, Predicate predicate) {
    cv_.wait(held, predicate);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // guarded by mu_
  State state_;
  // Requested together with state_.stop_requested.
  std::stop_source stop_source_;
};

// The control reader's thread body: receives control messages until the
// input ends (info "control" {"event":"eof"}), the transport fails or stop
// is requested on the thread; each of those requests a stop. After each
// applied message it pokes wake (a socket the main loop polls beside its
// data input). Both sockets are owned by this thread.
void run_reader(std::stop_token stop, transport::transport_zmq::Socket ctrl_in,
                transport::transport_zmq::Socket wake, Control& control) noexcept;

}  // namespace agent_cmd::control
