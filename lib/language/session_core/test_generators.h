// Generators of protocols, rounds and flat choices for property tests of the
// protocol core and of what is built on it. Header-only, for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/language/session_core/linear_endpoints.h"

namespace session_core::testing {

// A small payload alphabet: unit, string, int and a record.
inline std::vector<Primitive_type> payload_alphabet() {
  return {unit_type(), string_type(), int_type(),
          record_type({Primitive_field{.name = "a", .type = int_type(), .optional = false},
                       Primitive_field{.name = "b", .type = string_type(), .optional = true}})};
}

// Every protocol of at most max_steps steps over the alphabet, in a fixed
// order (shorter first).
inline std::vector<Protocol> all_protocols(std::size_t max_steps) {
  auto alphabet = payload_alphabet();
  std::vector<Protocol> out{empty_protocol()};
  std::vector<Protocol> layer{empty_protocol()};
  for (std::size_t n = 1; n <= max_steps; ++n) {
    std::vector<Protocol> next;
    for (const auto& p : layer) {
      for (Direction d : {Direction::send, Direction::recv}) {
        for (const auto& t : alphabet) {
          Protocol q = p;
          q.actions.push_back(Action{.direction = d, .payload = t});
          next.push_back(q);
        }
      }
    }
    out.insert(out.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  return out;
}

// Every round of at most max_steps steps, both modes.
inline std::vector<Linear_round> all_rounds(std::size_t max_steps) {
  std::vector<Linear_round> out;
  for (const auto& p : all_protocols(max_steps)) {
    out.push_back(terminating_linear_round(p));
    out.push_back(looping_linear_round(p));
  }
  return out;
}

// Deterministic pseudo-random numbers (a linear congruential generator), so
// sampled cases are the same on every run.
struct Lcg {
  std::uint64_t state = 0x2545f4914f6cdd1dULL;
  std::size_t next(std::size_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % bound);
  }
};

// Flat choices of one to three branches labelled "a", "b", "c": every choice
// of one or two branches over rounds of at most one step, then `samples`
// sampled choices of one to three branches over rounds of at most two steps.
// Kinds alternate between select and offer. The same list on every run.
inline std::vector<Flat_choice> generated_choices(std::size_t samples) {
  std::vector<Flat_choice> out;
  auto small = all_rounds(1);
  const std::vector<std::string> labels{"a", "b", "c"};
  std::size_t toggle = 0;
  auto kind = [&] { return toggle++ % 2 == 0 ? Choice_kind::select : Choice_kind::offer; };
  for (const auto& r : small) {
    out.push_back(Flat_choice{.kind = kind(), .branches = {{labels[0], r}}});
    for (const auto& q : small) {
      out.push_back(Flat_choice{.kind = kind(), .branches = {{labels[0], r}, {labels[1], q}}});
    }
  }
  auto larger = all_rounds(2);
  Lcg rng;
  for (std::size_t i = 0; i < samples; ++i) {
    Flat_choice c{.kind = kind()};
    std::size_t n = 1 + rng.next(3);
    for (std::size_t b = 0; b < n; ++b) {
      c.branches.push_back(
          Choice_branch{.label = labels[b], .round = larger[rng.next(larger.size())]});
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace session_core::testing
