// A small dataflow simulator of morphism terms, for tests: every box becomes a
// node between FIFO channels, values are abstract (payloads named by the
// test, envelopes, pairs, labels), and nodes fire one message at a time in a
// fixed round-robin order until nothing can move. Values written to the
// image's output channels are logged with a global sequence number, so tests
// can check both what comes out and in which order. Header-only, for tests.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/language/session_core/linear_endpoints.h"

namespace session_core::testing {

// Abstract value flowing through the simulator. Which fields matter depends on kind, and the
// filters and maps read them by position in parts.
struct Sim_value {
  enum class Kind { payload, envelope, pair, text };
  Kind kind = Kind::payload;
  // payload: its type and a name chosen by the test ("" for a unit token)
  Primitive_type type{};
  std::string name{};
  // envelope
  std::optional<std::string> label{};
  std::size_t step = 0;
  // envelope: the payload (one element); pair: two parts
  std::vector<Sim_value> parts{};

  // Any unit-typed payload counts as null, whatever its name.
  bool is_null() const { return kind == Kind::payload && type.kind == Primitive_kind::unit; }
};

inline Sim_value sim_payload(Primitive_type t, std::string name) {
  return Sim_value{.kind = Sim_value::Kind::payload, .type = std::move(t), .name = std::move(name)};
}
inline Sim_value sim_unit() { return sim_payload(unit_type(), ""); }
// The envelope's payload is stored as its single part, which projections read as parts.at(0).
inline Sim_value sim_envelope(std::optional<std::string> label, std::size_t step, Sim_value p) {
  return Sim_value{.kind = Sim_value::Kind::envelope,
                   .label = std::move(label),
                   .step = step,
                   .parts = {std::move(p)}};
}

// One write to an image output. output indexes the outer boundary's outputs, and seq is the
// event's position in the global log.
struct Sim_event {
  std::size_t output = 0;  // index into the image's outputs
  Sim_value value{};
  std::size_t seq = 0;
};

// Construct from an image, feed values into outer inputs, call run, then inspect events and
// pending. Feeding more and running again continues from the current channel contents.
class Term_sim {
 public:
  // Builds the network of a plain image.
  explicit Term_sim(const Morphism_image& image) {
    // Outer inputs and outputs take the first channel indices, so input i is channel inputs_[i].
    auto ins = fresh_channels(image.boundary.inputs.size());
    auto outs = fresh_channels(image.boundary.outputs.size());
    inputs_ = ins;
    outputs_ = outs;
    build(image.term, ins, outs);
  }

  // Builds the network of a closure image: its feedback wire becomes one
  // channel, seeded with a unit token when the image says so.
  explicit Term_sim(const Unit_feedback_closure_image& image) {
    // The feedback channel is appended as the last input and the last output of the open term, so
    // the open term must have one more of each than the outer boundary; build's arity check
    // enforces this.
    auto outer = closure_outer_boundary(image);
    auto ins = fresh_channels(outer.inputs.size());
    auto outs = fresh_channels(outer.outputs.size());
    inputs_ = ins;
    outputs_ = outs;
    std::size_t fbk = fresh_channels(1)[0];
    if (image.seeded) {
      channels_[fbk].push_back(sim_unit());
    }
    ins.push_back(fbk);
    outs.push_back(fbk);
    build(image.open.term, ins, outs);
  }

  void feed(std::size_t input, Sim_value v) {
    // at throws on an input index past the outer boundary.
    channels_[inputs_.at(input)].push_back(std::move(v));
  }

  // Runs until no node can fire.
  void run() {
    // Sweeps every node in build order and repeats while any node fired during the sweep, so it
    // stops only at a state where no node can fire.
    bool moved = true;
    while (moved) {
      moved = false;
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        // fire is called before the || so that every node gets its turn in each sweep even after
        // another one has moved.
        moved = fire(nodes_[i]) || moved;
      }
    }
  }

  // Everything written to the outputs, in order.
  const std::vector<Sim_event>& events() const { return events_; }

  std::vector<Sim_value> output_values(std::size_t output) const {
    std::vector<Sim_value> out;
    for (const auto& e : events_) {
      if (e.output == output) {
        out.push_back(e.value);
      }
    }
    return out;
  }

  // Values left unconsumed on internal channels (the feedback included).
  std::size_t pending() const {
    std::size_t n = 0;
    for (std::size_t c = 0; c < channels_.size(); ++c) {
      if (!is_output(c)) {
        n += channels_[c].size();
      }
    }
    return n;
  }

 private:
  // A leaf box wired to channel indices. turn remembers which merge input to try first.
  struct Node {
    Term_ptr box;
    std::vector<std::size_t> ins;
    std::vector<std::size_t> outs;
    std::size_t turn = 0;
  };

  // Channel indices are positions in channels_, and new channels start empty.
  std::vector<std::size_t> fresh_channels(std::size_t n) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(channels_.size());
      channels_.emplace_back();
    }
    return out;
  }

  bool is_output(std::size_t c) const {
    for (std::size_t o : outputs_) {
      if (o == c) {
        return true;
      }
    }
    return false;
  }

  // Flattens a term into leaf nodes. Each part's signature must match the channels handed to it,
  // or the build throws. Both compose forms get fresh middle channels sized by the first part's
  // outputs. A tensor splits the channel lists at the left part's input and output counts.
  void build(const Term_ptr& t, const std::vector<std::size_t>& ins,
             const std::vector<std::size_t>& outs) {
    auto sig = term_signature(t);
    if (!sig || sig->inputs.size() != ins.size() || sig->outputs.size() != outs.size()) {
      throw std::logic_error("term_sim: ill-typed term or arity mismatch");
    }
    if (const auto* c = std::get_if<term::Compose>(&t->v)) {
      auto mid = fresh_channels(term_signature(c->first)->outputs.size());
      build(c->first, ins, mid);
      build(c->second, mid, outs);
    } else if (const auto* bc = std::get_if<term::Boundary_compose>(&t->v)) {
      auto mid = fresh_channels(term_signature(bc->first)->outputs.size());
      build(bc->first, ins, mid);
      build(bc->second, mid, outs);
    } else if (const auto* tn = std::get_if<term::Tensor>(&t->v)) {
      auto l = *term_signature(tn->left);
      auto n_in = static_cast<std::ptrdiff_t>(l.inputs.size());
      auto n_out = static_cast<std::ptrdiff_t>(l.outputs.size());
      build(tn->left, {ins.begin(), ins.begin() + n_in}, {outs.begin(), outs.begin() + n_out});
      build(tn->right, {ins.begin() + n_in, ins.end()}, {outs.begin() + n_out, outs.end()});
    } else {
      if (std::holds_alternative<term::Seed_unit>(t->v)) {
        // A seed places its unit token on its output while the network is built; the node itself
        // never fires.
        channels_[outs[0]].push_back(sim_unit());
      }
      nodes_.push_back(Node{.box = t, .ins = ins, .outs = outs});
    }
  }

  // Logs an event for each outer output bound to channel c, then enqueues the value, so outputs
  // keep their values and also appear in the log.
  void push(std::size_t c, Sim_value v) {
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (outputs_[i] == c) {
        events_.push_back(Sim_event{.output = i, .value = v, .seq = events_.size()});
      }
    }
    channels_[c].push_back(std::move(v));
  }

  bool has(std::size_t c) const { return !channels_[c].empty(); }

  // Callers check has first, since front on an empty deque is undefined.
  Sim_value pop(std::size_t c) {
    Sim_value v = channels_[c].front();
    channels_[c].pop_front();
    return v;
  }

  // Step_filter needs a matching envelope step and can reject unit payloads. Label_filter compares
  // labels. Entry_filter needs the step and, when sendless, a unit payload. Any other spec passes
  // payloads whose type equals its entry.
  static bool filter_passes(const Filter_spec& spec, const Sim_value& v) {
    return std::visit(
        [&](const auto& s) -> bool {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Step_filter>) {
            return v.step == s.step && !(s.exclude_null_payload && v.parts.at(0).is_null());
          } else if constexpr (std::is_same_v<S, Label_filter>) {
            return v.label == s.label;
          } else if constexpr (std::is_same_v<S, Entry_filter>) {
            return v.step == s.step && (!s.sendless || v.parts.at(0).is_null());
          } else {
            return v.kind == Sim_value::Kind::payload && v.type == s.entry;
          }
        },
        spec);
  }

  // Payload_projection unwraps an envelope's payload, widening passes the value unchanged, and
  // Unit_token replaces it with a unit. Envelope_wrap wraps it unlabelled at the given step.
  // Case_to_route builds a labelled envelope at step 0 with a unit payload when no step is set.
  // Any other spec yields a text value holding the label, or "" without one.
  static Sim_value mapped(const Map_spec& spec, const Sim_value& v) {
    return std::visit(
        [&](const auto& s) -> Sim_value {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Payload_projection>) {
            return v.parts.at(0);
          } else if constexpr (std::is_same_v<S, Send_aggregate_widening>) {
            return v;
          } else if constexpr (std::is_same_v<S, Unit_token>) {
            return sim_unit();
          } else if constexpr (std::is_same_v<S, Envelope_wrap>) {
            return sim_envelope(std::nullopt, s.step, v);
          } else if constexpr (std::is_same_v<S, Case_to_route>) {
            return sim_envelope(s.label, s.step.value_or(0), s.step ? v : sim_unit());
          } else {
            return Sim_value{.kind = Sim_value::Kind::text, .name = v.label.value_or("")};
          }
        },
        spec);
  }

  // Returns whether the node moved anything. Wiring boxes move each output independently: output j
  // takes from input j, from 1 - j for a swap, or from order[j] for a permutation.
  bool fire(Node& n) {
    const auto& v = n.box->v;
    if (std::holds_alternative<term::Id>(v) || std::holds_alternative<term::Swap>(v) ||
        std::holds_alternative<term::Permutation>(v)) {
      bool moved = false;
      for (std::size_t j = 0; j < n.outs.size(); ++j) {
        std::size_t from = j;
        if (std::holds_alternative<term::Swap>(v)) {
          from = 1 - j;
        } else if (const auto* p = std::get_if<term::Permutation>(&v)) {
          from = p->order[j];
        }
        if (has(n.ins[from])) {
          push(n.outs[j], pop(n.ins[from]));
          moved = true;
        }
      }
      return moved;
    }
    // These boxes have no inputs to consume.
    if (std::holds_alternative<term::Empty>(v) || std::holds_alternative<term::Seed_unit>(v)) {
      return false;
    }
    if (std::holds_alternative<term::Merge>(v) || std::holds_alternative<term::Feedback_merge>(v)) {
      for (std::size_t k = 0; k < 2; ++k) {
        // The two sides alternate: turn becomes side + 1, so after side 0 fires side 1 is tried
        // first on the next call. A turn of 2 wraps to side 0 through the modulo.
        std::size_t side = (n.turn + k) % 2;
        if (has(n.ins[side])) {
          n.turn = side + 1;
          push(n.outs[0], pop(n.ins[side]));
          return true;
        }
      }
      return false;
    }
    if (std::holds_alternative<term::Barrier>(v)) {
      // A barrier waits until both inputs hold a value, then emits them as one pair with the left
      // input's value first.
      if (!has(n.ins[0]) || !has(n.ins[1])) {
        return false;
      }
      Sim_value pair{.kind = Sim_value::Kind::pair};
      pair.parts.push_back(pop(n.ins[0]));
      pair.parts.push_back(pop(n.ins[1]));
      push(n.outs[0], std::move(pair));
      return true;
    }
    // Each remaining box consumes one value from input 0 per firing.
    if (!has(n.ins[0])) {
      return false;
    }
    Sim_value x = pop(n.ins[0]);
    if (std::holds_alternative<term::Copy>(v)) {
      push(n.outs[0], x);
      push(n.outs[1], x);
    } else if (std::holds_alternative<term::Discard>(v)) {
    } else if (std::holds_alternative<term::Left_projection>(v)) {
      push(n.outs[0], x.parts.at(0));
    } else if (std::holds_alternative<term::Right_projection>(v)) {
      push(n.outs[0], x.parts.at(1));
    } else if (const auto* f = std::get_if<term::Filter>(&v)) {
      // A value that fails the filter is consumed and dropped, and the firing still counts as a
      // move.
      if (filter_passes(f->spec, x)) {
        push(n.outs[0], x);
      }
    } else if (const auto* m = std::get_if<term::Map>(&v)) {
      push(n.outs[0], mapped(m->spec, x));
    } else {
      // Any other box kind stops the simulation with an error.
      throw std::logic_error("term_sim: unexpected box");
    }
    return true;
  }

  // One FIFO queue per channel index; the outer inputs and outputs come first, then internal wires
  // in build order.
  std::vector<std::deque<Sim_value>> channels_;
  std::vector<Node> nodes_;
  std::vector<std::size_t> inputs_;
  std::vector<std::size_t> outputs_;
  std::vector<Sim_event> events_;
};

}  // namespace session_core::testing
