// Routines shared by the lowerings that turn implicit connections (wiring
// statements, session wires, protocol networks) into explicit channels and
// spawns: the fresh-name generator, agent port shapes, merge trees, debug
// taps, spawn substitution and qualified-name resolution in wiring.
// All functions are pure apart from the generator's counter and the lists
// they are told to append to. A generator is not safe to share between threads.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace language::lowering {

// A misuse of wiring found while lowering a body. It ends the lowering; the
// caller prefixes the binding name when it reports it.
class Desugar_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Draws names "__<prefix><n>". One counter, starting at 0, is shared by every
// prefix and moves on for every candidate, so each name drawn is new; a
// candidate that is one of the names in use when the generator was made is
// skipped.
class Fresh {
 public:
  explicit Fresh(std::unordered_set<std::string> used) : owned_(std::move(used)) {}
  // Over a set the caller keeps alive, unchanged or only growing, for the
  // generator's lifetime.
  explicit Fresh(const std::unordered_set<std::string>* borrowed) : borrowed_(borrowed) {}

  // The next free name with this prefix: neither in use nor returned before
  // (prefixes may differ by a trailing digit, "cp" and "cp1", so one text can
  // come from two of them).
  std::string operator()(std::string_view prefix);

 private:
  const std::unordered_set<std::string>& used() const {
    return borrowed_ != nullptr ? *borrowed_ : owned_;
  }

  std::unordered_set<std::string> owned_;
  const std::unordered_set<std::string>* borrowed_ = nullptr;
  std::unordered_set<std::string> drawn_;
  int counter_ = 0;
};

// A generator over the given names in use.
Fresh make_fresh(std::unordered_set<std::string> used_names);
// The same over names the caller keeps alive (and may add to) while the
// generator is in use; nothing is copied.
Fresh borrow_fresh(const std::unordered_set<std::string>& used_names);

// The rest of s when s is strictly longer than prefix and starts with it.
std::optional<std::string> strip_prefix(std::string_view prefix, std::string_view s);

// The stream shape of an agent: its data element types and, when its input
// (output) is a pair of streams, the element type of the second stream, its
// control (telemetry) type. An agent has a control output exactly when it has
// a control input, of the same type.
struct Agent_ports {
  syntax::Type_expr_ptr input;
  syntax::Type_expr_ptr output;
  std::optional<syntax::Type_expr_ptr> control;
  std::optional<syntax::Type_expr_ptr> telemetry;
};

// The port shape of an agent binding. Throws Desugar_error
// "agent '%s' has %d %s streams; only 1 or 2 supported" for a product that is
// not exactly two streams, and "binding '%s' has no type annotation" when a
// type is missing.
Agent_ports agent_port_info(const validation::Type_env& env, const syntax::Binding& binding);

// Merges inputs i1 ... ik into output by a left-deep chain of binary merges of
// the given kind ("merge" or "merge_all"): kind(i1, i2, t1), kind(t1, i3, t2),
// ..., kind(t(k-2), ik, output). Each t is a fresh "wc" channel of the element
// type, declared in channels; the spawns are appended to spawns. Fewer than
// two inputs add nothing.
void build_homo(std::string_view kind, Fresh& fresh, std::vector<syntax::Channel_decl>& channels,
                const syntax::Type_expr_ptr& type, std::vector<syntax::Spawn_stmt>& spawns,
                const std::string& output, const std::vector<std::string>& inputs);

// Puts a logging tap on channel c of element type T: declares __sw_dbN : T,
// __sw_dlN : T and __sw_lnN : unit, adds the bindings
// __sw_lcN : !T -> !(T, T) = copy and __sw_llN : !T -> !unit = log(label),
// spawns __sw_lcN(c, __sw_dbN, __sw_dlN) and __sw_llN(__sw_dlN, __sw_lnN), and
// returns __sw_dbN, which the downstream reader reads instead of c.
std::string insert_debug_tap(Fresh& fresh, std::string_view label,
                             const syntax::Type_expr_ptr& type, const std::string& channel,
                             std::vector<syntax::Channel_decl>& channels,
                             std::vector<syntax::Binding>& bindings,
                             std::vector<syntax::Spawn_stmt>& spawns);

// (channel, replacement) pairs; the first pair for a channel wins.
using Substitution = std::vector<std::pair<std::string, std::string>>;

// The spawn with every argument but the last (positional or keyword) whose
// channel has an entry in the substitution replaced by the entry's value.
syntax::Spawn_stmt rewrite_spawn_inputs(const Substitution& substitution,
                                        const syntax::Spawn_stmt& spawn);

// Collapses `a` followed by the one-field projection `.f` into the process
// `a.f` when a is not a known name (is_entity) but "a.f" is a qualified one
// (is_qualified). The scan goes on from the collapsed node, so a.b.c collapses
// step by step; parallel components are scanned too. Other nodes are kept.
std::vector<syntax::Wiring_stmt> resolve_qualified_names(
    const std::function<bool(std::string_view)>& is_entity,
    const std::function<bool(std::string_view)>& is_qualified,
    const std::vector<syntax::Wiring_stmt>& wiring);

// True exactly when the environment variable PIPELINE_DEBUG is "1".
bool debug_enabled();

}  // namespace language::lowering
