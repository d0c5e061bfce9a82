/*
 * Turns each control-channel payload into changes to one shared State, so that a reader thread and
 * the main loop can meet over it. run_reader receives frames, skips drain markers and passes the
 * data to Control::handle_message. That method applies the data under the mutex with
 * apply_message, fires the stop source if the state now asks for a stop, and broadcasts on the
 * condition. The reader then pokes the wake socket. Every way out of the reader loop ends in
 * request_stop, so an ended input or a failed transport stops the agent just as a "stop" message
 * does.
 */
#include "bin/agent/control.h"

#include <chrono>

#include "lib/fabric/payload.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/thread_name.h"

namespace agent_cmd::control {

namespace {

namespace json = language::json;
namespace zmq = transport::transport_zmq;
using json::Value;

// An empty view is blank too, since find_first_not_of then returns npos; both "" and "   " are
// dropped before parsing.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Only a JSON true counts; 1 or "true" leave the flag as it was.
bool is_true(const Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// A list of messages each with a string "role" and a "content".
bool well_formed_memory(const Value& list) {
  // Any content type and extra keys pass, and an empty list is well formed; an item such as "text"
  // has no role and fails the whole list.
  for (const Value& m : list.items()) {
    const Value* role = m.find("role");
    if (role == nullptr || !role->is_string() || m.find("content") == nullptr) {
      return false;
    }
  }
  return true;
}

}  // namespace

void apply_message(State& state, std::string_view data) {
  if (is_blank(data)) {
    return;
  }
  Value message;
  try {
    // On a parse error the raw line is logged and the state is left untouched.
    message = json::parse(data);
  } catch (const json::Parse_error&) {
    runtime::log::warn("control_parse",
                       {{.key = "line", .value = Value::string(std::string(data))}});
    return;
  }
  if (runtime::log::get_level() == runtime::log::Level::debug) {
    runtime::log::debug("control", {{.key = "message", .value = message}});
  }
  // Valid JSON that is not an object, such as [1, 2], is dropped without a warning.
  if (!message.is_object()) {
    return;
  }
  // A number sets the value and null clears it; any other type keeps the previous value, so "hot"
  // after 0.7 leaves 0.7.
  if (const Value* t = message.find("set_temp")) {
    if (t->is_number()) {
      state.temperature = t->as_number();
    } else if (t->is_null()) {
      state.temperature.reset();
    }
  }
  if (const Value* m = message.find("set_model")) {
    if (m->is_string()) {
      state.model = m->as_string();
    } else if (m->is_null()) {
      state.model.reset();
    }
  }
  // stop is never cleared here. Because pause is applied before resume, a message with both set to
  // true ends unpaused.
  if (is_true(message.find("stop"))) {
    state.stop_requested = true;
  }
  if (is_true(message.find("pause"))) {
    state.paused = true;
  }
  if (is_true(message.find("resume"))) {
    state.paused = false;
  }
  // Any format other than the string "openai" gives openai false. If the same message also carries
  // set_memory, that later step overwrites this request.
  if (is_true(message.find("get_memory"))) {
    const Value* format = message.find("format");
    state.memory_request = Get_memory{.openai = format != nullptr && format->is_string() &&
                                                format->as_string() == "openai"};
  }
  // A set_memory that is not an array is ignored without a warning; a malformed list keeps any
  // request already pending.
  if (const Value* list = message.find("set_memory"); list != nullptr && list->is_array()) {
    if (well_formed_memory(*list)) {
      state.memory_request = Set_memory{.messages = list->items()};
    } else {
      runtime::log::warn("set_memory_malformed",
                         {{.key = "line", .value = Value::string(std::string(data))}});
    }
  }
}

// The flag is copied under the lock, and the stop source fires after the lock is released. A stop
// set by an earlier message fires the source again, which has no further effect on a
// std::stop_source.
void Control::handle_message(std::string_view data) {
  bool stop = false;
  {
    std::scoped_lock lock(mu_);
    apply_message(state_, data);
    stop = state_.stop_requested;
  }
  if (stop) {
    stop_source_.request_stop();
  }
  cv_.notify_all();
}

void Control::request_stop() noexcept {
  {
    std::scoped_lock lock(mu_);
    state_.stop_requested = true;
  }
  stop_source_.request_stop();
  cv_.notify_all();
}

bool Control::stop_requested() const {
  std::scoped_lock lock(mu_);
  return state_.stop_requested;
}

Overrides Control::overrides() const {
  std::scoped_lock lock(mu_);
  return Overrides{.model = state_.model, .temperature = state_.temperature};
}

// The predicate is checked before the wait and after each wakeup, so a stop requested earlier
// returns at once. Broadcasts for other changes, such as pause, are absorbed and the sleep goes
// on.
void Control::sleep(double seconds) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::duration<double>(seconds),
               [this] { return state_.stop_requested; });
}

void run_reader(std::stop_token stop, zmq::Socket ctrl_in, zmq::Socket wake,
                Control& control) noexcept {
  runtime::thread_name::set("agent-control");
  try {
    zmq::Frame frame;
    for (;;) {
      // Blocks until a frame arrives; a stop on the token ends it with a cancelled
      // Transport_error, which is not logged.
      zmq::recv_frame(ctrl_in, frame, stop);
      std::string_view payload = frame.payload();
      if (fabric::payload::is_eof(payload)) {
        runtime::log::info("control", {{.key = "event", .value = Value::string("eof")}});
        break;
      }
      if (fabric::payload::is_drain_marker(payload)) {
        continue;
      }
      control.handle_message(fabric::payload::data_of(payload));
      // A hint only: the main loop reads the state itself.
      zmq::try_send(wake, "", "w");
    }
  } catch (const zmq::Transport_error& e) {
    if (e.kind() != zmq::Transport_error::Kind::cancelled) {
      runtime::log::warn("control", {{.key = "event", .value = Value::string("recv_failed")},
                                     {.key = "detail", .value = Value::string(e.what())}});
    }
  } catch (...) {
    runtime::log::error(
        "control",
        {{.key = "event", .value = Value::string("reader_failed")},
         {.key = "detail", .value = Value::string(runtime::error::current_exception_text())}});
  }
  // Reached after eof, after any exception, and after cancellation.
  control.request_stop();
  try {
    zmq::try_send(wake, "", "w");
  } catch (...) {
    // The main loop also watches the stop token.
  }
}

}  // namespace agent_cmd::control
