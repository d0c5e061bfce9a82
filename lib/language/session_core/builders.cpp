/*
 * Builds composite terms out of term primitives. par tensors two terms but drops a side that is an
 * empty identity. fan_out copies one wire to several consumers. cell_chain_term splits a carrier
 * into filtered copies and runs them through target cells in order, passing a unit token from each
 * cell to the next. then_permute and then_merge_front reorder or merge the outputs of an existing
 * term.
 */
#include <cassert>

#include "lib/language/session_core/internal.h"

namespace session_core::internal {

namespace {

// An Id term with no wires is neutral under tensor, so par can drop it.
bool is_empty_id(const Term_ptr& t) {
  const auto* id = std::get_if<term::Id>(&t->v);
  return id != nullptr && id->wires.empty();
}

// Checks that order[i] equals i for each position; an empty order counts as the identity.
bool is_identity(const std::vector<std::size_t>& order) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] != i) {
      return false;
    }
  }
  return true;
}

// [C, unit] -> [unit, P]: joins the step's envelope with the token it waits
// for, then releases the done token and the payload.
Term_ptr cell_term(const Target_cell& cell, const Wire_type& carrier) {
  Wire_type unit = unit_wire();
  Wire_type pair = pair_wire(carrier, unit);
  // Right projection sits first in the par, so the done unit comes out ahead of the projected
  // payload, giving [unit, P].
  return compose_all({
      barrier_term(carrier, unit),
      copy_term(pair),
      par(right_projection_term(carrier, unit),
          compose_term(left_projection_term(carrier, unit), map_term(carrier, cell.projection))),
  });
}

}  // namespace

// If both sides are empty identities, b is returned.
Term_ptr par(const Term_ptr& a, const Term_ptr& b) {
  if (is_empty_id(a)) {
    return b;
  }
  if (is_empty_id(b)) {
    return a;
  }
  return tensor_term(a, b);
}

Term_ptr fan_out(const Wire_type& w, const std::vector<Term_ptr>& consumers) {
  // Precondition: at least one consumer. For [a, b, c] this builds copy(w) ; (a ⊗ (copy(w) ; (b ⊗
  // c))), so the consumers' outputs appear in the same order as the consumers.
  assert(!consumers.empty());
  if (consumers.size() == 1) {
    return consumers[0];
  }
  std::vector<Term_ptr> rest(consumers.begin() + 1, consumers.end());
  return compose_term(copy_term(w), par(consumers[0], fan_out(w, rest)));
}

Term_ptr cell_chain_term(const std::vector<Target_cell>& cells, const Wire_type& carrier,
                         const std::vector<Filter_spec>& filters) {
  std::size_t n = cells.size();
  assert(n > 0 && filters.size() == n);
  // The carrier is split first, so that the cells later in the chain find
  // their envelopes waiting; the filtered copies come out last cell first,
  // putting each cell's envelopes next to the token it waits for.
  std::vector<Term_ptr> filters_reversed;
  // With n = 3 the split yields [fo(2), fo(1), fo(0), wait], with the unit wait last.
  for (std::size_t k = n; k-- > 0;) {
    filters_reversed.push_back(filter_term(carrier, filters[k]));
  }
  Term_ptr split = par(fan_out(carrier, filters_reversed), id_term({unit_wire()}));
  // chain(k): [fo(n-1), ..., fo(k), wait] -> [done, q(n-1), ..., q(k)]
  Term_ptr chain = cell_term(cells[n - 1], carrier);
  // The chain is built backwards from the last cell. Cell k takes fo(k) and the wait token and
  // emits [done_k, P_k]. The waiting identities pass fo(n-1)..fo(k+1) through, and done_k becomes
  // the wait input of chain(k+1). Cell k therefore fires before cell k+1, and the final done comes
  // from the last cell.
  for (std::size_t k = n - 1; k-- > 0;) {
    std::vector<Wire_type> waiting(n - 1 - k, carrier);
    chain = compose_term(par(id_term(waiting), cell_term(cells[k], carrier)),
                         par(chain, id_term({payload_wire(cells[k].projection.payload)})));
  }
  return compose_term(split, chain);
}

std::vector<Boundary_wire> cell_chain_outputs(const std::vector<Target_cell>& cells) {
  // Lists the wires in the same order that cell_chain_term emits them: done first, then payloads
  // from the last cell to the first. The role comes from the route key's direction.
  std::vector<Boundary_wire> out;
  out.push_back(Boundary_wire{.role = Wire_role::inner_done, .type = unit_wire()});
  for (std::size_t k = cells.size(); k-- > 0;) {
    const auto& key = cells[k].route_key;
    out.push_back(Boundary_wire{.role = key.direction == Direction::send ? Wire_role::send_aggregate
                                                                         : Wire_role::recv_payload,
                                .type = payload_wire(key.payload),
                                .step = key.step});
  }
  return out;
}

Term_ptr then_permute(const Term_ptr& t, const std::vector<Wire_type>& wires,
                      const std::vector<std::size_t>& order) {
  if (is_identity(order)) {
    return t;
  }
  return boundary_compose_term(t, permutation_term(wires, order));
}

Term_ptr then_merge_front(const Term_ptr& t, std::size_t k) {
  // Fewer than two front outputs leave nothing to merge. Precondition: k does not exceed the
  // term's output count.
  if (k < 2) {
    return t;
  }
  auto outs = term_signature(t)->outputs;
  std::vector<Wire_type> front(outs.begin(), outs.begin() + static_cast<std::ptrdiff_t>(k));
  std::vector<Wire_type> rest(outs.begin() + static_cast<std::ptrdiff_t>(k), outs.end());
  return compose_term(t, par(merge_repeat_term(front), id_term(rest)));
}

std::vector<Wire_type> types_of(const std::vector<Boundary_wire>& ws) {
  std::vector<Wire_type> out;
  out.reserve(ws.size());
  for (const auto& w : ws) {
    out.push_back(w.type);
  }
  return out;
}

}  // namespace session_core::internal
