// The pieces of the protocol compiler shared by its linear part
// (protocol_compile.cpp) and its choice part (protocol_compile_choice.cpp):
// types and expressions of the networks, the step cells of a linear round,
// and the comparisons of the core's answers with the walked session type.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/language/protocol_compile.h"

namespace language::protocol_compile::internal {

using session_contract::Payload_pair;
using session_contract::Step;

Desugar_error nested_choice(const std::string& name);
void compile_linear(const validation::Type_env& env, const syntax::Protocol_decl& protocol,
                    Walked_round round, Fragment_builder& b, Compiled_protocol& out);
void compile_choice(const validation::Type_env& env, const syntax::Protocol_decl& protocol,
                    Fragment_builder& b, Compiled_protocol& out);

// A message type a session cannot carry fails with "%s: message type %s
// cannot travel in a session (...)".
void check_message_types(const validation::Type_env& env, const std::string& name,
                         const Walked_round& round);
// Whether the round's public port keys are distinct (no two sends, and no
// two receives, of one type).
bool in_fragment(const validation::Type_env& env, const Walked_round& round);
// The control input's element type: the one send type, or the Sum of the
// distinct ones.
syntax::Type_expr_ptr send_type_of(const std::vector<syntax::Type_expr_ptr>& sends);

syntax::Type_expr_ptr unit();
syntax::Type_expr_ptr unit_pair();
syntax::Type_expr_ptr stream(syntax::Type_expr_ptr t);
// The path expression `field`.
syntax::Expr_ptr field_path(std::string field);
// `__step = i`, or `(__label = "L") && (__step = i)` in a branch of a choice.
syntax::Expr_ptr step_filter(int index, const std::optional<std::string>& label);
// `l && r`.
syntax::Expr_ptr both(syntax::Expr_ptr l, syntax::Expr_ptr r);
// `payload = null`, or `payload != null`.
syntax::Expr_ptr payload_is_null(bool is_null);

// The cells of a linear round: one input per cell, the send payloads in
// step order, the receive steps, and the last step's done token.
struct Body {
  std::vector<std::string> inputs{};
  std::vector<std::pair<std::string, syntax::Type_expr_ptr>> sends{};
  std::vector<Recv_wrapper_source> recvs{};
  std::string completion{};
};
Body linear_body(Fragment_builder& b, const std::string& name, const Walked_round& round,
                 const std::vector<std::optional<int>>& waits,
                 const syntax::Type_expr_ptr& carrier, const std::string& internal_trigger,
                 const std::optional<std::string>& label, bool sendless_entry = false);
// Where each step of a round waits: nothing for the round's internal
// trigger, else the index of the step whose done token it waits for.
std::vector<std::optional<int>> serial_barrier_plan(const Walked_round& round);
// The interface plan and the barrier plan of a linear round from the
// verified core, checked by check_linear_readout.
Linear_views checked_linear_views(const validation::Type_env& env, const std::string& name,
                                  const syntax::Session_type_ptr& session,
                                  const Walked_round& round);
void compile_gated_shell(Fragment_builder& b, const std::string& name, Compiled_protocol& out,
                         const Walked_round& round, const std::vector<std::optional<int>>& waits,
                         bool looping);

// Structural comparisons of the core's answers with the walk (types by
// type_eq).
bool same_step(const validation::Type_env& env, const Step& a, const Step& b);
bool same_steps(const validation::Type_env& env, const std::vector<Step>& a,
                const std::vector<Step>& b);
bool same_pairs(const validation::Type_env& env, const std::vector<Payload_pair>& a,
                const std::vector<Payload_pair>& b);
std::vector<Step> walked_steps(const Walked_round& round);
// The (payload, index) pairs of the round's send (or receive) steps.
std::vector<Payload_pair> walked_pairs(const Walked_round& round, bool send);
// Throws Desugar_error "<name>: <what>".
[[noreturn]] void drifted(const std::string& name, const std::string& what);

}  // namespace language::protocol_compile::internal
