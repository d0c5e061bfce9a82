// The reader/sender plumbing of operators with several inputs, and the three
// merges: merge_all, merge_any and the feedback merge with its drain probes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fabric/inline.h"
#include "lib/fabric/inline_internal.h"
#include "lib/fabric/payload.h"
#include "lib/language/validation.h"

namespace fabric::inline_ {
namespace {

namespace json = language::json;
namespace zmq = transport::transport_zmq;

std::string reader_name(const Operator& op, std::size_t i) {
  return op.log_name + "/" + std::to_string(i);
}

// Forwards a drain marker; a probe that cannot travel on only delays the end
// of its loop.
void forward_marker(const Operator& op, zmq::Socket& out, std::string_view id,
                    const std::stop_token& stop) {
  try {
    payload::send_drain_marker(out, op.name, id, stop);
  } catch (const zmq::Transport_error&) {
  }
}

// Sends a value read from input i, type-checked and stamped "merge".
auto merged_value_sender(const Operator& op, const provenance::Step& stamped_by,
                         const std::array<std::string, 2>& names, zmq::Socket& out,
                         const std::stop_token& stop) {
  const std::array<bool, 2> any_json = {takes_any_json(op, 0), takes_any_json(op, 1)};
  return [&op, &stamped_by, &names, &out, &stop, any_json](
             std::size_t i, const provenance::Received& trace, std::string_view data) {
    if (any_json[i]) {
      // Nothing to check: the value is only rewritten in compact form.
      payload::send_stamped(out, op.name, stamped_by, trace, rewritten_or_fatal(names[i], data),
                            stop);
      return;
    }
    json::Value checked = check_input(op, names[i], i, parse_or_fatal(names[i], data));
    send_json_stamped(out, op.name, stamped_by, trace, checked, stop);
  };
}

// The longest trace an operator that joins streams sends on. Where a loop's
// two paths meet again in a barrier (a session's round gate, whose token
// comes back every round), the trace would double each lap.
constexpr std::size_t max_sent_trace_bytes = 4096;

void log_event(const std::string& log_name, const char* event) {
  runtime::log::debug(log_name, {{"event", json::Value::string(event)}});
}

// What a session's join knows about the rounds it serves, read from the
// "session_rounds" annotation of its binding: per branch (one in a linear
// protocol), its label, its send steps in step order, and for each send
// step followed by receive steps the last of them (the reply that closes
// that exchange).
struct Session_branch {
  std::optional<std::string> label;
  std::vector<std::int64_t> sends;
  std::vector<std::pair<std::int64_t, std::int64_t>> replies;
  // The branch's last receive step, when it has one: a round is still open
  // until it has arrived.
  std::optional<std::int64_t> last;
};

std::optional<std::vector<Session_branch>> session_rounds(const Operator& op) {
  if (op.process == nullptr) {
    return std::nullopt;
  }
  for (const auto& [name, value] : op.process->binding.annotations) {
    if (name != "session_rounds") {
      continue;
    }
    json::Value v = language::validation::config_to_json(*value);
    if (!v.is_array()) {
      return std::nullopt;
    }
    std::vector<Session_branch> out;
    auto ints = [](const json::Value* list, std::vector<std::int64_t>& into) {
      if (list != nullptr && list->is_array()) {
        for (const auto& x : list->items()) {
          if (auto i = x.exact_int()) {
            into.push_back(*i);
          }
        }
      }
    };
    for (const auto& entry : v.items()) {
      Session_branch b;
      if (const json::Value* l = entry.find("label"); l != nullptr && l->is_string()) {
        b.label = l->as_string();
      }
      ints(entry.find("sends"), b.sends);
      if (const json::Value* l = entry.find("last"); l != nullptr) {
        b.last = l->exact_int();
      }
      if (const json::Value* r = entry.find("replies"); r != nullptr && r->is_array()) {
        for (const auto& pair : r->items()) {
          std::vector<std::int64_t> xy;
          ints(&pair, xy);
          if (xy.size() == 2) {
            b.replies.emplace_back(xy[0], xy[1]);
          }
        }
      }
      out.push_back(std::move(b));
    }
    return out;
  }
  return std::nullopt;
}

// Counts the envelopes a session's join passes: sends from its second
// input, the peer's replies from its first, by branch label and step.
class Round_counts {
 public:
  explicit Round_counts(std::vector<Session_branch> branches) : branches_(std::move(branches)) {}

  void count(std::size_t input, const json::Value& envelope) {
    const json::Value* step = envelope.find("__step");
    if (step == nullptr || !step->exact_int()) {
      return;
    }
    std::string label;
    if (const json::Value* l = envelope.find("__label"); l != nullptr && l->is_string()) {
      label = l->as_string();
    }
    ++(input == 0 ? replied_ : sent_)[{label, *step->exact_int()}];
  }

  // The rounds that have sent their first envelope and not yet received
  // their last message, over every branch.
  std::int64_t open_rounds() const {
    std::int64_t open = 0;
    for (const auto& b : branches_) {
      if (b.sends.empty() || !b.last) {
        continue;
      }
      std::string label = b.label.value_or("");
      open += std::max<std::int64_t>(0, sent(label, b.sends.front()) - got(label, *b.last));
    }
    return open;
  }

  // Whether every round that can still complete has received its replies.
  // Rounds run one after another, so with M the fewest envelopes of any send
  // step, M rounds can complete, and one more can get as far as its sends
  // reach: an exchange waits for M replies, or M + 1 when every send step up
  // to and including its own has an envelope for that further round.
  bool settled() const {
    for (const auto& b : branches_) {
      if (b.sends.empty()) {
        continue;
      }
      std::string label = b.label.value_or("");
      std::int64_t m = -1;
      for (auto s : b.sends) {
        std::int64_t n = sent(label, s);
        m = m < 0 ? n : std::min(m, n);
      }
      for (const auto& [send, reply] : b.replies) {
        bool one_more = true;
        for (auto s : b.sends) {
          if (s <= send && sent(label, s) <= m) {
            one_more = false;
          }
        }
        if (got(label, reply) < m + (one_more ? 1 : 0)) {
          return false;
        }
      }
    }
    return true;
  }

 private:
  using Key = std::pair<std::string, std::int64_t>;
  std::int64_t sent(const std::string& label, std::int64_t step) const {
    auto it = sent_.find({label, step});
    return it == sent_.end() ? 0 : it->second;
  }
  std::int64_t got(const std::string& label, std::int64_t step) const {
    auto it = replied_.find({label, step});
    return it == replied_.end() ? 0 : it->second;
  }

  std::vector<Session_branch> branches_;
  std::map<Key, std::int64_t> sent_;
  std::map<Key, std::int64_t> replied_;
};

// How many rounds a session's join lets this side start ahead of the peer's
// answers. The envelopes of rounds that wait for their turn queue up on the
// way to the network's cells, and on that same way travel the peer's
// answers, which the rounds wait for: let the queue fill up to the sockets'
// limits and an answer could never get through.
constexpr std::int64_t session_window = 64;

// merge_any as a session's join: the first input carries the peer's tagged
// replies, the second this side's envelopes. The end of the replies ends the
// output at once, as in any merge_any. The end of the envelopes does not cut
// the replies off while a round that can still complete waits for one: the
// output ends once those replies have passed (or the replies end). With
// session_window rounds open, the join takes no more envelopes until an
// answer closes one, which holds this side back instead of the answers.
void forward_session_join(const std::stop_token& stop, const Operator& op, zmq::Socket& in0,
                          zmq::Socket& in1, zmq::Socket& out, std::vector<Session_branch> branches) {
  const std::array<zmq::Socket*, 2> ins = {&in0, &in1};
  const std::array<std::string, 2> names = {reader_name(op, 0), reader_name(op, 1)};
  const provenance::Step stamped_by(op.name, "merge");
  Round_counts counts(std::move(branches));
  bool sends_ended = false;
  bool cut = false;
  std::stop_source done;
  std::stop_callback forward_stop(stop, [&] { done.request_stop(); });
  auto cut_off = [&] {
    if (!cut) {
      cut = true;
      send_eof_quietly(out, op.name, stop);
      done.request_stop();
    }
  };
  auto forward = [&](std::size_t i, const provenance::Received& trace, std::string_view data) {
    json::Value checked = check_input(op, names[i], i, parse_or_fatal(names[i], data));
    counts.count(i, checked);
    send_json_stamped(out, op.name, stamped_by, trace, checked, stop);
    if (sends_ended && counts.settled()) {
      cut_off();
    }
  };
  // Takes the peer's messages alone until a round closes (or the output is
  // cut off, or the run stops).
  auto wait_for_answers = [&] {
    zmq::Frame msg;
    while (!cut && !done.get_token().stop_requested() &&
           counts.open_rounds() >= session_window) {
      try {
        zmq::recv_frame(in0, msg, done.get_token());
      } catch (const zmq::Transport_error&) {
        done.request_stop();
        return;
      }
      if (payload::is_eof(msg.payload())) {
        runtime::log::debug(names[0], {{"event", json::Value::string("eof")}});
        cut_off();
        return;
      }
      if (payload::is_drain_marker(msg.payload())) {
        forward_marker(op, out, payload::drain_marker_id(msg.payload()), stop);
        continue;
      }
      payload::Decoded_received decoded = payload::decode_received(msg.payload());
      forward(0, decoded.trace, decoded.data);
    }
  };
  read_inputs(
      done.get_token(), ins, names,
      [&](std::size_t, std::string_view id) {
        if (!cut) {
          forward_marker(op, out, id, stop);
        }
      },
      [&](std::size_t i, const provenance::Received& trace, std::string_view data) {
        if (cut) {
          return;
        }
        forward(i, trace, data);
        if (i == 1) {
          wait_for_answers();
        }
      },
      [&](std::size_t i, Stream_end end) {
        if (end != Stream_end::eof) {
          return false;
        }
        if (i == 0 || counts.settled()) {
          cut_off();
          return false;
        }
        sends_ended = true;
        return true;
      });
}

}  // namespace

void Outbox::push(std::string payload) {
  {
    std::scoped_lock lock(mu_);
    if (closed_) {
      return;
    }
    queue_.push_back(std::move(payload));
  }
  not_empty_.notify_one();
}

bool Outbox::wait_for_room(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  return not_full_.wait(lock, stop, [&] { return closed_ || queue_.size() < capacity_; }) &&
         !closed_;
}

void Outbox::reader_done() {
  {
    std::scoped_lock lock(mu_);
    --readers_;
  }
  not_empty_.notify_all();
}

std::optional<std::string> Outbox::pop(const std::stop_token& stop) {
  std::string out;
  {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [&] { return !queue_.empty() || readers_ == 0; })) {
      return std::nullopt;
    }
    if (queue_.empty()) {
      return std::nullopt;
    }
    out = std::move(queue_.front());
    queue_.pop_front();
  }
  // Several readers may be waiting for room; the one that gets it first may
  // leave room for the next.
  not_full_.notify_all();
  return out;
}

void Outbox::close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  not_full_.notify_all();
}

void run_readers(const std::stop_token& stop, std::size_t readers, Outbox& outbox, zmq::Socket& out,
                 std::string_view topic, const std::function<void(const Reader&)>& body,
                 const Send_failure_handler& on_failure) {
  std::stop_source readers_stop;
  std::stop_callback forward_stop(stop, [&] { readers_stop.request_stop(); });
  std::mutex mu;
  std::exception_ptr failure;  // guarded by mu
  std::exception_ptr send_failure;
  {
    std::vector<std::jthread> threads;
    // Destroyed before threads: however this block is left, the readers are
    // told to stop, and freed from a full outbox, before they are joined.
    struct Stop_on_exit {
      std::stop_source& s;
      Outbox& outbox;
      ~Stop_on_exit() {
        s.request_stop();
        outbox.close();
      }
    } stop_on_exit{readers_stop, outbox};
    threads.reserve(readers);
    for (std::size_t i = 0; i < readers; ++i) {
      threads.emplace_back([&, i] {
        try {
          body(Reader{.index = i, .stop = readers_stop.get_token()});
        } catch (...) {
          {
            std::scoped_lock lock(mu);
            if (!failure) {
              failure = std::current_exception();
            }
          }
          readers_stop.request_stop();
        }
        outbox.reader_done();
      });
    }
    std::string scratch;
    while (std::optional<std::string> p = outbox.pop(stop)) {
      try {
        zmq::send(out, topic, payload::with_bounded_trace(*p, max_sent_trace_bytes, scratch), stop);
      } catch (const zmq::Transport_error& e) {
        // Nothing more will leave: free the readers waiting for room.
        outbox.close();
        bool keep = on_failure ? on_failure(e, *p)
                               : payload::kind_of(*p) == payload::Payload_kind::eof ||
                                     payload::kind_of(*p) == payload::Payload_kind::drain_marker;
        if (!keep) {
          send_failure = std::current_exception();
          readers_stop.request_stop();
          break;
        }
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (send_failure) {
    std::rethrow_exception(send_failure);
  }
}

void forward_merge_all(const std::stop_token& stop, const Operator& op, zmq::Socket& in0,
                       zmq::Socket& in1, zmq::Socket& out) {
  const std::array<zmq::Socket*, 2> ins = {&in0, &in1};
  const std::array<std::string, 2> names = {reader_name(op, 0), reader_name(op, 1)};
  const provenance::Step stamped_by(op.name, "merge");
  int eofs = 0;
  read_inputs(
      stop, ins, names,
      [&](std::size_t, std::string_view id) { forward_marker(op, out, id, stop); },
      merged_value_sender(op, stamped_by, names, out, stop),
      [&](std::size_t, Stream_end end) {
        if (end == Stream_end::eof && ++eofs == 2) {
          send_eof_quietly(out, op.name, stop);
        }
        return true;
      });
}

void forward_merge_any(const std::stop_token& stop, const Operator& op, zmq::Socket& in0,
                       zmq::Socket& in1, zmq::Socket& out) {
  if (auto rounds = session_rounds(op)) {
    forward_session_join(stop, op, in0, in1, out, std::move(*rounds));
    return;
  }
  const std::array<zmq::Socket*, 2> ins = {&in0, &in1};
  const std::array<std::string, 2> names = {reader_name(op, 0), reader_name(op, 1)};
  const provenance::Step stamped_by(op.name, "merge");
  read_inputs(
      stop, ins, names,
      [&](std::size_t, std::string_view id) { forward_marker(op, out, id, stop); },
      merged_value_sender(op, stamped_by, names, out, stop),
      // The first input to end, however it ends, ends the other; ending with
      // EOF cuts the output off with EOF.
      [&](std::size_t, Stream_end end) {
        if (end == Stream_end::eof) {
          send_eof_quietly(out, op.name, stop);
        }
        return false;
      });
}

void forward_merge(const std::stop_token& stop, const Operator& op, zmq::Socket& in0,
                   zmq::Socket& in1, zmq::Socket& out) {
  std::array<zmq::Socket*, 2> ins = {&in0, &in1};
  const provenance::Step stamped_by(op.name, "merge");
  std::mutex mu;
  // All guarded by mu.
  std::uint64_t count = 0;
  bool draining = false;
  bool seen_since_probe = false;
  bool eof_sent = false;
  int ended = 0;
  int eofs = 0;
  // Only the entry's reader waits for room in the outbox. The loop-back's
  // reader never does: what the merge sends comes back on in1, so waiting
  // there for the sender would be the loop waiting on itself. Every cycle of
  // the pipeline runs through some feedback merge's in1, whose reader waits
  // on nothing but mu, held only for work that never blocks; so no cycle of
  // waits can form. The entry is not on the loop: holding it back only slows
  // the producer outside, while the queue keeps draining as the loop takes
  // the output. What circulates is thus bounded by the capacity and the
  // loop's socket buffers instead of growing with the whole external input.
  Outbox outbox(ins.size());
  // Queues EOF once; requires mu.
  auto send_eof = [&] {
    if (!eof_sent) {
      eof_sent = true;
      outbox.push(std::string());
    }
  };
  run_readers(stop, ins.size(), outbox, out, op.name, [&](const Reader& r) {
    std::string name = reader_name(op, r.index);
    auto on_drain = [&](std::string_view id) {
      if (r.index == 0) {
        outbox.push(payload::make_drain_marker(id));
        outbox.wait_for_room(r.stop);
        return;
      }
      std::scoped_lock lock(mu);
      if (id != op.name || !draining || eof_sent) {
        return;
      }
      if (seen_since_probe) {
        seen_since_probe = false;
        log_event(op.log_name, "drain_reprobe");
        outbox.push(payload::make_drain_marker(op.name));
      } else {
        log_event(op.log_name, "drain_quiescent");
        send_eof();
      }
    };
    auto on_message = [&](const provenance::Received& trace, json::Value v) {
      json::Value checked = check_input(op, name, r.index, v);
      std::string p = payload::encode_stamped_payload(stamped_by, trace, json::to_string(checked));
      {
        std::scoped_lock lock(mu);
        ++count;
        if (draining) {
          seen_since_probe = true;
        }
        outbox.push(std::move(p));
      }
      if (r.index == 0) {
        // Ends early on stop, which the receive loop notices next, or once
        // the outbox is closed, which then drops whatever comes.
        outbox.wait_for_room(r.stop);
      }
    };
    Stream_end end = recv_loop_traced(name, *ins[r.index], r.stop, on_drain, on_message);
    std::scoped_lock lock(mu);
    if (end == Stream_end::eof) {
      ++eofs;
      if (r.index == 0 && !eof_sent) {
        if (count == 0) {
          log_event(op.log_name, "zero_flow_eof");
          send_eof();
        } else {
          draining = true;
          seen_since_probe = false;
          log_event(op.log_name, "drain_start");
          outbox.push(payload::make_drain_marker(op.name));
        }
      }
    }
    if (++ended == 2 && draining && eofs == 2) {
      send_eof();
    }
  });
}

}  // namespace fabric::inline_
