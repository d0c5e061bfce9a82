#include "lib/language/protocol_compile.h"

#include <algorithm>
#include <variant>

#include "lib/language/morphism_interp.h"
#include "lib/language/overloaded.h"
#include "lib/language/printer.h"
#include "lib/language/session_names.h"

namespace language::protocol_compile {

using syntax::Binding;
using syntax::Channel_decl;
using syntax::Positional;
using syntax::Spawn_stmt;
using syntax::Structural;
using syntax::Type_expr_ptr;
namespace type = syntax::type;
namespace session = syntax::session;

namespace internal {

Desugar_error nested_choice(const std::string& name);
void compile_linear(const validation::Type_env& env, const syntax::Protocol_decl& protocol,
                    Walked_round round, Fragment_builder& b, Compiled_protocol& out);
void compile_choice(const validation::Type_env& env, const syntax::Protocol_decl& protocol,
                    Fragment_builder& b, Compiled_protocol& out);

// The cells of a linear round: one input per cell, the send payloads in
// step order, the receive steps, and the last step's done token.
struct Body {
  std::vector<std::string> inputs{};
  std::vector<std::pair<std::string, Type_expr_ptr>> sends{};
  std::vector<Recv_wrapper_source> recvs{};
  std::string completion{};
};
Body linear_body(Fragment_builder& b, const std::string& name, const Walked_round& round,
                 const std::vector<std::optional<int>>& waits, const Type_expr_ptr& carrier,
                 const std::string& internal_trigger, const std::optional<std::string>& label,
                 bool sendless_entry = false);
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

}  // namespace internal

// ---------------------------------------------------------------- types

Type_expr_ptr carrier_of(std::vector<Type_expr_ptr> types) {
  auto sum = session_contract::sum_type_of_types(std::move(types));
  return sum ? *sum : syntax::make_unit();
}

Type_expr_ptr merge_result_type(const validation::Type_env& env, const Type_expr_ptr& a,
                                const Type_expr_ptr& b) {
  if (validation::type_eq(env, a, b)) {
    return a;
  }
  std::vector<Type_expr_ptr> variants;
  auto add = [&](const Type_expr_ptr& t) {
    for (const auto& v : validation::flatten_sum(env, t)) {
      bool seen = std::any_of(variants.begin(), variants.end(),
                              [&](const Type_expr_ptr& x) { return validation::type_eq(env, x, v); });
      if (!seen) {
        variants.push_back(v);
      }
    }
  };
  add(a);
  add(b);
  return variants.size() == 1 ? variants.front() : syntax::make_sum(std::move(variants));
}

// ---------------------------------------------------------------- builder

std::string Fragment_builder::name(std::string_view prefix) {
  // Two prefixes can differ by a trailing digit ("sw_cp" and "sw_cp0"), so
  // the same text could come out twice; it is drawn again.
  for (;;) {
    std::string n = fresh_(prefix);
    if (drawn_.insert(n).second) {
      return n;
    }
  }
}

void Fragment_builder::channel(const std::string& name, const Type_expr_ptr& t, bool seeded) {
  channels.push_back(Channel_decl{.name = name, .type = t, .seeded = seeded});
  if (seeded) {
    this->seeded.push_back(name);
  }
}

std::string Fragment_builder::new_channel(std::string_view prefix, const Type_expr_ptr& t) {
  std::string n = name(prefix);
  channel(n, t);
  return n;
}

void Fragment_builder::process(const std::string& name, Type_expr_ptr in, Type_expr_ptr out,
                               syntax::Impl impl, const std::vector<std::string>& args) {
  bindings.push_back(Binding{.name = name,
                             .annotations = {},
                             .input = std::move(in),
                             .output = std::move(out),
                             .impl = std::move(impl)});
  Spawn_stmt s{.process = name, .args = {}};
  for (const auto& a : args) {
    s.args.push_back(Positional{a});
  }
  spawns.push_back(std::move(s));
}

void Fragment_builder::id(std::string_view prefix, const Type_expr_ptr& t, const std::string& input,
                          const std::string& output) {
  process(name(prefix), syntax::make_stream(t), syntax::make_stream(t), Structural::id,
          {input, output});
}

void Fragment_builder::copy(std::string_view prefix, const Type_expr_ptr& t,
                            const std::string& input, const std::string& out0,
                            const std::string& out1) {
  process(name(prefix), syntax::make_stream(t), syntax::make_stream(syntax::make_product({t, t})),
          Structural::copy, {input, out0, out1});
}

void Fragment_builder::map(std::string_view prefix, const Type_expr_ptr& in, const Type_expr_ptr& out,
                           syntax::Expr_ptr e, const std::string& input,
                           const std::string& output) {
  process(name(prefix), syntax::make_stream(in), syntax::make_stream(out),
          syntax::impl::Map{std::move(e)}, {input, output});
}

void Fragment_builder::copy_tree(std::string_view id_prefix, std::string_view copy_prefix,
                                 std::string_view channel_prefix, const Type_expr_ptr& t,
                                 const std::string& input,
                                 const std::vector<std::string>& outputs) {
  if (outputs.empty()) {
    return;
  }
  if (outputs.size() == 1) {
    id(id_prefix, t, input, outputs.front());
    return;
  }
  std::string acc = input;
  for (std::size_t j = 0; j + 1 < outputs.size(); ++j) {
    std::string binding = name(copy_prefix);
    std::string next = j + 2 == outputs.size() ? outputs.back() : new_channel(channel_prefix, t);
    process(binding, syntax::make_stream(t), syntax::make_stream(syntax::make_product({t, t})),
            Structural::copy, {acc, outputs[j], next});
    acc = next;
  }
}

void Fragment_builder::merge_tree(
    std::string_view id_prefix, std::string_view merge_prefix, std::string_view channel_prefix,
    Structural kind, const std::vector<std::pair<std::string, Type_expr_ptr>>& leaves,
    const std::string& output, const Type_expr_ptr& output_type) {
  if (leaves.empty()) {
    return;
  }
  if (leaves.size() == 1) {
    id(id_prefix, leaves.front().second, leaves.front().first, output);
    return;
  }
  auto [acc, acc_type] = leaves.front();
  for (std::size_t i = 1; i < leaves.size(); ++i) {
    const auto& [leaf, leaf_type] = leaves[i];
    std::string binding = name(merge_prefix);
    bool last = i + 1 == leaves.size();
    Type_expr_ptr result = last ? output_type : merge_result_type(env_, acc_type, leaf_type);
    std::string next = last ? output : new_channel(channel_prefix, result);
    process(binding, syntax::make_stream(syntax::make_product({acc_type, leaf_type})),
            syntax::make_stream(result), kind, {acc, leaf, next});
    acc = next;
    acc_type = result;
  }
}

namespace internal {

Desugar_error nested_choice(const std::string& name) {
  return Desugar_error(name + ": nested choice not yet supported (requires path-based addressing)");
}

void check_message_types(const validation::Type_env& env, const std::string& name,
                         const Walked_round& round) {
  for (const auto& step : round.steps) {
    // Unit, primitives, records, lists, defined non-recursive names and
    // products of two or more.
    if (!session_contract::primitive_of_type_expr(env, step.payload)) {
      throw Desugar_error(name + ": message type " + printer::pp_type_expr(step.payload) +
                          " cannot travel in a session (sum, stream, one-element product and "
                          "recursive types are not supported)");
    }
  }
}

bool in_fragment(const validation::Type_env& env, const Walked_round& round) {
  for (std::size_t i = 0; i < round.steps.size(); ++i) {
    for (std::size_t j = i + 1; j < round.steps.size(); ++j) {
      const auto& a = round.steps[i];
      const auto& b = round.steps[j];
      if (a.send == b.send && validation::type_eq(env, a.payload, b.payload)) {
        return false;
      }
    }
  }
  return true;
}

Type_expr_ptr carrier_of_round(const Walked_round& round) {
  std::vector<Type_expr_ptr> envelopes;
  for (const auto& s : round.steps) {
    envelopes.push_back(session_contract::linear_envelope_type(s.payload));
  }
  return carrier_of(std::move(envelopes));
}

Type_expr_ptr send_type_of(const std::vector<Type_expr_ptr>& sends) {
  if (sends.empty()) {
    return syntax::make_unit();
  }
  return carrier_of(sends);
}

namespace {

Type_expr_ptr unit() { return syntax::make_unit(); }
Type_expr_ptr unit_pair() { return syntax::make_product({unit(), unit()}); }
Type_expr_ptr stream(Type_expr_ptr t) { return syntax::make_stream(std::move(t)); }

syntax::Expr_ptr field_path(std::string field) {
  return syntax::make_expr({syntax::expr::Path{{std::move(field)}}});
}

syntax::Expr_ptr equals(syntax::Expr_ptr l, syntax::Expr_ptr r) {
  return syntax::make_expr({syntax::expr::Binary{syntax::Binop::eq, std::move(l), std::move(r)}});
}

// `__step = i`, or `(__label = "L") && (__step = i)` in a branch of a choice.
syntax::Expr_ptr step_filter(int index, const std::optional<std::string>& label) {
  auto step = equals(field_path("__step"), syntax::make_expr({syntax::expr::Int{index}}));
  if (!label) {
    return step;
  }
  auto by_label = equals(field_path("__label"), syntax::make_expr({syntax::expr::String{*label}}));
  return syntax::make_expr(
      {syntax::expr::Binary{syntax::Binop::and_, std::move(by_label), std::move(step)}});
}

syntax::Expr_ptr both(syntax::Expr_ptr l, syntax::Expr_ptr r) {
  return syntax::make_expr({syntax::expr::Binary{syntax::Binop::and_, std::move(l), std::move(r)}});
}

// `payload = null`, or `payload != null`.
syntax::Expr_ptr payload_is_null(bool is_null) {
  return syntax::make_expr({syntax::expr::Binary{is_null ? syntax::Binop::eq : syntax::Binop::neq,
                                                 field_path("payload"),
                                                 syntax::make_expr({syntax::expr::Null{}})}});
}

}  // namespace

// Step i waits for step i - 1, so the steps of a round happen in order.
std::vector<std::optional<int>> serial_barrier_plan(const Walked_round& round) {
  std::vector<std::optional<int>> plan;
  std::optional<int> frontier;
  for (const auto& s : round.steps) {
    plan.push_back(frontier);
    frontier = s.index;
  }
  return plan;
}

Body linear_body(Fragment_builder& b, const std::string& name, const Walked_round& round,
                 const std::vector<std::optional<int>>& plan, const Type_expr_ptr& carrier,
                 const std::string& internal_trigger, const std::optional<std::string>& label,
                 bool sendless_entry) {
  Body out;
  std::vector<std::pair<int, std::string>> done_of;  // (step index, done channel)
  auto pair_t = syntax::make_product({unit(), carrier});
  for (std::size_t k = 0; k < round.steps.size(); ++k) {
    const Walked_step& step = round.steps[k];
    if (std::any_of(done_of.begin(), done_of.end(),
                    [&](const auto& d) { return d.first == step.index; })) {
      throw Desugar_error(name + ": duplicate step index " + std::to_string(step.index) +
                          " in inner linear emission");
    }
    std::string wait = internal_trigger;
    if (plan[k]) {
      auto it = std::find_if(done_of.begin(), done_of.end(),
                             [&](const auto& d) { return d.first == *plan[k]; });
      if (it == done_of.end()) {
        throw Desugar_error(name + ": inner barrier plan referenced unavailable done frontier " +
                            std::to_string(*plan[k]));
      }
      wait = it->second;
    }
    std::string fi = b.new_channel("fi", carrier);
    std::string fo = b.new_channel("fo", carrier);
    std::string bo = b.new_channel("bo", pair_t);
    std::string b0 = b.new_channel("b0", pair_t);
    std::string b1 = b.new_channel("b1", pair_t);
    std::string pj = b.new_channel("pj", carrier);
    std::string dn = b.new_channel("dn", unit());
    syntax::Expr_ptr filter = step_filter(step.index, label);
    if (sendless_entry && k == 0) {
      // The branch's entry marker carries the same label and step, with a
      // null payload: it starts the branch and is no received message.
      filter = both(filter, payload_is_null(false));
    }
    b.process(b.name("fl"), stream(carrier), stream(carrier), syntax::impl::Filter{filter},
              {fi, fo});
    b.process(b.name("br"), stream(pair_t), stream(pair_t), Structural::barrier, {wait, fo, bo});
    b.process(b.name("bc"), stream(pair_t), stream(syntax::make_product({pair_t, pair_t})),
              Structural::copy, {bo, b0, b1});
    b.process(b.name("p1"), stream(pair_t), stream(carrier), syntax::impl::Project{1}, {b0, pj});
    b.process(b.name("p0"), stream(pair_t), stream(unit()), syntax::impl::Project{0}, {b1, dn});
    std::string binding = b.name(step.send ? "mp" : "rm");
    std::string payload = b.new_channel(step.send ? "pl" : "rp", step.payload);
    b.process(binding, stream(carrier), stream(step.payload),
              syntax::impl::Map{field_path("payload")}, {pj, payload});
    out.inputs.push_back(fi);
    if (step.send) {
      out.sends.emplace_back(payload, step.payload);
    } else {
      out.recvs.push_back(Recv_wrapper_source{.label = label,
                                              .payload = step.payload,
                                              .index = step.index,
                                              .payload_channel = payload,
                                              .done_channel = dn});
    }
    done_of.emplace_back(step.index, dn);
    out.completion = dn;
  }
  return out;
}

namespace {

using session_contract::Payload_pair;
using session_contract::Step;

bool same_step(const validation::Type_env& env, const Step& a, const Step& b) {
  return a.direction == b.direction && a.index == b.index &&
         validation::type_eq(env, a.payload, b.payload);
}

bool same_steps(const validation::Type_env& env, const std::vector<Step>& a,
                const std::vector<Step>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](const Step& x, const Step& y) { return same_step(env, x, y); });
}

bool same_pairs(const validation::Type_env& env, const std::vector<Payload_pair>& a,
                const std::vector<Payload_pair>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](const Payload_pair& x, const Payload_pair& y) {
           return x.index == y.index && validation::type_eq(env, x.payload, y.payload);
         });
}

std::vector<Step> walked_steps(const Walked_round& round) {
  std::vector<Step> out;
  for (const auto& s : round.steps) {
    out.push_back(Step{.direction = s.send ? session_core::Direction::send
                                           : session_core::Direction::recv,
                       .payload = s.payload,
                       .index = s.index});
  }
  return out;
}

std::vector<Payload_pair> walked_pairs(const Walked_round& round, bool send) {
  std::vector<Payload_pair> out;
  for (const auto& s : round.steps) {
    if (s.send == send) {
      out.push_back(Payload_pair{.payload = s.payload, .index = s.index});
    }
  }
  return out;
}

[[noreturn]] void drifted(const std::string& name, const std::string& what) {
  throw Desugar_error(name + ": " + what);
}

}  // namespace

Linear_views checked_linear_views(const validation::Type_env& env, const std::string& name,
                                  const syntax::Session_type_ptr& session,
                                  const Walked_round& round) {
  Linear_readout readout{
      .steps = session_contract::linearise_session_type(env, session),
      .plan = session_contract::endpoint_interface_plan_of_session_type(env, session),
      .graph = session_contract::round_graph_of_session_type(env, session),
      .cells = session_contract::target_cells_of_session_type(env, session)};
  return check_linear_readout(env, name, round, readout);
}

Linear_views check_linear_readout(const validation::Type_env& env, const std::string& name,
                                  const Walked_round& round, const Linear_readout& readout) {
  Linear_views views;
  views.waits = serial_barrier_plan(round);
  std::vector<Step> walked = walked_steps(round);
  if (readout.steps && !same_steps(env, *readout.steps, walked)) {
    drifted(name, "extracted step spine drifted from the source session surface");
  }
  views.plan = readout.plan;
  if (!views.plan) {
    if (in_fragment(env, round)) {
      drifted(name, "supported linear readout missing endpoint interface plan");
    }
    return views;
  }
  const auto& plan = *views.plan;
  if (!same_steps(env, plan.step_keys, walked)) {
    drifted(name, "extracted interface step keys drifted from the source session surface");
  }
  if (!same_pairs(env, plan.send_pairs, walked_pairs(round, true))) {
    drifted(name, "extracted interface send family drifted from the source session surface");
  }
  if (!same_pairs(env, plan.recv_pairs, walked_pairs(round, false))) {
    drifted(name, "extracted interface recv family drifted from the source session surface");
  }
  std::vector<int> recv_indices;
  for (const auto& p : walked_pairs(round, false)) {
    recv_indices.push_back(p.index);
  }
  if (plan.recv_indices != recv_indices) {
    drifted(name, "extracted interface recv indices drifted from the source session surface");
  }
  if (!readout.graph) {
    drifted(name, "supported linear readout missing round graph");
  }
  const auto& graph = *readout.graph;
  if (!same_steps(env, graph.steps, plan.step_keys)) {
    drifted(name, "round graph steps drifted from endpoint interface plan");
  }
  if (!same_pairs(env, graph.send_merge_inputs, plan.send_pairs)) {
    drifted(name, "round graph send family drifted from endpoint interface plan");
  }
  if (!same_pairs(env, graph.recv_wrapper_candidates, plan.recv_pairs)) {
    drifted(name, "round graph recv family drifted from endpoint interface plan");
  }
  // A route key names the step a cell takes: its index, direction and
  // payload, in step order.
  auto same_keys = [&](const std::vector<session_contract::Route_key>& keys,
                       const std::vector<Step>& steps) {
    if (keys.size() != steps.size()) {
      return false;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].step != steps[i].index || keys[i].direction != steps[i].direction ||
          !validation::type_eq(env, keys[i].payload, steps[i].payload)) {
        return false;
      }
    }
    return true;
  };
  if (!same_keys(graph.route_keys, walked)) {
    drifted(name, "extracted round route keys drifted from the source session surface");
  }
  std::vector<Step> staged;
  for (const auto& stage : graph.inner_barrier_plan) {
    staged.push_back(stage.step);
  }
  if (!same_keys(graph.route_keys, staged)) {
    drifted(name, "round graph route keys drifted from inner barrier plan");
  }
  if (!readout.cells) {
    drifted(name, "supported linear input missing target cells");
  }
  const auto& cells = *readout.cells;
  bool same_stages = cells.size() == graph.inner_barrier_plan.size();
  for (std::size_t i = 0; same_stages && i < cells.size(); ++i) {
    const auto& a = cells[i].stage;
    const auto& b = graph.inner_barrier_plan[i];
    same_stages = a.frontier == b.frontier && same_step(env, a.step, b.step);
  }
  if (!same_stages) {
    drifted(name, "target-cell barrier plan drifted from round graph");
  }
  std::vector<session_contract::Route_key> cell_keys;
  std::vector<Payload_pair> cell_sends;
  std::vector<Payload_pair> cell_recvs;
  std::vector<int> cell_recv_indices;
  for (const auto& cell : cells) {
    cell_keys.push_back(cell.route_key);
    Payload_pair pair{.payload = cell.projection, .index = cell.route_key.step};
    if (cell.route_key.direction == session_core::Direction::send) {
      cell_sends.push_back(pair);
    } else {
      cell_recvs.push_back(pair);
      cell_recv_indices.push_back(cell.route_key.step);
    }
  }
  bool same_cell_keys = cell_keys.size() == graph.route_keys.size();
  for (std::size_t i = 0; same_cell_keys && i < cell_keys.size(); ++i) {
    same_cell_keys = cell_keys[i].step == graph.route_keys[i].step &&
                     cell_keys[i].direction == graph.route_keys[i].direction &&
                     validation::type_eq(env, cell_keys[i].payload, graph.route_keys[i].payload);
  }
  if (!same_cell_keys) {
    drifted(name, "target-cell route keys drifted from round graph");
  }
  if (!same_pairs(env, cell_sends, plan.send_pairs)) {
    drifted(name, "target-cell send family drifted from endpoint interface plan");
  }
  if (!same_pairs(env, cell_recvs, plan.recv_pairs)) {
    drifted(name, "target-cell recv family drifted from endpoint interface plan");
  }
  if (cell_recv_indices != plan.recv_indices) {
    drifted(name, "target-cell recv indices drifted from endpoint interface plan");
  }
  // The waits come from the core's barrier plan; a stage may only wait for a
  // step that comes before it, or the cells could never be emitted in order.
  std::vector<std::optional<int>> waits(round.steps.size());
  std::vector<bool> seen(round.steps.size(), false);
  for (const auto& stage : graph.inner_barrier_plan) {
    int i = stage.step.index;
    if (i < 0 || i >= static_cast<int>(round.steps.size()) || seen[i]) {
      drifted(name, "duplicate step index " + std::to_string(i) + " in inner linear emission");
    }
    if (stage.frontier && (*stage.frontier < 0 || *stage.frontier >= i)) {
      drifted(name,
              "inner barrier plan referenced unavailable done frontier " +
                  std::to_string(*stage.frontier));
    }
    seen[i] = true;
    waits[i] = stage.frontier;
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) {
    drifted(name, "round graph steps drifted from endpoint interface plan");
  }
  views.waits = std::move(waits);
  return views;
}

void compile_linear(const validation::Type_env& env, const syntax::Protocol_decl& protocol,
                    Walked_round round, Fragment_builder& b, Compiled_protocol& out) {
  const std::string& name = protocol.name;
  check_message_types(env, name, round);
  std::vector<Type_expr_ptr> sends;
  for (const auto& s : round.steps) {
    if (s.send) {
      sends.push_back(s.payload);
    }
  }
  out.carrier = carrier_of_round(round);
  out.ctrl_in_type = send_type_of(sends);
  b.channel(out.done, unit());
  b.channel(out.ctrl_out, out.carrier);
  b.channel(out.ctrl_in, out.ctrl_in_type);
  Linear_views views = checked_linear_views(env, name, protocol.session, round);
  out.plan = views.plan;
  out.round = round;

  if (round.steps.empty()) {
    if (out.plan && !out.plan->step_keys.empty()) {
      throw Desugar_error(name + ": inconsistent direct round shell for non-empty linear plan");
    }
    // Nothing to gate: each trigger token completes a round at once.
    out.trigger = b.new_channel("trigger", unit());
    b.id("id", unit(), out.trigger, out.done);
    return;
  }
  if (out.plan && out.plan->step_keys.empty()) {
    throw Desugar_error(name + ": inconsistent gated round shell for empty linear plan");
  }
  compile_gated_shell(b, name, out, round, views.waits, round.looping);
}

void compile_gated_shell(Fragment_builder& b, const std::string& name, Compiled_protocol& out,
                         const Walked_round& round, const std::vector<std::optional<int>>& waits,
                         bool looping) {
  // Terminating: trigger (outside), gate, int_trig (inside), int_done.
  // Looping: arm (outside), gate, trigger (inside), int_done.
  std::string entry = b.new_channel(looping ? "arm" : "trigger", unit());
  std::string gate = b.name("gate");
  // Seeded: the first round is admitted by the first token on entry.
  b.channel(gate, unit(), /*seeded=*/true);
  std::string inner_trigger = b.new_channel(looping ? "trigger" : "int_trig", unit());
  std::string inner_done = b.new_channel("int_done", unit());
  std::string gate_out = b.new_channel("gate_out", unit_pair());
  out.trigger = entry;

  Body body = linear_body(b, name, round, waits, out.carrier, inner_trigger, std::nullopt);
  b.copy_tree("id", "cp", "cc", out.carrier, out.ctrl_out, body.inputs);
  b.merge_tree("id", "mg", "mc", Structural::merge_all, body.sends, out.ctrl_in, out.ctrl_in_type);
  if (body.completion != inner_done) {
    b.id("id", unit(), body.completion, inner_done);
  }
  out.recv_sources = std::move(body.recvs);

  b.process(b.name(looping ? "lp_bar" : "sr_bar"), stream(unit_pair()), stream(unit_pair()),
            Structural::barrier, {entry, gate, gate_out});
  b.process(b.name(looping ? "lp_pr" : "sr_pr"), stream(unit_pair()), stream(unit()),
            syntax::impl::Project{0}, {gate_out, inner_trigger});
  if (looping) {
    // A finished round re-arms the gate; the conversation itself never ends,
    // so nothing is written to done.
    b.id("lp_id", unit(), inner_done, gate);
  } else {
    b.copy("sr_cp", unit(), inner_done, out.done, gate);
  }
}

namespace {

// The envelope filter that lets a branch's entries through: step 0 of the
// branch, and for a branch that does not start by sending the entry marker
// (payload null).
syntax::Expr_ptr any_entry_filter(const std::vector<Compiled_branch>& branches) {
  syntax::Expr_ptr any_entry;
  for (const Compiled_branch& branch : branches) {
    syntax::Expr_ptr entry = step_filter(0, branch.label);
    if (!branch.send_step) {
      entry = both(entry, payload_is_null(true));
    }
    any_entry = any_entry ? syntax::make_expr({syntax::expr::Binary{syntax::Binop::or_, any_entry,
                                                                   entry}})
                          : entry;
  }
  return any_entry;
}

bool sends_anything(const Walked_round& round) {
  return std::any_of(round.steps.begin(), round.steps.end(),
                     [](const Walked_step& s) { return s.send; });
}

// Whether the choice network is realised from the core's morphism image,
// with its ingress bridge in the wrapper. That takes a choice the core
// classifies a bridge for (which it does not where a branch sends and
// receives one payload type) and an image the gate can drive: the image
// drops the done tokens of looping branches, which the gate needs to admit
// the next round, and enters a branch by its first send, which the
// wrapper's entries match only when a branch starts by sending or never
// sends. Every other choice takes the route shells.
bool choice_takes_image_path(const validation::Type_env& env,
                             const syntax::Protocol_decl& protocol,
                             const Compiled_protocol& out) {
  for (const Compiled_branch& branch : out.branches) {
    if (branch.round.looping || (sends_anything(branch.round) && !branch.send_step)) {
      return false;
    }
  }
  try {
    if (!session_contract::choice_live_top_level_internal_input_bridge_of_session_type(
            env, protocol.session)) {
      return false;
    }
  } catch (const session_contract::Choice_live_top_level_internal_input_bridge_error&) {
    return false;
  }
  return session_contract::sluiceway_morphism_image_of_session_type(env, protocol.session)
      .has_value();
}

std::vector<std::string> labels_where(const std::vector<Compiled_branch>& branches,
                                      bool looping) {
  std::vector<std::string> out;
  for (const Compiled_branch& branch : branches) {
    if (branch.round.looping == looping) {
      out.push_back(branch.label);
    }
  }
  return out;
}

}  // namespace

// The core's views of a flat choice (choice graph, public contract, wrapper
// view), each checked against the walked branches. A view is absent only for
// a choice with a branch outside the implemented fragment, which is then
// compiled from the walk alone.
void check_choice_views(const validation::Type_env& env, const std::string& name,
                        const Compiled_protocol& out,
                        const std::optional<session_contract::Choice_graph>& graph,
                        const std::optional<session_contract::Choice_public_contract>& contract,
                        const std::optional<session_contract::Choice_wrapper_view>& wrapper) {
  bool in_fragment_all = std::all_of(out.branches.begin(), out.branches.end(),
                                     [&](const Compiled_branch& b) {
                                       return in_fragment(env, b.round);
                                     });
  auto branch_of = [&](const std::string& label) -> const Compiled_branch* {
    for (const Compiled_branch& b : out.branches) {
      if (b.label == label) {
        return &b;
      }
    }
    return nullptr;
  };
  // The labels of a view, in order: each must name a walked branch, and the
  // order must be the source order.
  auto check_order = [&](const std::vector<std::string>& labels, const std::string& view,
                         const std::string& order) {
    for (const auto& l : labels) {
      if (branch_of(l) == nullptr) {
        drifted(name, "extracted choice " + view + " referenced unavailable source branch " + l);
      }
    }
    bool same = labels.size() == out.branches.size();
    for (std::size_t i = 0; same && i < labels.size(); ++i) {
      same = labels[i] == out.branches[i].label;
    }
    if (!same) {
      drifted(name, order);
    }
  };

  if (!graph) {
    if (in_fragment_all) {
      drifted(name, "supported choice readout missing choice graph");
    }
    return;
  }
  std::vector<std::string> labels;
  for (const auto& b : graph->branches) {
    labels.push_back(b.label);
  }
  check_order(labels, "graph",
              "extracted choice graph branch order drifted from the source order");
  for (const auto& keys : graph->step_keys) {
    const Compiled_branch* b = branch_of(keys.label);
    if (b == nullptr || !same_steps(env, keys.steps, walked_steps(b->round))) {
      drifted(name, "extracted choice branch " + keys.label +
                        " step keys drifted from the source session surface");
    }
  }
  for (const auto& fam : graph->send_families) {
    const Compiled_branch* b = branch_of(fam.label);
    if (b == nullptr || !same_pairs(env, fam.pairs, walked_pairs(b->round, true))) {
      drifted(name, "extracted choice branch " + fam.label +
                        " send family drifted from the source session surface");
    }
  }
  for (const auto& fam : graph->recv_families) {
    const Compiled_branch* b = branch_of(fam.label);
    if (b == nullptr || !same_pairs(env, fam.pairs, walked_pairs(b->round, false))) {
      drifted(name, "extracted choice branch " + fam.label +
                        " recv family drifted from the source session surface");
    }
  }
  std::size_t contributors = 0;
  for (const Compiled_branch& b : out.branches) {
    contributors += walked_pairs(b.round, true).size();
  }
  if (graph->parent_ctrl_in_contributors.size() != contributors) {
    drifted(name, "extracted choice contributor drifted from the source session surface");
  }
  for (const auto& c : graph->parent_ctrl_in_contributors) {
    const Compiled_branch* b = branch_of(c.label);
    if (b == nullptr) {
      drifted(name, "extracted choice graph referenced unavailable source branch " + c.label);
    }
    if (c.pair.index < 0 || c.pair.index >= static_cast<int>(b->round.steps.size())) {
      drifted(name, "extracted choice contributor referenced unavailable step " +
                        std::to_string(c.pair.index));
    }
    const Walked_step& step = b->round.steps[c.pair.index];
    if (!step.send || !validation::type_eq(env, step.payload, c.pair.payload)) {
      drifted(name, "extracted choice contributor drifted from the source session surface");
    }
  }
  auto listed = [](const std::vector<std::string>& v, const std::string& l) {
    return std::find(v.begin(), v.end(), l) != v.end();
  };
  for (const Compiled_branch& b : out.branches) {
    if (!b.round.looping && !listed(graph->done_to_parent_labels, b.label)) {
      drifted(name, "choice branch " + b.label + " terminating shell drifted from parent-done "
                                                 "routing");
    }
    if (b.round.looping && !listed(graph->done_to_discard_labels, b.label)) {
      drifted(name, "choice branch " + b.label + " looping shell drifted from done-discard "
                                                 "routing");
    }
    if (listed(graph->done_to_parent_labels, b.label) &&
        listed(graph->done_to_discard_labels, b.label)) {
      drifted(name, "legacy choice shell done routing does not cover each branch exactly once");
    }
  }

  if (contract) {
    labels.clear();
    for (const auto& b : contract->branches) {
      labels.push_back(b.label);
    }
    check_order(labels, "public contract",
                "extracted choice public contract branch order drifted from the source order");
    for (const auto& pb : contract->branches) {
      const Compiled_branch* b = branch_of(pb.label);
      if (!same_pairs(env, pb.send_family, walked_pairs(b->round, true))) {
        drifted(name, "extracted choice public contract branch " + pb.label +
                          " send family drifted from the source session surface");
      }
      if (!same_pairs(env, pb.recv_family, walked_pairs(b->round, false))) {
        drifted(name, "extracted choice public contract branch " + pb.label +
                          " recv family drifted from the source session surface");
      }
    }
  }

  if (wrapper) {
    labels.clear();
    for (const auto& b : wrapper->branches) {
      labels.push_back(b.label);
    }
    check_order(labels, "wrapper",
                "extracted choice wrapper branch order drifted from the source order");
    for (const auto& wb : wrapper->branches) {
      const Compiled_branch* b = branch_of(wb.label);
      if (!same_pairs(env, wb.recv_family, walked_pairs(b->round, false))) {
        drifted(name, "extracted choice wrapper branch " + wb.label +
                          " recv family drifted from the source session surface");
      }
      auto sends = walked_pairs(b->round, true);
      bool same_sends = wb.entry.send_count == static_cast<int>(sends.size()) &&
                        wb.entry.first_send.has_value() == !sends.empty() &&
                        (sends.empty() || same_pairs(env, {*wb.entry.first_send}, {sends[0]}));
      if (!same_sends) {
        drifted(name, "extracted choice wrapper view branch " + wb.label +
                          " send family drifted from the source session surface");
      }
      // A branch that starts by sending is entered by that message; one
      // that never sends by unit.
      if ((b->send_step || sends.empty()) && !validation::type_eq(env, wb.entry.entry, b->entry)) {
        drifted(name, "extracted choice wrapper view branch " + wb.label +
                          " entry shape drifted from the source session surface");
      }
    }
  }
}

void check_choice_image_summary(const validation::Type_env& env, const std::string& name,
                                const Compiled_protocol& out,
                                const session_contract::Choice_compiler_image_summary& summary) {
  if (!summary.parent_trigger_discarded) {
    drifted(name, "choice compiler image path requires parent trigger discard");
  }
  std::vector<std::string> order;
  for (const Compiled_branch& branch : out.branches) {
    order.push_back(branch.label);
  }
  if (summary.self_trigger_labels != order) {
    drifted(name, "choice compiler image self-trigger labels drifted from branch order");
  }
  std::vector<session_contract::Contributor> contributors;
  bool sends = false;
  for (const Compiled_branch& branch : out.branches) {
    sends = sends || sends_anything(branch.round);
    for (const auto& pair : walked_pairs(branch.round, true)) {
      contributors.push_back(session_contract::Contributor{.label = branch.label, .pair = pair});
    }
  }
  bool same_contributors = summary.contributors.size() == contributors.size();
  for (std::size_t i = 0; same_contributors && i < contributors.size(); ++i) {
    same_contributors = summary.contributors[i].label == contributors[i].label &&
                        same_pairs(env, {summary.contributors[i].pair}, {contributors[i].pair});
  }
  if (!same_contributors) {
    drifted(name, "extracted choice compiler image contributors drifted from the source session "
                  "surface");
  }
  if (summary.has_send_aggregate != sends) {
    drifted(name, "extracted choice compiler image send-aggregate occupancy drifted from the "
                  "source session surface");
  }
  for (const Compiled_branch& branch : out.branches) {
    auto want = walked_pairs(branch.round, false);
    auto block = std::find_if(summary.recv_blocks.begin(), summary.recv_blocks.end(),
                              [&](const auto& blk) { return blk.label == branch.label; });
    if (block == summary.recv_blocks.end()) {
      if (!want.empty()) {
        drifted(name, "choice compiler image summary omitted recv-blocks for branch " +
                          branch.label);
      }
      continue;
    }
    if (!same_pairs(env, block->pairs, want)) {
      drifted(name, "extracted choice compiler image branch " + branch.label +
                        " recv family drifted from the source session surface");
    }
  }
  if (summary.done_to_parent_labels != labels_where(out.branches, false)) {
    drifted(name, "extracted choice compiler image done-to-parent routing drifted from the "
                  "source session surface");
  }
  if (summary.done_to_discard_labels != labels_where(out.branches, true)) {
    drifted(name, "extracted choice compiler image done-to-discard routing drifted from the "
                  "source session surface");
  }
  if (!summary.has_done) {
    drifted(name, "extracted choice compiler image done occupancy drifted from the source "
                  "session surface");
  }
}

void check_choice_image_boundary(const validation::Type_env& env, const std::string& name,
                                 const Compiled_protocol& out,
                                 const session_core::Morphism_image& image) {
  using session_core::Wire_role;
  const std::string in = "choice morphism image input boundary";
  const std::string outs = "choice morphism image output boundary";
  const auto& inputs = image.boundary.inputs;
  if (inputs.size() != 2 || inputs[0].role != Wire_role::carrier ||
      inputs[1].role != Wire_role::trigger) {
    drifted(name, in + " exposed unexpected wire " + std::to_string(inputs.size()));
  }
  if (!validation::type_eq(env, session_contract::type_expr_of_wire(inputs[0].type),
                           out.carrier)) {
    drifted(name, in + " payload type drifted from the proof-owned boundary");
  }
  std::vector<Type_expr_ptr> recvs;
  bool sends = false;
  for (const Compiled_branch& branch : out.branches) {
    sends = sends || sends_anything(branch.round);
    for (const Walked_step& step : branch.round.steps) {
      if (!step.send) {
        recvs.push_back(step.payload);
      }
    }
  }
  std::size_t aggregates = 0;
  std::size_t units = 0;
  std::vector<Type_expr_ptr> payloads;
  for (const auto& w : image.boundary.outputs) {
    switch (w.role) {
      case Wire_role::send_aggregate:
        ++aggregates;
        if (!validation::type_eq(env, session_contract::type_expr_of_wire(w.type),
                                 out.ctrl_in_type)) {
          drifted(name, outs + " payload type drifted from the proof-owned boundary");
        }
        break;
      case Wire_role::recv_payload:
        payloads.push_back(session_contract::type_expr_of_wire(w.type));
        break;
      case Wire_role::done:
        ++units;
        break;
      default:
        drifted(name, outs + " exposed unexpected wire " + session_core::wire_type_text(w.type));
    }
  }
  if (aggregates > 1) {
    drifted(name, outs + " exposed multiple send aggregates");
  }
  if (sends && aggregates == 0) {
    drifted(name, outs + " omitted the required send aggregate");
  }
  if (!sends && aggregates != 0) {
    drifted(name, outs + " exposed unexpected send aggregate");
  }
  if (units == 0) {
    drifted(name, outs + " omitted the required unit output");
  }
  if (units > 1) {
    drifted(name, outs + " exposed multiple unit outputs");
  }
  if (payloads.size() < recvs.size()) {
    drifted(name, outs + " exposed too few payload outputs");
  }
  if (payloads.size() > recvs.size()) {
    drifted(name, outs + " exposed too many payload outputs");
  }
  for (std::size_t i = 0; i < recvs.size(); ++i) {
    if (!validation::type_eq(env, payloads[i], recvs[i])) {
      drifted(name, outs + " payload type drifted from the proof-owned boundary");
    }
  }
}

// The branches' route shells: the admitted entries are copied to the label
// stream and to one route per branch, whose entries trigger the branch's
// cells; every branch's cells read the control output. int_done gets a token
// whenever a round ends, looping branches included.
void compile_choice_route_shell(Fragment_builder& b, const std::string& name,
                                Compiled_protocol& out, const std::string& entries_in,
                                const std::string& admitted, const std::string& int_done) {
  auto string_t = syntax::make_prim(syntax::Prim::string);
  std::vector<std::string> leaves{entries_in};
  std::vector<std::string> routes{b.new_channel("td_out", out.carrier)};
  std::vector<std::pair<std::string, Type_expr_ptr>> payloads;
  std::vector<std::pair<std::string, Type_expr_ptr>> rearm;
  std::vector<std::pair<std::string, Type_expr_ptr>> completions;
  std::vector<std::string> branch_routes;
  for (std::size_t i = 0; i < out.branches.size(); ++i) {
    branch_routes.push_back(b.new_channel("td_out", out.carrier));
  }
  routes.insert(routes.end(), branch_routes.begin(), branch_routes.end());
  b.copy_tree("id", "cp", "cc", out.carrier, admitted, routes);
  b.map("td", out.carrier, string_t, field_path("__label"), routes.front(), *out.choice_labels);

  for (std::size_t i = 0; i < out.branches.size(); ++i) {
    const Compiled_branch& branch = out.branches[i];
    std::optional<std::string> label = branch.label;
    // The branch's route shell: its admitted entries become its trigger.
    std::string mine = b.new_channel("td_out", out.carrier);
    std::string trigger = b.new_channel("int_trig", unit());
    b.process(b.name("td"), stream(out.carrier), stream(out.carrier),
              syntax::impl::Filter{step_filter(0, label)}, {branch_routes[i], mine});
    b.map("td", out.carrier, unit(), syntax::make_expr({syntax::expr::Null{}}), mine, trigger);
    std::string completion = trigger;
    if (!branch.round.steps.empty()) {
      Body body = linear_body(b, name, branch.round, serial_barrier_plan(branch.round),
                              out.carrier, trigger, label,
                              /*sendless_entry=*/!branch.send_step.has_value());
      leaves.insert(leaves.end(), body.inputs.begin(), body.inputs.end());
      payloads.insert(payloads.end(), body.sends.begin(), body.sends.end());
      out.recv_sources.insert(out.recv_sources.end(), body.recvs.begin(), body.recvs.end());
      completion = body.completion;
    }
    if (branch.round.looping) {
      // A looping branch's rounds reopen the gate but never end the
      // conversation.
      rearm.emplace_back(completion, unit());
    } else {
      std::string to_gate = b.new_channel("cc", unit());
      std::string to_done = b.new_channel("cc", unit());
      b.copy("cp", unit(), completion, to_gate, to_done);
      rearm.emplace_back(to_gate, unit());
      completions.emplace_back(to_done, unit());
    }
  }
  b.merge_tree("id", "mg", "mc", Structural::merge_all, rearm, int_done, unit());
  b.copy_tree("id", "cp", "cc", out.carrier, out.ctrl_out, leaves);
  b.merge_tree("id", "mg", "mc", Structural::merge_all, payloads, out.ctrl_in, out.ctrl_in_type);
  b.merge_tree("id", "mg", "mc", Structural::merge_all, completions, out.done, unit());
}

// The choice network from the core's morphism image: the admitted entries and
// the envelopes that are not entries land together on the ingress landing
// channel, whose envelopes the image's branches filter by label and step; the
// image's send aggregate is the control input, its receive payloads are the
// recv wrapper sources, and its done token ends the round (int_done) and is
// reported on the done channel.
void compile_choice_from_morphism_image(const validation::Type_env& env,
                                        const syntax::Protocol_decl& protocol,
                                        Fragment_builder& b, Compiled_protocol& out,
                                        const std::string& entries_in,
                                        const std::string& admitted, const std::string& int_done) {
  const std::string& name = protocol.name;
  auto summary =
      session_contract::choice_compiler_image_summary_of_session_type(env, protocol.session);
  if (!summary) {
    drifted(name, "supported choice compile input missing compiler-image summary");
  }
  check_choice_image_summary(env, name, out, *summary);
  auto image = session_contract::sluiceway_morphism_image_of_session_type(env, protocol.session);
  if (!image) {
    drifted(name, "supported choice compile input missing canonical morphism image");
  }
  check_choice_image_boundary(env, name, out, *image);

  auto string_t = syntax::make_prim(syntax::Prim::string);
  std::string rest_in = b.new_channel("fi", out.carrier);
  std::string rest = b.new_channel("fo", out.carrier);
  std::string to_labels = b.new_channel("cc", out.carrier);
  std::string landed = b.new_channel("cc", out.carrier);
  out.choice_ingress = b.new_channel("choice_ingress", out.carrier);
  b.copy_tree("id", "cp", "cc", out.carrier, out.ctrl_out, {entries_in, rest_in});
  b.process(b.name("fl"), stream(out.carrier), stream(out.carrier),
            syntax::impl::Filter{syntax::make_expr(
                {syntax::expr::Unary{syntax::Unop::not_, any_entry_filter(out.branches)}})},
            {rest_in, rest});
  b.copy("cp", out.carrier, admitted, to_labels, landed);
  b.map("td", out.carrier, string_t, field_path("__label"), to_labels, *out.choice_labels);
  b.merge_tree("id", "mg", "mc", Structural::merge_all,
               {{landed, out.carrier}, {rest, out.carrier}}, *out.choice_ingress, out.carrier);

  // The image drops the parent's trigger: each branch starts from its
  // entries, which the gate has already admitted one round at a time.
  std::string no_trigger = b.new_channel("td", unit());
  b.process(b.name("empty"), stream(unit()), stream(unit()), Structural::empty, {no_trigger});
  std::vector<std::string> outputs;
  if (summary->has_send_aggregate) {
    outputs.push_back(out.ctrl_in);
  }
  for (const Compiled_branch& branch : out.branches) {
    for (const Walked_step& step : branch.round.steps) {
      if (step.send) {
        continue;
      }
      std::string payload = b.new_channel("rp", step.payload);
      out.recv_sources.push_back(Recv_wrapper_source{.label = branch.label,
                                                     .payload = step.payload,
                                                     .index = step.index,
                                                     .payload_channel = payload,
                                                     .done_channel = {}});
      outputs.push_back(payload);
    }
  }
  std::string inner_done = b.new_channel("int_done", unit());
  outputs.push_back(inner_done);
  morphism_interp::Emitted_term term;
  try {
    term = morphism_interp::emit_morphism_image_exn(*image, {*out.choice_ingress, no_trigger},
                                                    outputs, b.fresh());
  } catch (const morphism_interp::Interpretation_error& e) {
    throw Desugar_error(name + ": " + e.what());
  }
  if (!term.seeded.empty()) {
    drifted(name, "choice morphism image emitted unexpected seeded channels");
  }
  b.channels.insert(b.channels.end(), term.channels.begin(), term.channels.end());
  b.bindings.insert(b.bindings.end(), term.bindings.begin(), term.bindings.end());
  b.spawns.insert(b.spawns.end(), term.spawns.begin(), term.spawns.end());
  b.copy("cp", unit(), inner_done, int_done, out.done);
}

void compile_choice(const validation::Type_env& env, const syntax::Protocol_decl& protocol,
                    Fragment_builder& b, Compiled_protocol& out) {
  const std::string& name = protocol.name;
  const auto& branches = std::visit(
      overloaded{
          [](const session::Select& x) -> const auto& { return x.branches; },
          [](const session::Offer& x) -> const auto& { return x.branches; },
          [&](const auto&) -> const std::vector<std::pair<std::string, syntax::Session_type_ptr>>& {
            throw Desugar_error(name + ": choice compile input requires a top-level select or offer");
          },
      },
      protocol.session->v);
  if (branches.empty()) {
    throw Desugar_error(name +
                        ": whole-choice public input requires a non-empty top-level select or offer");
  }
  std::vector<Type_expr_ptr> envelopes;
  std::vector<Type_expr_ptr> sends;
  for (const auto& [label, session] : branches) {
    std::optional<Walked_round> round = walk_linear(name, session);
    if (!round) {
      throw nested_choice(name);
    }
    check_message_types(env, name, *round);
    Compiled_branch branch{.label = label, .round = *round, .entry = unit(), .send_step = {},
                           .route = {}};
    if (!round->steps.empty() && round->steps.front().send) {
      branch.entry = round->steps.front().payload;
      branch.send_step = 0;
    } else {
      envelopes.push_back(session_contract::labelled_choice_envelope_type(unit()));
      if (!round->steps.empty()) {
        auto first = validation::resolve(env, round->steps.front().payload);
        bool ambiguous = std::holds_alternative<type::Unit>(first->v);
        if (const auto* p = std::get_if<type::Prim>(&first->v)) {
          ambiguous = p->prim == syntax::Prim::json;
        }
        if (ambiguous) {
          throw Desugar_error(name + ": choice branch " + label + " starts by receiving " +
                              printer::pp_type_expr(round->steps.front().payload) +
                              ", which cannot be told apart from its entry");
        }
      }
    }
    branch.route = session_contract::labelled_choice_envelope_type(branch.entry);
    for (const auto& step : round->steps) {
      envelopes.push_back(session_contract::labelled_choice_envelope_type(step.payload));
      if (step.send) {
        sends.push_back(step.payload);
      }
    }
    out.branches.push_back(std::move(branch));
  }
  check_choice_views(env, name, out,
                     session_contract::choice_graph_of_session_type(env, protocol.session),
                     session_contract::choice_public_contract_of_session_type(env, protocol.session),
                     session_contract::choice_wrapper_view_of_session_type(env, protocol.session));
  out.carrier = carrier_of(envelopes);
  out.ctrl_in_type = send_type_of(sends);
  b.channel(out.done, unit());
  b.channel(out.ctrl_out, out.carrier);
  b.channel(out.ctrl_in, out.ctrl_in_type);

  // One round at a time, as in a linear protocol: a round is admitted by
  // its trigger and the gate, which the end of the round before reopens.
  // The admitted round takes the next entry envelope; the entry starts its
  // branch and gives the round's label, so the labels leave in the order the
  // rounds run, which is the order of the requests the peer sees.
  out.trigger = b.new_channel("trigger", unit());
  std::string gate = b.name("gate");
  b.channel(gate, unit(), /*seeded=*/true);
  std::string int_trig = b.new_channel("int_trig", unit());
  std::string int_done = b.new_channel("int_done", unit());
  std::string gate_out = b.new_channel("gate_out", unit_pair());
  auto string_t = syntax::make_prim(syntax::Prim::string);
  out.choice_labels = b.new_channel("labels", string_t);

  auto pair_t = syntax::make_product({unit(), out.carrier});
  std::string entries_in = b.new_channel("fi", out.carrier);
  std::string entries = b.new_channel("td_out", out.carrier);
  std::string admitted_pair = b.new_channel("td_out", pair_t);
  std::string admitted = b.new_channel("td_out", out.carrier);
  b.process(b.name("td"), stream(out.carrier), stream(out.carrier),
            syntax::impl::Filter{any_entry_filter(out.branches)}, {entries_in, entries});
  b.process(b.name("td"), stream(pair_t), stream(pair_t), Structural::barrier,
            {int_trig, entries, admitted_pair});
  b.process(b.name("td"), stream(pair_t), stream(out.carrier), syntax::impl::Project{1},
            {admitted_pair, admitted});

  if (choice_takes_image_path(env, protocol, out)) {
    compile_choice_from_morphism_image(env, protocol, b, out, entries_in, admitted, int_done);
  } else {
    compile_choice_route_shell(b, name, out, entries_in, admitted, int_done);
  }
  b.process(b.name("sr_bar"), stream(unit_pair()), stream(unit_pair()), Structural::barrier,
            {out.trigger, gate, gate_out});
  b.process(b.name("sr_pr"), stream(unit_pair()), stream(unit()), syntax::impl::Project{0},
            {gate_out, int_trig});
  b.id("id", unit(), int_done, gate);
}

}  // namespace internal

// ---------------------------------------------------------------- walking

std::optional<Walked_round> walk_linear(const std::string& name,
                                        const syntax::Session_type_ptr& session) {
  if (std::holds_alternative<session::Select>(session->v) ||
      std::holds_alternative<session::Offer>(session->v)) {
    return std::nullopt;
  }
  Walked_round out;
  syntax::Session_type_ptr s = session;
  for (;;) {
    bool done = std::visit(
        overloaded{
            [&](const session::End&) { return true; },
            [&](const session::Loop&) {
              out.looping = true;
              return true;
            },
            [&](const session::Send& x) {
              out.steps.push_back(Walked_step{.send = true,
                                              .payload = x.message,
                                              .index = static_cast<int>(out.steps.size())});
              s = x.next;
              return false;
            },
            [&](const session::Recv& x) {
              out.steps.push_back(Walked_step{.send = false,
                                              .payload = x.message,
                                              .index = static_cast<int>(out.steps.size())});
              s = x.next;
              return false;
            },
            [&](const session::Select&) -> bool { throw internal::nested_choice(name); },
            [&](const session::Offer&) -> bool { throw internal::nested_choice(name); },
        },
        s->v);
    if (done) {
      return out;
    }
  }
}

// ---------------------------------------------------------------- compiling

Compiled_protocol compile_protocol(const syntax::Protocol_decl& protocol,
                                   const validation::Type_env& env,
                                   const std::unordered_set<std::string>& used_names) {
  lowering::Fresh fresh = lowering::borrow_fresh(used_names);
  Fragment_builder b(fresh, env);
  Compiled_protocol out;
  out.done = b.name("done");
  out.ctrl_out = b.name("ctrl_out");
  out.ctrl_in = b.name("ctrl_in");
  if (auto round = walk_linear(protocol.name, protocol.session)) {
    internal::compile_linear(env, protocol, std::move(*round), b, out);
  } else {
    internal::compile_choice(env, protocol, b, out);
  }
  out.network.bindings = std::move(b.bindings);
  out.network.channels = std::move(b.channels);
  out.network.spawns = std::move(b.spawns);
  out.network.seeded = std::move(b.seeded);
  return out;
}

std::optional<session_contract::Endpoint_interface_plan> endpoint_interface_plan_of_session_type(
    const validation::Type_env& env, const std::string& name,
    const syntax::Session_type_ptr& session) {
  std::optional<Walked_round> round = walk_linear(name, session);
  if (!round) {
    return std::nullopt;
  }
  internal::check_message_types(env, name, *round);
  return internal::checked_linear_views(env, name, session, *round).plan;
}

}  // namespace language::protocol_compile
