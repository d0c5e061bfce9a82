// Term builders shared by the linear and choice images of the core.
#pragma once

#include <cstddef>
#include <vector>

#include "lib/language/session_core/linear.h"
#include "lib/language/session_core/terms.h"

namespace session_core::internal {

// a * b, leaving out a side that has no wires at all.
Term_ptr par(const Term_ptr& a, const Term_ptr& b);

// w -> outs(t0) ++ outs(t1) ++ ...: each term reads its own copy of w, by a
// chain of binary copies with no identities (one term: the term itself).
Term_ptr fan_out(const Wire_type& w, const std::vector<Term_ptr>& consumers);

// The step cells chained serially: [carrier, wait] -> [done, q(n-1), ..., q0]
// where q(k) is the payload of cells[k] and done the last cell's done token.
// filters[k] picks cell k's envelopes out of the carrier. cells is non-empty.
Term_ptr cell_chain_term(const std::vector<Target_cell>& cells, const Wire_type& carrier,
                         const std::vector<Filter_spec>& filters);

// The wires that cell_chain_term produces, with what each stands for.
std::vector<Boundary_wire> cell_chain_outputs(const std::vector<Target_cell>& cells);

// t followed by a permutation bringing wire order[j] (of t's outputs) to
// position j; t itself when order is the identity.
Term_ptr then_permute(const Term_ptr& t, const std::vector<Wire_type>& wires,
                      const std::vector<std::size_t>& order);

// t followed by a stage merging its first k outputs into one (merge tree)
// while the rest pass through; t itself when k < 2.
Term_ptr then_merge_front(const Term_ptr& t, std::size_t k);

std::vector<Wire_type> types_of(const std::vector<Boundary_wire>& ws);

}  // namespace session_core::internal
