// The operators that hold state across inputs: barrier (one value slot and
// one marker slot per input) and choice_tagger (payloads tagged with the
// label chosen by a second stream).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/fabric/inline.h"
#include "lib/fabric/inline_internal.h"
#include "lib/fabric/payload.h"

namespace fabric::inline_ {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
namespace zmq = transport::transport_zmq;
using provenance::Trace;

std::string traced_payload(const Trace& trace, const json::Value& v) {
  return payload::encode_traced_payload(trace, json::to_string(v));
}

// A barrier's value and marker slots, one of each per input, and how far the
// end of its output has come.
struct Barrier_state {
  struct Slot {
    json::Value value;
    Trace trace;
  };
  std::vector<std::optional<Slot>> slots;
  std::vector<std::optional<std::string>> markers;
  // An input ended while its slot held a value: EOF follows the next array.
  bool eof_pending = false;
  bool eof_sent = false;
  bool inputs_shut = false;
};

// The barrier's state machine. Each reader thread hands what it receives to
// one of the take_ calls, which decides under mu_ and queues what is to be
// sent before letting go of it, so that payloads leave in the order they
// were decided: a marker never overtakes an array decided before it, and EOF
// stays last. Queuing never waits; the only wait under mu_ is a reader's wait
// for its full slot to empty, a condition wait that also ends on stop.
class Barrier {
 public:
  // op, inputs and outbox must outlive the barrier.
  Barrier(const Operator& op, const std::vector<zmq::Socket*>& inputs, Outbox& outbox)
      : op_(op), inputs_(inputs), outbox_(outbox) {
    state_.slots.resize(inputs.size());
    state_.markers.resize(inputs.size());
  }

  // Stores a value of input i, first waiting while its slot is full, and
  // sends the array once every slot holds a value. False when the reader is
  // to stop instead: EOF has been sent (no array can follow it, so a slot
  // would never empty again), the inputs were shut down, or stop was
  // requested.
  bool take_value(std::size_t i, json::Value value, Trace trace, const std::stop_token& stop);

  // Holds a drain marker of input i; once every input holds one, sends them
  // all in input order. Ignored once EOF has been sent.
  void take_marker(std::size_t i, std::string_view id);

  // Input i ended with EOF: EOF goes out now, or after the next array when
  // the input's slot still holds a value.
  void input_ended(std::size_t i);

  // Sending on the output failed: nothing the barrier sends can arrive any
  // more, so every input is shut down (once), which ends every reader.
  void output_failed(const zmq::Transport_error& e);

 private:
  // Queues EOF once and drops the held markers; requires mu_.
  void send_eof();

  const Operator& op_;
  const std::vector<zmq::Socket*>& inputs_;
  Outbox& outbox_;
  std::mutex mu_;
  // Signalled when the slots are emptied, EOF is sent or the inputs are shut.
  std::condition_variable_any slot_emptied_;
  Barrier_state state_;  // guarded by mu_
};

bool Barrier::take_value(std::size_t i, json::Value value, Trace trace,
                         const std::stop_token& stop) {
  {
    std::unique_lock lock(mu_);
    Barrier_state& s = state_;
    bool woken =
        slot_emptied_.wait(lock, stop, [&] { return !s.slots[i] || s.eof_sent || s.inputs_shut; });
    if (!woken || s.eof_sent || s.inputs_shut) {
      return false;
    }
    s.slots[i] = Barrier_state::Slot{.value = std::move(value), .trace = std::move(trace)};
    if (!std::all_of(s.slots.begin(), s.slots.end(), [](const auto& v) { return v.has_value(); })) {
      return true;
    }
    std::vector<json::Value> items;
    std::vector<Trace> traces;
    items.reserve(s.slots.size());
    traces.reserve(s.slots.size());
    for (std::optional<Barrier_state::Slot>& slot : s.slots) {
      items.push_back(std::move(slot->value));
      traces.push_back(std::move(slot->trace));
      slot.reset();
    }
    outbox_.push(traced_payload(provenance::join(op_.name, std::move(traces)),
                                json::Value::array(std::move(items))));
    if (s.eof_pending) {
      send_eof();
    }
  }
  slot_emptied_.notify_all();
  return true;
}

void Barrier::take_marker(std::size_t i, std::string_view id) {
  std::scoped_lock lock(mu_);
  Barrier_state& s = state_;
  if (s.eof_sent) {
    return;
  }
  s.markers[i] = std::string(id);
  bool collective =
      std::all_of(s.markers.begin(), s.markers.end(), [](const auto& m) { return m.has_value(); });
  // Logged under mu_, like every event here, so the log shows the order in
  // which the state changed.
  runtime::log::debug(op_.log_name, {{"event", json::Value::string("drain_hold")},
                                     {"arm", json::Value::integer(static_cast<std::int64_t>(i))},
                                     {"collective", json::Value::boolean(collective)}});
  if (!collective) {
    return;
  }
  runtime::log::debug(op_.log_name, {{"event", json::Value::string("drain_release")}});
  for (std::optional<std::string>& m : s.markers) {
    outbox_.push(payload::make_drain_marker(*m));
    m.reset();
  }
}

void Barrier::input_ended(std::size_t i) {
  {
    std::scoped_lock lock(mu_);
    Barrier_state& s = state_;
    if (s.eof_sent) {
      return;
    }
    if (s.slots[i]) {
      s.eof_pending = true;
      return;
    }
    runtime::log::debug(op_.log_name, {{"event", json::Value::string("eof_propagate")}});
    send_eof();
  }
  slot_emptied_.notify_all();
}

void Barrier::output_failed(const zmq::Transport_error& e) {
  runtime::log::debug(op_.log_name, {{"event", json::Value::string("output_closed")},
                                     {"detail", json::Value::string(e.what())}});
  {
    std::scoped_lock lock(mu_);
    if (state_.inputs_shut) {
      return;
    }
    state_.inputs_shut = true;
  }
  for (zmq::Socket* in : inputs_) {
    zmq::request_socket_shutdown(*in);
  }
  slot_emptied_.notify_all();
}

void Barrier::send_eof() {
  if (state_.eof_sent) {
    return;
  }
  state_.eof_sent = true;
  outbox_.push(std::string());
  for (std::optional<std::string>& m : state_.markers) {
    m.reset();
  }
}

// The reader of one input. After each value or marker it waits, holding no
// lock, until the outbox has room, so that an output that cannot keep up
// holds the inputs back.
void read_barrier_input(const Operator& op, Barrier& barrier, Outbox& outbox, zmq::Socket& in,
                        const Reader& r) {
  const std::size_t i = r.index;
  const std::string name = op.log_name + "/" + std::to_string(i);
  Stream_end end = recv_loop_until(
      name, in, r.stop,
      [&](std::string_view id) {
        barrier.take_marker(i, id);
        outbox.wait_for_room(r.stop);
      },
      [&](const provenance::Received& trace, json::Value v) {
        json::Value checked = check_input(op, name, i, v);
        if (!barrier.take_value(i, std::move(checked), trace.trace(), r.stop)) {
          return Next::stop;
        }
        outbox.wait_for_room(r.stop);
        return Next::read;
      });
  if (end == Stream_end::eof) {
    barrier.input_ended(i);
  }
}

}  // namespace

void forward_barrier(const std::stop_token& stop, const Operator& op,
                     const std::vector<zmq::Socket*>& inputs, zmq::Socket& out) {
  Outbox outbox(inputs.size());
  Barrier barrier(op, inputs, outbox);
  run_readers(
      stop, inputs.size(), outbox, out, op.name,
      [&](const Reader& r) { read_barrier_input(op, barrier, outbox, *inputs[r.index], r); },
      // What is already queued is still tried: each failure is logged.
      [&](const zmq::Transport_error& e, std::string_view) {
        barrier.output_failed(e);
        return true;
      });
}

void forward_choice_tagger(const std::stop_token& stop, const Operator& op, zmq::Socket& label_in,
                           zmq::Socket& in, zmq::Socket& out) {
  const auto& entries = std::get<syntax::impl::Choice_tagger>(op.process->binding.impl).entries;
  const provenance::Step stamped_by(op.name, "choice_tagger");
  struct Current {
    std::string label;
    const std::vector<std::int64_t>* steps = nullptr;
    std::int64_t counter = 0;
  };
  std::mutex mu;
  std::condition_variable_any changed;
  // All guarded by mu.
  std::optional<Current> current;
  bool label_closed = false;
  bool eof_sent = false;
  bool inputs_shut = false;
  Outbox outbox(2);

  // Both require mu.
  auto send_eof = [&] {
    if (!eof_sent) {
      eof_sent = true;
      outbox.push(std::string());
    }
  };
  auto shut_inputs = [&] {
    if (!inputs_shut) {
      inputs_shut = true;
      zmq::request_socket_shutdown(label_in);
      zmq::request_socket_shutdown(in);
      changed.notify_all();
    }
  };
  auto fatal = [&](const std::string& name, runtime::log::Fields fields) {
    {
      std::scoped_lock lock(mu);
      shut_inputs();
    }
    morphism_fatal(name, std::move(fields));
  };

  auto label_reader = [&](const Reader& r) {
    std::string name = op.log_name + "/label";
    Stream_end end = recv_loop_traced(
        name, label_in, r.stop, [](std::string_view) {},
        [&](const provenance::Received&, json::Value v) {
          if (!v.is_string()) {
            fatal(name, {{"error", json::Value::string("choice_tagger: expected label string")},
                         {"value", truncate_json(v)}});
          }
          const std::string& label = v.as_string();
          auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.first == label; });
          if (entry == entries.end()) {
            fatal(name, {{"error", json::Value::string("choice_tagger: unknown label " + label)}});
          }
          std::scoped_lock lock(mu);
          current = Current{.label = label, .steps = &entry->second, .counter = 0};
          changed.notify_all();
        });
    std::scoped_lock lock(mu);
    label_closed = true;
    changed.notify_all();
    if (end == Stream_end::eof && !current) {
      send_eof();
      shut_inputs();
    }
  };

  auto payload_reader = [&](const Reader& r) {
    std::string name = op.log_name + "/payload";
    auto on_drain = [&](std::string_view id) {
      {
        std::scoped_lock lock(mu);
        if (!eof_sent) {
          outbox.push(payload::make_drain_marker(id));
        }
      }
      outbox.wait_for_room(r.stop);
    };
    // Queues the tagged payload under mu, then waits for room in the outbox
    // holding no lock.
    auto on_message = [&](const provenance::Received& trace, json::Value v) {
      json::Value checked = v;
      if (op.in_types.size() > 1) {
        if (auto err = type_error(*op.env, op.in_types[1], v, &checked)) {
          fatal(name,
                {{"error", json::Value::string(std::move(*err))}, {"value", truncate_json(v)}});
        }
      }
      std::unique_lock lock(mu);
      bool woken =
          changed.wait(lock, r.stop, [&] { return current || label_closed || inputs_shut; });
      if (!current) {
        if (woken && label_closed) {
          shut_inputs();
          lock.unlock();
          morphism_fatal(
              name, {{"error", json::Value::string("choice_tagger: payload arrived after label "
                                                   "stream closed")}});
        }
        // Stopped, or the inputs were shut down while it waited.
        return Next::stop;
      }
      const std::vector<std::int64_t>& steps = *current->steps;
      std::int64_t step = current->counter;
      if (!steps.empty()) {
        step = steps[static_cast<std::size_t>(current->counter) % steps.size()];
      }
      ++current->counter;
      json::Value tagged = json::Value::object({{"__label", json::Value::string(current->label)},
                                                {"__step", json::Value::integer(step)},
                                                {"payload", std::move(checked)}});
      bool used_up = !steps.empty() && static_cast<std::size_t>(current->counter) >= steps.size();
      if (used_up) {
        current.reset();
      }
      outbox.push(payload::encode_stamped_payload(stamped_by, trace, json::to_string(tagged)));
      if (used_up && label_closed) {
        send_eof();
        shut_inputs();
      }
      lock.unlock();
      outbox.wait_for_room(r.stop);
      return Next::read;
    };
    Stream_end end = recv_loop_until(name, in, r.stop, on_drain, on_message);
    std::scoped_lock lock(mu);
    shut_inputs();
    if (end == Stream_end::eof) {
      send_eof();
    }
  };

  run_readers(stop, 2, outbox, out, op.name, [&](const Reader& r) {
    if (r.index == 0) {
      label_reader(r);
    } else {
      payload_reader(r);
    }
  });
}

}  // namespace fabric::inline_
