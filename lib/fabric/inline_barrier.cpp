// The operators that hold state across inputs: barrier (one value slot and
// one marker slot per input) and choice_tagger (payloads tagged with the
// label chosen by a second stream).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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

// Thrown inside a reader's message handler to end that reader quietly.
struct Reader_stopped {};

// Runs one reader's receive loop; a Reader_stopped from a handler ends it as
// cancelled.
Stream_end read_until_end(
    const std::string& name, zmq::Socket& sock, const std::stop_token& stop,
    const std::function<void(std::string_view)>& on_drain,
    const std::function<void(const provenance::Received&, json::Value)>& on_message) {
  try {
    return recv_loop_traced(name, sock, stop, on_drain, on_message);
  } catch (const Reader_stopped&) {
    return Stream_end::cancelled;
  }
}

std::string traced_payload(const Trace& trace, const json::Value& v) {
  return payload::encode_traced_payload(trace, json::to_string(v));
}

}  // namespace

void forward_barrier(const std::stop_token& stop, const Operator& op,
                     const std::vector<zmq::Socket*>& inputs, zmq::Socket& out) {
  struct Slot {
    json::Value value;
    Trace trace;
  };
  const std::size_t n = inputs.size();
  std::mutex mu;
  std::condition_variable_any slot_emptied;
  // All guarded by mu.
  std::vector<std::optional<Slot>> slots(n);
  std::vector<std::optional<std::string>> markers(n);
  bool eof_pending = false;
  bool eof_sent = false;
  bool inputs_shut = false;
  Outbox outbox(n);

  // Queues EOF; requires mu.
  auto send_eof = [&] {
    eof_sent = true;
    outbox.push(std::string());
    for (auto& m : markers) {
      m.reset();
    }
    slot_emptied.notify_all();
  };

  auto on_send_failure = [&](const zmq::Transport_error& e, std::string_view) {
    runtime::log::debug(op.log_name, {{"event", json::Value::string("output_closed")},
                                      {"detail", json::Value::string(e.what())}});
    std::scoped_lock lock(mu);
    if (!inputs_shut) {
      inputs_shut = true;
      for (zmq::Socket* s : inputs) {
        zmq::request_socket_shutdown(*s);
      }
      slot_emptied.notify_all();
    }
    return true;
  };

  run_readers(
      stop, n, outbox, out, op.name,
      [&](const Reader& r) {
        const std::size_t i = r.index;
        std::string name = op.log_name + "/" + std::to_string(i);
        auto on_drain = [&](std::string_view id) {
          std::scoped_lock lock(mu);
          if (eof_sent) {
            return;
          }
          markers[i] = std::string(id);
          bool collective = std::all_of(markers.begin(), markers.end(),
                                        [](const auto& m) { return m.has_value(); });
          runtime::log::debug(op.log_name, {{"event", json::Value::string("drain_hold")},
                                            {"arm", json::Value::integer(static_cast<int>(i))},
                                            {"collective", json::Value::boolean(collective)}});
          if (collective) {
            runtime::log::debug(op.log_name, {{"event", json::Value::string("drain_release")}});
            for (auto& m : markers) {
              outbox.push(payload::make_drain_marker(*m));
              m.reset();
            }
          }
        };
        auto on_message = [&](const provenance::Received& trace, json::Value v) {
          json::Value checked = check_input(op, name, i, v);
          std::unique_lock lock(mu);
          bool waited =
              slot_emptied.wait(lock, r.stop, [&] { return !slots[i] || eof_sent || inputs_shut; });
          if (!waited || eof_sent || inputs_shut) {
            throw Reader_stopped{};
          }
          slots[i] = Slot{std::move(checked), trace.trace()};
          if (!std::all_of(slots.begin(), slots.end(),
                           [](const auto& s) { return s.has_value(); })) {
            return;
          }
          std::vector<json::Value> items;
          std::vector<Trace> traces;
          for (auto& s : slots) {
            items.push_back(std::move(s->value));
            traces.push_back(std::move(s->trace));
            s.reset();
          }
          outbox.push(traced_payload(provenance::join(op.name, std::move(traces)),
                                     json::Value::array(std::move(items))));
          if (eof_pending) {
            send_eof();
          }
          slot_emptied.notify_all();
        };
        Stream_end end = read_until_end(name, *inputs[i], r.stop, on_drain, on_message);
        if (end != Stream_end::eof) {
          return;
        }
        std::scoped_lock lock(mu);
        if (eof_sent) {
          return;
        }
        if (!slots[i]) {
          runtime::log::debug(op.log_name, {{"event", json::Value::string("eof_propagate")}});
          send_eof();
        } else {
          eof_pending = true;
        }
      },
      on_send_failure);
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
    Stream_end end = read_until_end(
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
      std::scoped_lock lock(mu);
      if (!eof_sent) {
        outbox.push(payload::make_drain_marker(id));
      }
    };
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
        throw Reader_stopped{};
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
    };
    Stream_end end = read_until_end(name, in, r.stop, on_drain, on_message);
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
