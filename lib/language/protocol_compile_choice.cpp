// Flat choices: the gate and entry admission every choice network shares,
// then the branches either behind route shells or realised from the core's
// morphism image; and the checks of the core's choice views.
#include <algorithm>
#include <variant>

#include "lib/language/overloaded.h"
#include "lib/language/printer.h"
#include "lib/language/protocol_compile.h"
#include "lib/language/protocol_compile_internal.h"

namespace language::protocol_compile::internal {

using syntax::Structural;
using syntax::Type_expr_ptr;
namespace session = syntax::session;
namespace type = syntax::type;

namespace {

// The envelope filter that lets a branch's entries through: step 0 of the
// branch, and for a branch that does not start by sending the entry marker
// (payload null).
syntax::Expr_ptr any_entry_filter(const std::vector<Compiled_branch>& branches) {
  // The filter is built as a left-nested OR: for branches a, b, c it is (e_a or e_b) or e_c. It
  // stays null for an empty branch list, which compile_choice rejects before it builds any filter.
  syntax::Expr_ptr any_entry;
  for (const Compiled_branch& branch : branches) {
    syntax::Expr_ptr entry = step_filter(0, branch.label);
    // A branch without send_step starts by receiving or has no steps. Its entry is the unit marker
    // envelope, so step 0 of its label must also carry a null payload. Without that test, a
    // received step-0 message of that branch would be admitted as a new round's entry.
    if (!branch.send_step) {
      entry = both(entry, payload_is_null(true));
    }
    // The first entry becomes the whole filter; each later one is OR-ed onto what has been built
    // so far.
    any_entry = any_entry ? syntax::make_expr({syntax::expr::Binary{syntax::Binop::or_, any_entry,
                                                                   entry}})
                          : entry;
  }
  return any_entry;
}

// True when at least one step of the round sends; an empty round gives false, so a branch with no
// steps never counts as sending.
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
  // Looping branches are refused because the image drops their done tokens, which the gate needs.
  // A branch that sends but starts by receiving is refused because the image would enter it at its
  // first send, which the wrapper's entries do not match.
  for (const Compiled_branch& branch : out.branches) {
    if (branch.round.looping || (sends_anything(branch.round) && !branch.send_step)) {
      return false;
    }
  }
  // A classifier error is treated the same as no bridge. The choice then falls back to the route
  // shells rather than failing the compile.
  try {
    if (!session_contract::choice_live_top_level_internal_input_bridge_of_session_type(
            env, protocol.session)) {
      return false;
    }
  } catch (const session_contract::Choice_live_top_level_internal_input_bridge_error&) {
    return false;
  }
  // The last requirement is that the morphism image itself exists;
  // compile_choice_from_morphism_image fetches it again and fails if it is absent.
  return session_contract::sluiceway_morphism_image_of_session_type(env, protocol.session)
      .has_value();
}

// Returns the labels of the branches whose looping flag equals the argument, in branch order.
// These are compared as ordered lists against the summary's done routing.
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
  // Decides whether an absent choice graph is a failure; an absent graph is tolerated only when
  // some branch lies outside the implemented fragment.
  bool in_fragment_all = std::all_of(out.branches.begin(), out.branches.end(),
                                     [&](const Compiled_branch& b) {
                                       return in_fragment(env, b.round);
                                     });
  // A linear search returning the first branch with that label, or null when none has it.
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
    // Two passes. First, every label must name a walked branch. Second, the list must equal the
    // source order exactly: same length and the same label at each position. For walked [a, b], a
    // view [b, a] passes the first pass and fails the second.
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

  // With no graph, the function returns at once, so the contract and wrapper views are not checked
  // either in that case.
  if (!graph) {
    if (in_fragment_all) {
      drifted(name, "supported choice readout missing choice graph");
    }
    return;
  }
  // One label vector is filled from each view in turn (graph, contract, wrapper) and cleared
  // between them.
  std::vector<std::string> labels;
  for (const auto& b : graph->branches) {
    labels.push_back(b.label);
  }
  check_order(labels, "graph",
              "extracted choice graph branch order drifted from the source order");
  // Each branch's step keys must match the spine of the walked round with that label; an unknown
  // label also fails here.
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
  // The graph's contributor count must equal the total of send pairs over all branches. For
  // example, branches with 2 and 1 sends need exactly 3 contributors, before each contributor is
  // checked on its own.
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
    // The step index is range-checked against the branch's walked steps before it is used to index
    // them.
    if (c.pair.index < 0 || c.pair.index >= static_cast<int>(b->round.steps.size())) {
      drifted(name, "extracted choice contributor referenced unavailable step " +
                        std::to_string(c.pair.index));
    }
    const Walked_step& step = b->round.steps[c.pair.index];
    // A contributor must point at a send step whose payload is type_eq to the contributor's
    // payload.
    if (!step.send || !validation::type_eq(env, step.payload, c.pair.payload)) {
      drifted(name, "extracted choice contributor drifted from the source session surface");
    }
  }
  auto listed = [](const std::vector<std::string>& v, const std::string& l) {
    return std::find(v.begin(), v.end(), l) != v.end();
  };
  // Each terminating branch must be routed done-to-parent, each looping branch done-to-discard,
  // and no branch may appear in both lists.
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

  // The contract is optional even when the graph is present; when given, it is checked for order
  // and then for each branch's send and receive families.
  if (contract) {
    labels.clear();
    for (const auto& b : contract->branches) {
      labels.push_back(b.label);
    }
    check_order(labels, "public contract",
                "extracted choice public contract branch order drifted from the source order");
    // check_order has already matched every contract label to a walked branch, so branch_of
    // returns a branch here.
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
    // As with the contract, the order check above guarantees that each wrapper label names a
    // walked branch.
    for (const auto& wb : wrapper->branches) {
      const Compiled_branch* b = branch_of(wb.label);
      if (!same_pairs(env, wb.recv_family, walked_pairs(b->round, false))) {
        drifted(name, "extracted choice wrapper branch " + wb.label +
                          " recv family drifted from the source session surface");
      }
      // The wrapper's entry must agree with the walked sends: send_count equals their number,
      // first_send is present exactly when there are sends, and it equals the first send pair.
      // With sends [(1, int), (3, string)], it needs send_count 2 and first_send (1, int).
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
  // The image path feeds the image's trigger input from an empty stream, so the image must discard
  // the parent trigger.
  if (!summary.parent_trigger_discarded) {
    drifted(name, "choice compiler image path requires parent trigger discard");
  }
  std::vector<std::string> order;
  for (const Compiled_branch& branch : out.branches) {
    order.push_back(branch.label);
  }
  // The self-trigger labels must equal the branch labels in branch order, position by position.
  if (summary.self_trigger_labels != order) {
    drifted(name, "choice compiler image self-trigger labels drifted from branch order");
  }
  // The expected contributors are built in branch order, then step order within each branch. The
  // summary must list them in that same sequence.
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
  // The summary must have a send aggregate exactly when some branch sends. This matches
  // compile_choice_from_morphism_image, which binds ctrl_in as an output only in that case.
  if (summary.has_send_aggregate != sends) {
    drifted(name, "extracted choice compiler image send-aggregate occupancy drifted from the "
                  "source session surface");
  }
  // A branch with receives must have a recv block. A branch with no receives may omit its block,
  // but a block that is present is always compared.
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
  // The image path admits no looping branch, so here the done-to-parent list must be every label
  // in order and the done-to-discard list must be empty.
  if (summary.done_to_parent_labels != labels_where(out.branches, false)) {
    drifted(name, "extracted choice compiler image done-to-parent routing drifted from the "
                  "source session surface");
  }
  if (summary.done_to_discard_labels != labels_where(out.branches, true)) {
    drifted(name, "extracted choice compiler image done-to-discard routing drifted from the "
                  "source session surface");
  }
  // A done output is always required, because the image path binds one inner done channel that
  // reopens the gate.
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
  // The inputs must be exactly the carrier wire, then the trigger wire. This is the order in which
  // emit_image is given the ingress channel and the empty trigger.
  if (inputs.size() != 2 || inputs[0].role != Wire_role::carrier ||
      inputs[1].role != Wire_role::trigger) {
    drifted(name, in + " exposed unexpected wire " + std::to_string(inputs.size()));
  }
  if (!validation::type_eq(env, session_contract::type_expr_of_wire(inputs[0].type),
                           out.carrier)) {
    drifted(name, in + " payload type drifted from the proof-owned boundary");
  }
  // The expected receive payload types are collected in branch order, then step order. This is the
  // same order in which the image path creates recv wrapper sources.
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
  // Each output wire is classified by role: send aggregates and done wires are counted, and
  // receive payload types are kept in order. Any other role is reported at once.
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
  // The following checks require at most one send aggregate, which is present exactly when a
  // branch sends, and exactly one done output.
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
  // The counts must match before the position-wise loop below, which indexes payloads by the
  // receive index.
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

void check_choice_recv_order(const std::string& name, const Compiled_protocol& out,
                             const session_core::Morphism_image& image) {
  // Each receive payload wire's (label, step) is recorded in output order, to be matched
  // one-to-one with out.recv_sources.
  std::vector<std::pair<std::optional<std::string>, std::optional<int>>> wires;
  for (const auto& w : image.boundary.outputs) {
    if (w.role == session_core::Wire_role::recv_payload) {
      wires.emplace_back(w.label, w.step);
    }
  }
  // The lists must be the same length, and each position must carry the same branch label and step
  // index.
  bool same = wires.size() == out.recv_sources.size();
  for (std::size_t i = 0; same && i < wires.size(); ++i) {
    same = wires[i].first == out.recv_sources[i].label &&
           wires[i].second == out.recv_sources[i].index;
  }
  if (!same) {
    drifted(name, "choice recv wrapper projection drifted from the choice output boundary");
  }
}

namespace {

// The branches' route shells: the admitted entries are copied to the label
// stream and to one route per branch, whose entries trigger the branch's
// cells; every branch's cells read the control output. int_done gets a token
// whenever a round ends, looping branches included.
void compile_choice_route_shell(Fragment_builder& b, const std::string& name,
                                Compiled_protocol& out, const std::string& entries_in,
                                const std::string& admitted, const std::string& int_done) {
  // The route shell fans the admitted entries out to one channel for the label stream and one per
  // branch.
  auto string_t = syntax::make_prim(syntax::Prim::string);
  std::vector<std::string> leaves{entries_in};
  // routes[0] feeds the label map; routes 1..n are the per-branch routes, in branch order.
  std::vector<std::string> routes{b.new_channel("td_out", out.carrier)};
  std::vector<std::pair<std::string, Type_expr_ptr>> payloads;
  std::vector<std::pair<std::string, Type_expr_ptr>> rearm;
  std::vector<std::pair<std::string, Type_expr_ptr>> completions;
  std::vector<std::string> branch_routes;
  for (std::size_t i = 0; i < out.branches.size(); ++i) {
    branch_routes.push_back(b.new_channel("td_out", out.carrier));
  }
  routes.insert(routes.end(), branch_routes.begin(), branch_routes.end());
  // With two branches, admitted is copied to three routes: the label route and both branch routes.
  b.copy_tree("id", "cp", "cc", out.carrier, admitted, routes);
  // Each admitted entry's __label field becomes one string on the label stream, so labels appear
  // one per admitted round.
  b.map("td", out.carrier, string_t, field_path("__label"), routes.front(), *out.choice_labels);

  for (std::size_t i = 0; i < out.branches.size(); ++i) {
    const Compiled_branch& branch = out.branches[i];
    std::optional<std::string> label = branch.label;
    // The branch's route shell: its admitted entries become its trigger.
    std::string mine = b.new_channel("td_out", out.carrier);
    std::string trigger = b.new_channel("int_trig", unit());
    // The branch keeps only the admitted envelopes at step 0 with its own label, which are its
    // entries.
    b.process(b.name("td"), stream(out.carrier), stream(out.carrier),
              syntax::impl::Filter{step_filter(0, label)}, {branch_routes[i], mine});
    // Each entry is mapped to a null unit token, which starts the branch's round.
    b.map("td", out.carrier, unit(), syntax::make_expr({syntax::expr::Null{}}), mine, trigger);
    // For a branch with no steps, the round is complete as soon as it is entered, so its trigger
    // doubles as its completion.
    std::string completion = trigger;
    if (!branch.round.steps.empty()) {
      // Steps wait serially in a choice branch. sendless_entry tells the body that the branch is
      // entered by the unit marker rather than by a send.
      Body body = linear_body(b, name, branch.round, serial_barrier_plan(branch.round),
                              out.carrier, trigger, label,
                              /*sendless_entry=*/!branch.send_step.has_value());
      // The body's envelope inputs, send outputs and receive sources are gathered across branches
      // so they can be wired once below.
      leaves.insert(leaves.end(), body.inputs.begin(), body.inputs.end());
      payloads.insert(payloads.end(), body.sends.begin(), body.sends.end());
      out.recv_sources.insert(out.recv_sources.end(), body.recvs.begin(), body.recvs.end());
      completion = body.completion;
    }
    // A looping branch's completion only rearms the gate; a terminating branch's completion is
    // copied to both the gate and the done output.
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
  // Every round's end, looping or not, reaches int_done, which compile_choice feeds back into the
  // gate.
  b.merge_tree("id", "mg", "mc", Structural::merge_all, rearm, int_done, unit());
  // Every envelope from ctrl_out reaches the entry filter and every branch body; each body filters
  // out its own envelopes.
  b.copy_tree("id", "cp", "cc", out.carrier, out.ctrl_out, leaves);
  // The send payloads of all branches are merged onto the single control input, typed
  // ctrl_in_type.
  b.merge_tree("id", "mg", "mc", Structural::merge_all, payloads, out.ctrl_in, out.ctrl_in_type);
  // Only terminating branches contribute here, so done carries one token per round that ends the
  // conversation.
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
  // The summary is checked before the image is even fetched, so nothing is emitted for a choice
  // whose views disagree.
  const std::string& name = protocol.name;
  auto summary =
      session_contract::choice_compiler_image_summary_of_session_type(env, protocol.session);
  // choice_takes_image_path already found an image, so a missing summary or image here is reported
  // as a difference, not a fallback.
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
  // rest_in and rest carry the envelopes that are not entries, which bypass the gate entirely.
  std::string rest_in = b.new_channel("fi", out.carrier);
  std::string rest = b.new_channel("fo", out.carrier);
  std::string to_labels = b.new_channel("cc", out.carrier);
  std::string landed = b.new_channel("cc", out.carrier);
  out.choice_ingress = b.new_channel("choice_ingress", out.carrier);
  // Every envelope goes both to the gate's entry filter and to the negated filter below. This way
  // each envelope enters ingress once: either admitted as an entry or passed on as rest.
  b.copy_tree("id", "cp", "cc", out.carrier, out.ctrl_out, {entries_in, rest_in});
  b.process(b.name("fl"), stream(out.carrier), stream(out.carrier),
            syntax::impl::Filter{syntax::make_expr(
                {syntax::expr::Unary{syntax::Unop::not_, any_entry_filter(out.branches)}})},
            {rest_in, rest});
  // Each admitted entry gives its round's label and also lands on ingress, where the image starts
  // the branch.
  b.copy("cp", out.carrier, admitted, to_labels, landed);
  b.map("td", out.carrier, string_t, field_path("__label"), to_labels, *out.choice_labels);
  // The image's branches filter the merged ingress stream by label and step.
  b.merge_tree("id", "mg", "mc", Structural::merge_all,
               {{landed, out.carrier}, {rest, out.carrier}}, *out.choice_ingress, out.carrier);

  // The image drops the parent's trigger: each branch starts from its
  // entries, which the gate has already admitted one round at a time.
  std::string no_trigger = b.new_channel("td", unit());
  // An empty process stands in for the image's trigger input, which the summary check required to
  // be discarded.
  b.process(b.name("empty"), stream(unit()), stream(unit()), Structural::empty, {no_trigger});
  std::vector<std::string> outputs;
  // The outputs are listed in this order: the send aggregate when present, then receive payloads
  // in branch and step order, then the done token.
  if (summary->has_send_aggregate) {
    outputs.push_back(out.ctrl_in);
  }
  for (const Compiled_branch& branch : out.branches) {
    for (const Walked_step& step : branch.round.steps) {
      if (step.send) {
        continue;
      }
      // Each receive step gets its own payload channel. Its done_channel stays empty because the
      // image reports only a single done token for the round.
      std::string payload = b.new_channel("rp", step.payload);
      out.recv_sources.push_back(Recv_wrapper_source{.label = branch.label,
                                                     .payload = step.payload,
                                                     .index = step.index,
                                                     .payload_channel = payload,
                                                     .done_channel = {}});
      outputs.push_back(payload);
    }
  }
  // The image's payload outputs are bound in order: each must be the
  // receive step its recv wrapper source stands for.
  check_choice_recv_order(name, out, *image);
  // The image's one done output lands on inner_done and is split below.
  std::string inner_done = b.new_channel("int_done", unit());
  outputs.push_back(inner_done);
  // Interpreter failures are prefixed with the protocol name, and an image that would seed
  // channels is rejected.
  b.emit_image(*image, {*out.choice_ingress, no_trigger}, outputs, name + ": ",
               name + ": choice morphism image emitted unexpected seeded channels");
  // No looping branch reaches this path, so every round's end both reopens the gate and is
  // reported on done.
  b.copy("cp", unit(), inner_done, int_done, out.done);
}

}  // namespace

void compile_choice(const validation::Type_env& env, const syntax::Protocol_decl& protocol,
                    Fragment_builder& b, Compiled_protocol& out) {
  const std::string& name = protocol.name;
  // Only a top-level select or offer has branches to compile; any other session type throws here.
  const auto& branches = std::visit(
      overloaded{
          [](const session::Select& x) -> const auto& { return x.branches; },
          [](const session::Offer& x) -> const auto& { return x.branches; },
          [&](const auto&) -> const std::vector<std::pair<std::string, syntax::Session_type_ptr>>& {
            throw Desugar_error(name + ": choice compile input requires a top-level select or offer");
          },
      },
      protocol.session->v);
  // An empty choice is rejected, which also keeps any_entry_filter from being built over no
  // branches.
  if (branches.empty()) {
    throw Desugar_error(name +
                        ": whole-choice public input requires a non-empty top-level select or offer");
  }
  std::vector<Type_expr_ptr> envelopes;
  std::vector<Type_expr_ptr> sends;
  for (const auto& [label, session] : branches) {
    // walk_linear returns nothing when a branch itself starts with a choice; that is reported as a
    // nested choice.
    std::optional<Walked_round> round = walk_linear(name, session);
    if (!round) {
      throw nested_choice(name);
    }
    check_message_types(env, name, *round);
    // A branch's entry defaults to unit, with no send step, and is replaced below if the branch
    // starts by sending.
    Compiled_branch branch{.label = label, .round = *round, .entry = unit(), .send_step = {},
                           .route = {}};
    // A branch that starts by sending is entered by that first message, at step 0.
    if (!round->steps.empty() && round->steps.front().send) {
      branch.entry = round->steps.front().payload;
      branch.send_step = 0;
    } else {
      // Any other branch is entered by a unit marker envelope, which must be part of the carrier.
      envelopes.push_back(session_contract::labelled_choice_envelope_type(unit()));
      if (!round->steps.empty()) {
        // The marker is step 0 with a null payload. A first receive of unit, or of json (which may
        // itself be null), could look identical, so such branches are rejected.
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
    // The route type is the labelled envelope of the entry, either the first send's payload or
    // unit.
    branch.route = session_contract::labelled_choice_envelope_type(branch.entry);
    // Every step, whether send or receive, adds its labelled envelope type to the carrier; sends
    // also add to the control input type.
    for (const auto& step : round->steps) {
      envelopes.push_back(session_contract::labelled_choice_envelope_type(step.payload));
      if (step.send) {
        sends.push_back(step.payload);
      }
    }
    out.branches.push_back(std::move(branch));
  }
  // The graph is kept so that the receive projections can be checked after the recv sources are
  // filled.
  auto graph = session_contract::choice_graph_of_session_type(env, protocol.session);
  check_choice_views(env, name, out, graph,
                     session_contract::choice_public_contract_of_session_type(env, protocol.session),
                     session_contract::choice_wrapper_view_of_session_type(env, protocol.session));
  // For a branch a that sends int and a branch b that receives string, the carrier is the Sum of
  // labelled int, the labelled unit marker and labelled string, sorted and deduplicated.
  out.carrier = carrier_of(envelopes);
  out.ctrl_in_type = send_type_of(sends);
  // The boundary channels are declared under the names drawn earlier, now that their types are
  // known.
  b.channel(out.done, unit());
  b.channel(out.ctrl_out, out.carrier);
  b.channel(out.ctrl_in, out.ctrl_in_type);

  // One round at a time, as in a linear protocol: a round is admitted by
  // its trigger and the gate, which the end of the round before reopens.
  // The admitted round takes the next entry envelope; the entry starts its
  // branch and gives the round's label, so the labels leave in the order the
  // rounds run, which is the order of the requests the peer sees.
  out.trigger = b.new_channel("trigger", unit());
  // The gate is seeded with one token, so the first trigger is admitted without any earlier round
  // having finished.
  std::string gate = b.name("gate");
  b.channel(gate, unit(), /*seeded=*/true);
  std::string int_trig = b.new_channel("int_trig", unit());
  std::string int_done = b.new_channel("int_done", unit());
  std::string gate_out = b.new_channel("gate_out", unit_pair());
  auto string_t = syntax::make_prim(syntax::Prim::string);
  out.choice_labels = b.new_channel("labels", string_t);

  // Admission pairs a unit token with one entry envelope; the projection at index 1 then keeps
  // just the envelope.
  auto pair_t = syntax::make_product({unit(), out.carrier});
  std::string entries_in = b.new_channel("fi", out.carrier);
  std::string entries = b.new_channel("td_out", out.carrier);
  std::string admitted_pair = b.new_channel("td_out", pair_t);
  std::string admitted = b.new_channel("td_out", out.carrier);
  // Only envelopes that are some branch's entry reach the admission barrier.
  b.process(b.name("td"), stream(out.carrier), stream(out.carrier),
            syntax::impl::Filter{any_entry_filter(out.branches)}, {entries_in, entries});
  // Each internal trigger admits exactly one entry, so the branches run one round at a time, in
  // entry order.
  b.process(b.name("td"), stream(pair_t), stream(pair_t), Structural::barrier,
            {int_trig, entries, admitted_pair});
  b.process(b.name("td"), stream(pair_t), stream(out.carrier), syntax::impl::Project{1},
            {admitted_pair, admitted});

  // Both paths consume the same admitted entries and end their rounds on int_done.
  if (choice_takes_image_path(env, protocol, out)) {
    compile_choice_from_morphism_image(env, protocol, b, out, entries_in, admitted, int_done);
  } else {
    compile_choice_route_shell(b, name, out, entries_in, admitted, int_done);
  }
  // Done after either path has filled recv_sources, so the sources of both paths are checked
  // against the graph's receive families.
  if (graph) {
    for (const auto& family : graph->recv_families) {
      check_recv_projection(env, name, family.pairs, out.recv_sources, family.label);
    }
  }
  // Trace: the seeded gate token plus trigger 1 produces int_trig, which admits entry 1. That
  // round's end sends int_done back to the gate, and only then can trigger 2 pass.
  b.process(b.name("sr_bar"), stream(unit_pair()), stream(unit_pair()), Structural::barrier,
            {out.trigger, gate, gate_out});
  // The unit pair is projected to one unit token, which drives entry admission.
  b.process(b.name("sr_pr"), stream(unit_pair()), stream(unit()), syntax::impl::Project{0},
            {gate_out, int_trig});
  // This closes the loop: the end of each round becomes the gate token for the next.
  b.id("id", unit(), int_done, gate);
}

}  // namespace language::protocol_compile::internal
