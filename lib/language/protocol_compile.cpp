/*
 * Lowers a protocol's session type into a dataflow network of channel declarations, process
 * bindings, spawns and seeded channel names. walk_linear flattens a session with no choice into
 * numbered send and receive steps. compile_protocol passes such a round to compile_linear and
 * passes a session that opens with a choice to compile_choice. compile_linear checks the walked
 * steps against several session_contract readouts. compile_gated_shell and linear_body then emit,
 * for each step, a filter, a barrier, a copy, two projections and a payload map, chained so that a
 * step waits on an earlier step's done channel. Fragment_builder collects all of this through one
 * shared fresh-name source, and compile_protocol moves its four lists into the result at the end.
 */
#include "lib/language/protocol_compile.h"

#include <algorithm>
#include <variant>

#include "lib/language/morphism_interp.h"
#include "lib/language/overloaded.h"
#include "lib/language/protocol_compile_internal.h"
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


// ---------------------------------------------------------------- types

Type_expr_ptr carrier_of(std::vector<Type_expr_ptr> types) {
  // If sum_type_of_types gives back no sum, the carrier falls back to unit.
  auto sum = session_contract::sum_type_of_types(std::move(types));
  return sum ? *sum : syntax::make_unit();
}

// Gives the element type of a stream that merges streams of a and b. Equal types are returned
// unchanged. Otherwise both are flattened into sum variants and deduplicated by type_eq, with a's
// variants first. For example, a = Int and b = Int + Str give the variants [Int, Str] and so the
// sum Int + Str.
Type_expr_ptr merge_result_type(const validation::Type_env& env, const Type_expr_ptr& a,
                                const Type_expr_ptr& b) {
  if (validation::type_eq(env, a, b)) {
    return a;
  }
  std::vector<Type_expr_ptr> variants;
  auto add = [&](const Type_expr_ptr& t) {
    // Each variant is added only if no type_eq match is already present, so nested or repeated
    // variants collapse into one flat list.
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
  // A single surviving variant is returned bare rather than wrapped in a one-element sum.
  return variants.size() == 1 ? variants.front() : syntax::make_sum(std::move(variants));
}

// ---------------------------------------------------------------- builder

std::string Fragment_builder::name(std::string_view prefix) { return fresh_(prefix); }

// Interprets a morphism image into channels, bindings and spawns, drawing names from the builder's
// own fresh_ source so they cannot clash with names already emitted. Interpretation errors are
// rethrown as Desugar_error with error_prefix in front.
void Fragment_builder::emit_image(const session_core::Morphism_image& image,
                                  const std::vector<std::string>& inputs,
                                  const std::vector<std::string>& outputs,
                                  const std::string& error_prefix,
                                  const std::string& seeded_error) {
  morphism_interp::Emitted_term term;
  try {
    term = morphism_interp::emit_morphism_image_exn(image, inputs, outputs, fresh_);
  } catch (const morphism_interp::Interpretation_error& e) {
    throw Desugar_error(error_prefix + e.what());
  }
  // The term's seeded channels are not copied into this builder's seeded list, so any image that
  // needs them is refused outright rather than emitted half-wired.
  if (!term.seeded.empty()) {
    throw Desugar_error(seeded_error);
  }
  // Only after both checks pass is anything appended, so a failed image leaves the builder
  // unchanged.
  channels.insert(channels.end(), term.channels.begin(), term.channels.end());
  bindings.insert(bindings.end(), term.bindings.begin(), term.bindings.end());
  spawns.insert(spawns.end(), term.spawns.begin(), term.spawns.end());
}

// Declares a channel and, when it is seeded, also records its name, so that compile_protocol can
// hand the list to network.seeded.
void Fragment_builder::channel(const std::string& name, const Type_expr_ptr& t, bool seeded) {
  channels.push_back(Channel_decl{.name = name, .type = t, .seeded = seeded});
  if (seeded) {
    // this-> picks out the member list, because the parameter of the same name would otherwise
    // hide it.
    this->seeded.push_back(name);
  }
}

// Draws a fresh name from prefix, declares an unseeded channel with it and returns the name so
// callers can wire it.
std::string Fragment_builder::new_channel(std::string_view prefix, const Type_expr_ptr& t) {
  std::string n = name(prefix);
  channel(n, t);
  return n;
}

// Each call adds one binding and one spawn of that binding under the same name, so every process
// is a one-off definition. The channel names become positional spawn arguments in the given order:
// inputs first, then outputs, as the helpers below pass them.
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

// A pass-through from input to output, used to join two already-named channels.
void Fragment_builder::id(std::string_view prefix, const Type_expr_ptr& t, const std::string& input,
                          const std::string& output) {
  process(name(prefix), syntax::make_stream(t), syntax::make_stream(t), Structural::id,
          {input, output});
}

// A single binary copy; the output is a stream of (t, t) pairs split over out0 and out1.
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

// Fans input out to every name in outputs with a chain of binary copies. For three outputs [o0,
// o1, o2], the first copy sends input to o0 and to a fresh channel c. The second copy sends c to
// o1 and to o2, because j + 2 equals the size there. So n outputs take n - 1 copies and n - 2
// fresh channels.
void Fragment_builder::copy_tree(std::string_view id_prefix, std::string_view copy_prefix,
                                 std::string_view channel_prefix, const Type_expr_ptr& t,
                                 const std::string& input,
                                 const std::vector<std::string>& outputs) {
  // No outputs means nothing is emitted, and input is left unread.
  if (outputs.empty()) {
    return;
  }
  // One output needs no copy, only an id.
  if (outputs.size() == 1) {
    id(id_prefix, t, input, outputs.front());
    return;
  }
  std::string acc = input;
  for (std::size_t j = 0; j + 1 < outputs.size(); ++j) {
    std::string binding = name(copy_prefix);
    // The last copy writes straight into the final output; every earlier copy gets a fresh channel
    // that feeds the next copy.
    std::string next = j + 2 == outputs.size() ? outputs.back() : new_channel(channel_prefix, t);
    process(binding, syntax::make_stream(t), syntax::make_stream(syntax::make_product({t, t})),
            Structural::copy, {acc, outputs[j], next});
    acc = next;
  }
}

// Folds the (channel, type) leaves left to right with binary processes of the given kind. Each
// process reads the pair (accumulated type, leaf type). For leaves [(a, Int), (b, Str), (c, Int)],
// the first process merges a and b into a fresh channel typed Int + Str. The second merges that
// channel with c straight into output, typed output_type.
void Fragment_builder::merge_tree(
    std::string_view id_prefix, std::string_view merge_prefix, std::string_view channel_prefix,
    Structural kind, const std::vector<std::pair<std::string, Type_expr_ptr>>& leaves,
    const std::string& output, const Type_expr_ptr& output_type) {
  if (leaves.empty()) {
    return;
  }
  // A single leaf is forwarded with id under its own type, not under output_type.
  if (leaves.size() == 1) {
    id(id_prefix, leaves.front().second, leaves.front().first, output);
    return;
  }
  auto [acc, acc_type] = leaves.front();
  for (std::size_t i = 1; i < leaves.size(); ++i) {
    const auto& [leaf, leaf_type] = leaves[i];
    std::string binding = name(merge_prefix);
    bool last = i + 1 == leaves.size();
    // Intermediate channels get the deduplicated sum from merge_result_type. Only the final step
    // takes the caller's output_type, so the output channel's declared type is honoured.
    Type_expr_ptr result = last ? output_type : merge_result_type(env_, acc_type, leaf_type);
    std::string next = last ? output : new_channel(channel_prefix, result);
    process(binding, syntax::make_stream(syntax::make_product({acc_type, leaf_type})),
            syntax::make_stream(result), kind, {acc, leaf, next});
    acc = next;
    acc_type = result;
  }
}

namespace internal {

// Builds the error rather than throwing it, so callers can throw it from inside expressions such
// as visitor lambdas.
Desugar_error nested_choice(const std::string& name) {
  return Desugar_error(name + ": nested choice not yet supported (requires path-based addressing)");
}

// Rejects the whole protocol on the first step whose payload session_contract cannot turn into a
// primitive form. The message names the printed type.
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

// Returns false as soon as two steps share both direction and payload type. For example, in send
// Int, recv Str, send Int, steps 0 and 2 collide. check_linear_readout treats a missing interface
// plan as an error only when this returns true.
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

// The carrier is the sum of each step's linear envelope type, one entry per step, so the control
// stream can carry the message of any step in the round.
Type_expr_ptr carrier_of_round(const Walked_round& round) {
  std::vector<Type_expr_ptr> envelopes;
  for (const auto& s : round.steps) {
    envelopes.push_back(session_contract::linear_envelope_type(s.payload));
  }
  return carrier_of(std::move(envelopes));
}

// With no send steps, ctrl_in is typed unit; otherwise it is the sum of the send payloads.
Type_expr_ptr send_type_of(const std::vector<Type_expr_ptr>& sends) {
  if (sends.empty()) {
    return syntax::make_unit();
  }
  return carrier_of(sends);
}

// Short builders for the unit type, the (unit, unit) pair that gate barriers emit, and stream
// types.
Type_expr_ptr unit() { return syntax::make_unit(); }
Type_expr_ptr unit_pair() { return syntax::make_product({unit(), unit()}); }
Type_expr_ptr stream(Type_expr_ptr t) { return syntax::make_stream(std::move(t)); }

// A one-segment path expression that reads the named field of the record flowing through a filter
// or map.
syntax::Expr_ptr field_path(std::string field) {
  return syntax::make_expr({syntax::expr::Path{{std::move(field)}}});
}

syntax::Expr_ptr equals(syntax::Expr_ptr l, syntax::Expr_ptr r) {
  return syntax::make_expr({syntax::expr::Binary{syntax::Binop::eq, std::move(l), std::move(r)}});
}

// `__step = i`, or `(__label = "L") && (__step = i)` in a branch of a choice.
syntax::Expr_ptr step_filter(int index, const std::optional<std::string>& label) {
  // The step number is compared as an Int literal against the carrier's __step field.
  auto step = equals(field_path("__step"), syntax::make_expr({syntax::expr::Int{index}}));
  // Without a label, the filter is the step test alone; with a label, both tests must hold.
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
  // Compares the carrier's payload field with null, using eq when is_null is true and neq
  // otherwise.
  return syntax::make_expr({syntax::expr::Binary{is_null ? syntax::Binop::eq : syntax::Binop::neq,
                                                 field_path("payload"),
                                                 syntax::make_expr({syntax::expr::Null{}})}});
}


// Step i waits for step i - 1, so the steps of a round happen in order.
std::vector<std::optional<int>> serial_barrier_plan(const Walked_round& round) {
  // For steps with indices 0, 1 and 2, the plan is [none, 0, 1]. The first step waits only on the
  // trigger, and each later step waits on the step just before it.
  std::vector<std::optional<int>> plan;
  std::optional<int> frontier;
  for (const auto& s : round.steps) {
    plan.push_back(frontier);
    frontier = s.index;
  }
  return plan;
}

// Builds the per-step pipelines of a round. For each step, its carrier input is filtered to that
// step's messages. A barrier pairs each message with a token from the wait channel, and the pair
// is copied. Projection 1 yields the carrier, which is mapped to its payload field; projection 0
// yields a unit on the step's done channel. A step whose plan entry is empty waits on
// internal_trigger; otherwise it waits on the done channel of the step its entry names.
Body linear_body(Fragment_builder& b, const std::string& name, const Walked_round& round,
                 const std::vector<std::optional<int>>& plan, const Type_expr_ptr& carrier,
                 const std::string& internal_trigger, const std::optional<std::string>& label,
                 bool sendless_entry) {
  Body out;
  // Holds only steps already emitted, so a plan entry can point only to an earlier step.
  std::vector<std::pair<int, std::string>> done_of;  // (step index, done channel)
  auto pair_t = syntax::make_product({unit(), carrier});
  for (std::size_t k = 0; k < round.steps.size(); ++k) {
    const Walked_step& step = round.steps[k];
    // A repeated step index would leave the done lookup ambiguous, so it is rejected before any
    // channel is made.
    if (std::any_of(done_of.begin(), done_of.end(),
                    [&](const auto& d) { return d.first == step.index; })) {
      throw Desugar_error(name + ": duplicate step index " + std::to_string(step.index) +
                          " in inner linear emission");
    }
    std::string wait = internal_trigger;
    // A plan entry that names a step not yet emitted (a later one, or one not in this round) has
    // no done channel to wait on, and is rejected.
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
    // The label, when present, restricts the filter to messages of one choice branch.
    syntax::Expr_ptr filter = step_filter(step.index, label);
    // Only the first step of a round can be the sendless entry, so the extra non-null test applies
    // to k == 0 alone.
    if (sendless_entry && k == 0) {
      // The branch's entry marker carries the same label and step, with a
      // null payload: it starts the branch and is no received message.
      filter = both(filter, payload_is_null(false));
    }
    b.process(b.name("fl"), stream(carrier), stream(carrier), syntax::impl::Filter{filter},
              {fi, fo});
    // Arguments are wait, fo and bo: each output pair consumes one token from wait and one
    // filtered message, so this step fires only after its predecessor's done, or after the trigger
    // for a first step.
    b.process(b.name("br"), stream(pair_t), stream(pair_t), Structural::barrier, {wait, fo, bo});
    b.process(b.name("bc"), stream(pair_t), stream(syntax::make_product({pair_t, pair_t})),
              Structural::copy, {bo, b0, b1});
    // The two projections split the copied pair: pj carries the message on to the payload map, and
    // dn signals that this step is done.
    b.process(b.name("p1"), stream(pair_t), stream(carrier), syntax::impl::Project{1}, {b0, pj});
    b.process(b.name("p0"), stream(pair_t), stream(unit()), syntax::impl::Project{0}, {b1, dn});
    // Sends and receives get different name prefixes for both the map binding and its payload
    // channel, but are wired the same way.
    std::string binding = b.name(step.send ? "mp" : "rm");
    std::string payload = b.new_channel(step.send ? "pl" : "rp", step.payload);
    b.process(binding, stream(carrier), stream(step.payload),
              syntax::impl::Map{field_path("payload")}, {pj, payload});
    // Every step's filter input is collected so that compile_gated_shell can copy ctrl_out into
    // each of them.
    out.inputs.push_back(fi);
    if (step.send) {
      // A send's payload channel becomes a merge leaf for ctrl_in; a receive's channel is instead
      // reported as a wrapper source, along with its done channel.
      out.sends.emplace_back(payload, step.payload);
    } else {
      out.recvs.push_back(Recv_wrapper_source{.label = label,
                                              .payload = step.payload,
                                              .index = step.index,
                                              .payload_channel = payload,
                                              .done_channel = dn});
    }
    done_of.emplace_back(step.index, dn);
    // Overwritten on each step, so the body's completion is the done channel of the last step in
    // the round.
    out.completion = dn;
  }
  return out;
}

// Steps match on direction, index and payload type, with payloads compared through the type
// environment.
bool same_step(const validation::Type_env& env, const Step& a, const Step& b) {
  return a.direction == b.direction && a.index == b.index &&
         validation::type_eq(env, a.payload, b.payload);
}

// Order-sensitive: the same steps in another order, or a different count, do not match.
bool same_steps(const validation::Type_env& env, const std::vector<Step>& a,
                const std::vector<Step>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](const Step& x, const Step& y) { return same_step(env, x, y); });
}

// Pairs match element by element on index and payload type, in order.
bool same_pairs(const validation::Type_env& env, const std::vector<Payload_pair>& a,
                const std::vector<Payload_pair>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](const Payload_pair& x, const Payload_pair& y) {
           return x.index == y.index && validation::type_eq(env, x.payload, y.payload);
         });
}

// Restates the walked round in session_core's Step form, so it can be compared with contract
// readouts.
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

// Keeps the steps of one direction with their original indices. For send, recv, send, the send
// pairs keep indices 0 and 2.
std::vector<Payload_pair> walked_pairs(const Walked_round& round, bool send) {
  std::vector<Payload_pair> out;
  for (const auto& s : round.steps) {
    if (s.send == send) {
      out.push_back(Payload_pair{.payload = s.payload, .index = s.index});
    }
  }
  return out;
}

// Every drift check reports through this one throw, as the protocol name followed by the reason.
[[noreturn]] void drifted(const std::string& name, const std::string& what) {
  throw Desugar_error(name + ": " + what);
}

// Gathers what session_contract reads from the session: steps, interface plan, round graph, target
// cells, and whether a current compiler image exists and is a unit feedback closure image. A shell
// image is asked for only when the round has steps: the looping closure form for looping rounds,
// the terminating shell form otherwise. check_linear_readout does the comparing.
Linear_views checked_linear_views(const validation::Type_env& env, const std::string& name,
                                  const syntax::Session_type_ptr& session,
                                  const Walked_round& round) {
  Linear_readout readout{
      .steps = session_contract::linearise_session_type(env, session),
      .plan = session_contract::endpoint_interface_plan_of_session_type(env, session),
      .graph = session_contract::round_graph_of_session_type(env, session),
      .cells = session_contract::target_cells_of_session_type(env, session)};
  auto current = session_contract::current_compiler_image_of_session_type(env, session);
  readout.current_image = current.has_value();
  readout.current_image_closed =
      current && std::holds_alternative<session_core::Unit_feedback_closure_image>(*current);
  if (!round.steps.empty()) {
    readout.shell_image =
        round.looping
            ? session_contract::looping_closed_closure_image_of_session_type(env, session).has_value()
            : session_contract::terminating_shell_morphism_image_of_session_type(env, session)
                  .has_value();
  }
  return check_linear_readout(env, name, round, readout);
}

// Checks the readout against the walked round and against itself, throwing on the first mismatch.
// The order is: steps, plan, round graph, route keys, barrier stages, target cells, barrier waits,
// and finally the images. It returns the interface plan and the per-step waits to use when
// emitting.
Linear_views check_linear_readout(const validation::Type_env& env, const std::string& name,
                                  const Walked_round& round, const Linear_readout& readout) {
  Linear_views views;
  // The serial plan is what is returned when there is no interface plan; when the checks all pass,
  // it is replaced by the graph's waits.
  views.waits = serial_barrier_plan(round);
  std::vector<Step> walked = walked_steps(round);
  // An absent step readout skips this check, while one that is present must match exactly.
  if (readout.steps && !same_steps(env, *readout.steps, walked)) {
    drifted(name, "extracted step spine drifted from the source session surface");
  }
  views.plan = readout.plan;
  // A missing plan is accepted only when some direction and payload type repeat across steps
  // (in_fragment is false). The round is then emitted with serial waits and none of the later
  // checks.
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
  // Receive indices are compared as a plain ordered list, besides the pair checks above.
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
  // The barrier plan's stages must name the same steps, in the same order, as the graph's route
  // keys.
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
  // Each cell's stage must agree with the graph's stage at the same position, on both frontier and
  // step.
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
    // A cell's projection type stands in as the payload, and its route key's step as the index, so
    // cells compare against the plan's pairs.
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
    // A stage's step index must lie in [0, number of steps) and appear once. For example, stage
    // step 2 may wait on frontier 0 or 1, but a frontier of 2 or more is rejected.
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
  // Every step must get a stage, or some step would have no wait entry.
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) {
    drifted(name, "round graph steps drifted from endpoint interface plan");
  }
  // Image checks come last, after every structural check has passed.
  if (!readout.current_image) {
    drifted(name, "supported linear input missing current compiler image");
  }
  // A looping round with steps needs the current image in its closed-feedback form.
  if (round.looping && !round.steps.empty() && !readout.current_image_closed) {
    drifted(name, "looping current compiler path expected a closed looping image");
  }
  if (!round.steps.empty() && !readout.shell_image) {
    drifted(name, round.looping ? "supported looping linear input missing closed looping current "
                                  "image"
                                : "supported linear input missing terminating shell image");
  }
  views.waits = std::move(waits);
  return views;
}

void compile_linear(const validation::Type_env& env, const syntax::Protocol_decl& protocol,
                    Walked_round round, Fragment_builder& b, Compiled_protocol& out) {
  // Order matters. The carrier and ctrl_in type are worked out before the three reserved names are
  // declared with them. The checks then run before any other network piece is emitted.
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
  // The names were chosen in compile_protocol; this is where they are declared with types, with
  // done typed unit and ctrl_out typed as the carrier.
  b.channel(out.done, unit());
  b.channel(out.ctrl_out, out.carrier);
  b.channel(out.ctrl_in, out.ctrl_in_type);
  Linear_views views = checked_linear_views(env, name, protocol.session, round);
  out.plan = views.plan;
  out.round = round;

  // An empty round is valid only if the plan, when present, has no steps either.
  if (round.steps.empty()) {
    if (out.plan && !out.plan->step_keys.empty()) {
      throw Desugar_error(name + ": inconsistent direct round shell for non-empty linear plan");
    }
    // Nothing to gate: each trigger token completes a round at once.
    out.trigger = b.new_channel("trigger", unit());
    b.id("id", unit(), out.trigger, out.done);
    return;
  }
  // The converse case: a round with steps must not come with a plan that has none.
  if (out.plan && out.plan->step_keys.empty()) {
    throw Desugar_error(name + ": inconsistent gated round shell for empty linear plan");
  }
  compile_gated_shell(b, name, out, round, views.waits, round.looping);
  // The projection check runs only when there is a plan to check the emitted sources against.
  if (out.plan) {
    check_recv_projection(env, name, out.plan->recv_pairs, out.recv_sources);
  }
}

// Every receive pair needs a source with the same index and label and an equal payload type. The
// count of sources carrying this label must then equal the number of pairs matched, which catches
// extra or duplicated sources. For example, pairs at index [1] against unlabelled sources at 1 and
// 3 match once but count two, which is a drift.
void check_recv_projection(const validation::Type_env& env, const std::string& name,
                           const std::vector<Payload_pair>& recv_family,
                           const std::vector<Recv_wrapper_source>& sources,
                           const std::optional<std::string>& label) {
  const std::string what = label ? "choice recv wrapper projection" : "recv wrapper projection";
  std::size_t matched = 0;
  for (const Payload_pair& pair : recv_family) {
    auto source = std::find_if(sources.begin(), sources.end(), [&](const auto& s) {
      return s.index == pair.index && s.label == label;
    });
    if (source == sources.end()) {
      // Within a choice branch, a missing source is reported as generic drift rather than by step
      // number.
      if (label) {
        drifted(name, what + " drifted from the recv family readout");
      }
      drifted(name, what + " missing payload source for step " + std::to_string(pair.index));
    }
    if (!validation::type_eq(env, source->payload, pair.payload)) {
      drifted(name, what + " drifted from the recv family readout");
    }
    ++matched;
  }
  std::size_t mine = std::count_if(sources.begin(), sources.end(),
                                   [&](const auto& s) { return s.label == label; });
  if (mine != matched) {
    drifted(name, what + " drifted from the recv family readout");
  }
}

// Wraps the body in a gate. A barrier pairs each entry token with a gate token and passes its
// first half on as the inner trigger. The gate gets a token back only when the round finishes, so
// a new entry token waits at the barrier until the previous round completes.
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

  // The body's first step waits on the inner trigger, and no label is passed because a linear
  // round has no branch.
  Body body = linear_body(b, name, round, waits, out.carrier, inner_trigger, std::nullopt);
  // Every step's filter sees every carrier message from ctrl_out; each filter keeps only its own
  // step's messages.
  b.copy_tree("id", "cp", "cc", out.carrier, out.ctrl_out, body.inputs);
  // All send payload channels are merged into ctrl_in, typed as the sum of sends. A round with no
  // sends emits no merge here.
  b.merge_tree("id", "mg", "mc", Structural::merge_all, body.sends, out.ctrl_in, out.ctrl_in_type);
  // Bridges the last step's done channel to int_done, which the gate wiring below reads.
  if (body.completion != inner_done) {
    b.id("id", unit(), body.completion, inner_done);
  }
  out.recv_sources = std::move(body.recvs);

  // Binary barrier over entry and gate, emitting (unit, unit) pairs; the prefixes differ between
  // looping and terminating rounds.
  b.process(b.name(looping ? "lp_bar" : "sr_bar"), stream(unit_pair()), stream(unit_pair()),
            Structural::barrier, {entry, gate, gate_out});
  b.process(b.name(looping ? "lp_pr" : "sr_pr"), stream(unit_pair()), stream(unit()),
            syntax::impl::Project{0}, {gate_out, inner_trigger});
  if (looping) {
    // A finished round re-arms the gate; the conversation itself never ends,
    // so nothing is written to done.
    b.id("lp_id", unit(), inner_done, gate);
  } else {
    // A finished terminating round writes one token to done and one back to gate, so the next
    // trigger can be admitted.
    b.copy("sr_cp", unit(), inner_done, out.done, gate);
  }
}

}  // namespace internal

// ---------------------------------------------------------------- walking

std::optional<Walked_round> walk_linear(const std::string& name,
                                        const syntax::Session_type_ptr& session) {
  // Only a choice at the very top is handed back as nullopt for compile_choice; a choice met after
  // one or more steps throws nested_choice.
  if (std::holds_alternative<session::Select>(session->v) ||
      std::holds_alternative<session::Offer>(session->v)) {
    return std::nullopt;
  }
  Walked_round out;
  syntax::Session_type_ptr s = session;
  for (;;) {
    // Walks Send and Recv links, numbering each step by its position. For Send Int, Recv Str,
    // Loop, the steps are send Int #0 and recv Str #1, with looping set. End stops the walk
    // without setting looping.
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
  // Fresh names avoid used_names. done, ctrl_out and ctrl_in are reserved before anything else
  // draws a name, and are declared later with their types by compile_linear, or presumably by
  // compile_choice too.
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
  // The builder's four lists are moved into the result only after compilation has finished without
  // throwing.
  out.network.bindings = std::move(b.bindings);
  out.network.channels = std::move(b.channels);
  out.network.spawns = std::move(b.spawns);
  out.network.seeded = std::move(b.seeded);
  return out;
}

// Runs the same walk, message-type check and readout checks as compile_linear, but emits nothing
// and returns only the plan. The result is nullopt for a top-level choice, or for a round whose
// readout has no plan where that is allowed; any drift throws.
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
