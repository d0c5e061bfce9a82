/*
 * Tests of the session contract layer. Each test parses a small program text into a type
 * environment and its named protocols, calls the entry points, and checks the converted answers as
 * printed types, indices and counts. Together the tests cover envelope types and the carrier sort
 * order, message type conversion, classification into linear rounds and flat choices, the linear
 * and choice views converted back, and every failure of the bridge classification. The last test
 * checks the bundle and readout cache. A protocol outside a classification is expected to give
 * nothing from the views that need it.
 */
#include "lib/language/session_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/language/parser.h"
#include "lib/language/printer.h"

namespace language::session_contract {
namespace {

namespace core = session_core;
using syntax::Session_type_ptr;
using syntax::Type_expr_ptr;

// The type environment and the protocols of a small program text.
struct Source {
  // Built from the parsed program's type declarations after parsing, so it stays
  // default-constructed until source() fills it.
  validation::Type_env env;
  syntax::Program program;

  // Returns the session type of the first protocol with this name. It throws rather than returning
  // null, so a misspelt name fails the test loudly instead of passing a null session type on.
  Session_type_ptr protocol(const std::string& name) const {
    for (const auto& p : program.protocols) {
      if (p.name == name) {
        return p.session;
      }
    }
    throw std::logic_error("no protocol " + name);
  }
};

Source source(const std::string& text) {
  // Designated initializers must follow declaration order, so env is left default here and
  // assigned on the next line, once program.types exists.
  Source s{.program = parser::parse(text)};
  s.env = validation::build_type_env(s.program.types);
  return s;
}

// Assertions compare printed strings, so a structural mismatch shows as readable text in the
// failure message.
std::string pp(const Type_expr_ptr& t) { return printer::pp_type_expr(t); }

Type_expr_ptr int_t() { return syntax::make_prim(syntax::Prim::int_); }
Type_expr_ptr str_t() { return syntax::make_prim(syntax::Prim::string); }

// The field order in the printed records is part of the contract: __label comes before __step, and
// payload comes last.
TEST(SessionContract, EnvelopeTypes) {
  EXPECT_EQ(pp(linear_envelope_type(str_t())), "{ __step: int, payload: string }");
  EXPECT_EQ(pp(labelled_choice_envelope_type(int_t())),
            "{ __label: string, __step: int, payload: int }");
}

// Checks the carrier of a set of types: no types give nothing, equal types collapse, and the
// result order comes from compare_type_expr rather than from the input order.
TEST(SessionContract, SumTypeOfTypesSortsAndDeduplicates) {
  EXPECT_FALSE(sum_type_of_types({}));
  auto e = linear_envelope_type(int_t());
  // Two envelopes built separately but structurally equal deduplicate to one type, so the answer
  // is that type itself.
  auto one = sum_type_of_types({e, linear_envelope_type(int_t())});
  ASSERT_TRUE(one);
  EXPECT_EQ(pp(*one), pp(e));  // a type, not a one-variant sum
  // Four inputs with int twice: deduplication leaves unit, string and int, which sort as unit,
  // string, int.
  auto several = sum_type_of_types({int_t(), str_t(), int_t(), syntax::make_unit()});
  ASSERT_TRUE(several);
  EXPECT_EQ(pp(*several), "unit | string | int");
  // The order does not depend on the input order.
  EXPECT_EQ(pp(*sum_type_of_types({syntax::make_unit(), int_t(), str_t()})), "unit | string | int");
  // Consistent with the printed sums: string compares below int, so it comes before int in every
  // sorted carrier.
  EXPECT_LT(compare_type_expr(str_t(), int_t()), 0);
  EXPECT_EQ(compare_type_expr(linear_envelope_type(str_t()), linear_envelope_type(str_t())), 0);
}

// Table-driven check of which message types the core accepts. Each accepted type must convert back
// to a type equal under type_eq, with names expanded by the environment.
TEST(SessionContract, MessageTypeConversion) {
  Source s = source(R"(
    type Ticket = { id: int, note?: string }
    type Loop = { next: [Loop] }
    type A = { b: B }
    type B = [A]
    type Alias = Ticket
  )");
  struct Case {
    const char* name;
    Type_expr_ptr type;
    bool accepted;
  };
  // Ticket and its alias are accepted through their definitions. Loop refers to itself and A and B
  // refer to each other, so all three are rejected as recursive. A record is rejected when any one
  // field, here a sum, cannot be converted.
  std::vector<Case> cases = {
      {"unit", syntax::make_unit(), true},
      {"prim", syntax::make_prim(syntax::Prim::json), true},
      {"record", syntax::make_record({syntax::Field{"a", int_t(), true}}), true},
      {"list", syntax::make_list(str_t()), true},
      {"named", syntax::make_named("Ticket"), true},
      {"named alias", syntax::make_named("Alias"), true},
      {"pair", syntax::make_product({int_t(), str_t()}), true},
      {"one-factor product", syntax::make_product({int_t()}), false},
      {"stream", syntax::make_stream(int_t()), false},
      {"sum", syntax::make_sum({int_t(), str_t()}), false},
      {"record with a sum",
       syntax::make_record({syntax::Field{"a", syntax::make_sum({int_t(), str_t()}), false}}),
       false},
      {"undefined name", syntax::make_named("Nope"), false},
      {"recursive", syntax::make_named("Loop"), false},
      {"mutually recursive", syntax::make_named("A"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = primitive_of_type_expr(s.env, c.type);
    // ASSERT ends the whole test at the first mismatch; SCOPED_TRACE names the failing case.
    ASSERT_EQ(p.has_value(), c.accepted);
    if (p) {
      // Converting back gives an equal type (names expanded).
      EXPECT_TRUE(validation::type_eq(s.env, type_expr_of_primitive(*p), c.type));
    }
  }
  // The round trip expands the name: Ticket prints as its record, and the optional field keeps its
  // "?".
  auto ticket = primitive_of_type_expr(s.env, syntax::make_named("Ticket"));
  EXPECT_EQ(pp(type_expr_of_primitive(*ticket)), "{ id: int, note?: string }");
}

// Classification cases: two sends make a linear round outside the implemented fragment, so there
// is a wrapper surface but no plan. A choice after a send (Nested), a choice inside a branch
// (DeepChoice) and an unconvertible message type (Recursive) are all unsupported.
TEST(SessionContract, Classification) {
  Source s = source(R"(
    type R = { next: [R] }
    protocol TwoSends = send string . send string . end
    protocol SendRecv = send string . recv string . end
    protocol Looping = recv int . loop
    protocol Choice = { a: send int . end, b: recv int . end }
    protocol Nested = send int . { a: end, b: end }
    protocol DeepChoice = { a: send int . { x: end } }
    protocol Pair = recv (int, string) . end
    protocol Recursive = send R . end
  )");
  auto two = s.protocol("TwoSends");
  // The round exists, yet the plan is refused, because the plan needs the implemented fragment and
  // the wrapper surface does not.
  ASSERT_TRUE(linear_round_of_session_type(s.env, two));
  EXPECT_FALSE(endpoint_interface_plan_of_session_type(s.env, two));
  EXPECT_TRUE(current_wrapper_surface_of_session_type(s.env, two));
  EXPECT_TRUE(endpoint_interface_plan_of_session_type(s.env, s.protocol("SendRecv")));

  auto looping = protocol_and_mode_of_session_type(s.env, s.protocol("Looping"));
  ASSERT_TRUE(looping);
  EXPECT_EQ(looping->mode, core::Round_mode::looping);

  auto choice = s.protocol("Choice");
  EXPECT_FALSE(linear_round_of_session_type(s.env, choice));
  auto flat = flat_choice_of_session_type(s.env, choice);
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->branches.size(), 2u);
  // Branch a ends in end, so its round is terminating.
  EXPECT_EQ(flat->branches[0].round.mode, core::Round_mode::terminating);
  auto object = current_compiler_source_object_of_session_type(s.env, choice);
  ASSERT_TRUE(object);
  EXPECT_TRUE(std::holds_alternative<core::Flat_choice>(*object));

  for (const char* unsupported : {"Nested", "DeepChoice", "Recursive"}) {
    SCOPED_TRACE(unsupported);
    EXPECT_FALSE(current_compiler_source_object_of_session_type(s.env, s.protocol(unsupported)));
    EXPECT_FALSE(current_compiler_image_of_session_type(s.env, s.protocol(unsupported)));
  }
  // recv (int) . end, a one-factor product (the parser reads "(int)" as int).
  auto one_factor = syntax::make_session({syntax::session::Recv{
      syntax::make_product({int_t()}), syntax::make_session({syntax::session::End{}})}});
  // A product of fewer than two factors is unconvertible, so the whole protocol has no source
  // object. The two-factor Pair is accepted.
  EXPECT_FALSE(current_compiler_source_object_of_session_type(s.env, one_factor));
  EXPECT_TRUE(current_compiler_source_object_of_session_type(s.env, s.protocol("Pair")));
}

// Checks the linear views of send string then recv int: steps are numbered from 0, so the receive
// is step 1.
TEST(SessionContract, LinearViewsConvertBack) {
  Source s = source("protocol P = send string . recv int . end");
  auto p = s.protocol("P");
  auto steps = linearise_session_type(s.env, p);
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[1].index, 1);
  EXPECT_EQ(pp((*steps)[1].payload), "int");

  auto plan = endpoint_interface_plan_of_session_type(s.env, p);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->recv_indices, std::vector<int>{1});
  ASSERT_EQ(plan->declared_boundary.inputs.size(), 2u);
  // Both declared inputs share one carrier: the sum of the two step envelopes, with the string
  // envelope sorted before the int envelope.
  EXPECT_EQ(pp(plan->declared_boundary.inputs[0].type),
            "{ __step: int, payload: string } | { __step: int, payload: int }");
  ASSERT_EQ(plan->declared_boundary.outputs.size(), 3u);
  // The first of the three outputs is the send aggregate, carrying the one sent payload type,
  // string. The second is tied to the receive, step 1.
  EXPECT_EQ(plan->declared_boundary.outputs[0].role, core::Wire_role::send_aggregate);
  EXPECT_EQ(pp(plan->declared_boundary.outputs[0].type), "string");
  EXPECT_EQ(plan->declared_boundary.outputs[1].step, std::optional<int>(1));

  auto graph = round_graph_of_session_type(s.env, p);
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->inner_barrier_plan.size(), 2u);
  // Step 0 has no frontier before it; step 1 waits on frontier 0.
  EXPECT_EQ(graph->inner_barrier_plan[0].frontier, std::nullopt);
  EXPECT_EQ(graph->inner_barrier_plan[1].frontier, std::optional<int>(0));
  auto cells = target_cells_of_session_type(s.env, p);
  ASSERT_TRUE(cells);
  EXPECT_EQ(pp((*cells)[0].projection), "string");

  auto terminating_shell = terminating_shell_morphism_image_of_session_type(s.env, p);
  ASSERT_TRUE(terminating_shell);
  EXPECT_TRUE(core::closure_image_well_typedb(*terminating_shell));
  // A terminating round has a terminating shell but neither looping image.
  EXPECT_FALSE(looping_feedback_ready_morphism_image_of_session_type(s.env, p));
  EXPECT_FALSE(looping_closed_closure_image_of_session_type(s.env, p));

  // Observing receive index 1 gives one output. Index 0, a send step, and -1, out of range, both
  // give nothing. The terminating variant accepts an empty observed list.
  auto observer = done_observer_morphism_image_of_session_type_for(s.env, p, {1});
  ASSERT_TRUE(observer);
  EXPECT_EQ(observer->boundary.outputs.size(), 1u);
  EXPECT_FALSE(done_observer_morphism_image_of_session_type_for(s.env, p, {0}));
  EXPECT_FALSE(done_observer_morphism_image_of_session_type_for(s.env, p, {-1}));
  EXPECT_TRUE(terminating_done_observer_morphism_image_of_session_type_for(s.env, p, {}));

  auto image = current_compiler_image_of_session_type(s.env, p);
  ASSERT_TRUE(image);
  EXPECT_TRUE(core::compiler_image_well_typedb(*image));
}

// Checks the choice views of a choice whose branch a terminates and whose branch b loops: a routes
// its done to the parent and b discards it.
TEST(SessionContract, ChoiceViewsConvertBack) {
  Source s = source("protocol C = { a: send int . end, b: recv string . loop }");
  auto c = s.protocol("C");
  auto graph = choice_graph_of_session_type(s.env, c);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->done_to_parent_labels, std::vector<std::string>{"a"});
  EXPECT_EQ(graph->done_to_discard_labels, std::vector<std::string>{"b"});
  auto contract = choice_single_entry_contract_of_session_type(s.env, c);
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->cases[0].send_step, std::optional<int>(0));
  // Case a enters with its send at step 0. Case b has no send, so it is routed by its label.
  EXPECT_TRUE(contract->cases[1].label_routed);
  auto value = choice_whole_input_value_shape_of_session_type(s.env, c);
  ASSERT_TRUE(value);
  // The whole input type is the sum of the case entry types: unit for the sendless b and int for
  // a.
  EXPECT_EQ(pp(value->type), "unit | int");
  auto slots = choice_whole_input_case_slots_of_session_type(s.env, c);
  ASSERT_TRUE(slots);
  EXPECT_EQ((*slots)[0].slot, 1);
  auto summary = choice_compiler_image_summary_of_session_type(s.env, c);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->has_send_aggregate);
  EXPECT_TRUE(choice_public_contract_of_session_type(s.env, c));
  EXPECT_TRUE(choice_wrapper_view_of_session_type(s.env, c));
  EXPECT_EQ(choice_whole_input_case_shapes_of_session_type(s.env, c)->size(), 2u);
  auto live = choice_live_top_level_ingress_route_type_of_session_type(s.env, c);
  auto image = choice_live_top_level_ingress_image_route_type_of_session_type(s.env, c);
  ASSERT_TRUE(live && image);
  // Acceptance is one-way: every image variant is a live variant, but the live carrier has
  // variants that the image lacks.
  EXPECT_TRUE(
      choice_live_top_level_ingress_live_route_accepts_image_route_type(s.env, *live, *image));
  EXPECT_FALSE(
      choice_live_top_level_ingress_live_route_accepts_image_route_type(s.env, *image, *live));
  EXPECT_TRUE(choice_live_top_level_ingress_morphism_image_of_session_type(s.env, c));
  EXPECT_TRUE(choice_live_top_level_ingress_label_morphism_image_of_session_type(s.env, c));
  EXPECT_TRUE(choice_live_top_level_internal_input_route_morphism_image_of_session_type(s.env, c));
  // Linear views of a choice are absent, and the other way round.
  EXPECT_FALSE(endpoint_interface_plan_of_session_type(s.env, c));
  Source linear = source("protocol L = send int . end");
  EXPECT_FALSE(choice_graph_of_session_type(linear.env, linear.protocol("L")));
}

// Returns the bridge error's message, or "<no error>" when nothing throws, so a missing throw
// shows up as a string mismatch. Other exceptions propagate and fail the test.
std::string bridge_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const Choice_live_top_level_internal_input_bridge_error& e) {
    return e.what();
  }
  return "<no error>";
}

// Starts from a complete, valid set of route-image pieces taken from a real choice with no
// overlap. Each case then breaks one piece and expects its exact message.
TEST(SessionContract, BridgeClassification) {
  Source s = source("protocol C = { a: send int . end, b: recv int . end }");
  auto c = s.protocol("C");
  auto bridge = choice_live_top_level_internal_input_bridge_of_session_type(s.env, c);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->boundary.outputs.size(), 3u);

  auto route = choice_live_top_level_ingress_morphism_image_of_session_type(s.env, c);
  auto label = choice_live_top_level_ingress_label_morphism_image_of_session_type(s.env, c);
  auto live = *choice_live_top_level_ingress_route_type_of_session_type(s.env, c);
  auto image = *choice_live_top_level_ingress_image_route_type_of_session_type(s.env, c);
  Bridge_pieces full{.mode = core::Bridge_mode::route_image,
                     .direct_route_image = route,
                     .label_image = label,
                     .image_route_type = image,
                     .live_route_type = live,
                     .overlap = false};
  // Works on a copy of full, so each case changes only its own pieces.
  auto with = [&](const std::function<void(Bridge_pieces&)>& change) {
    Bridge_pieces p = full;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    Bridge_pieces pieces;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no route image", with([](Bridge_pieces& p) { p.direct_route_image.reset(); }),
       "choice internal-input bridge direct route image missing for classified route-image mode"},
      {"no image type", with([](Bridge_pieces& p) { p.image_route_type.reset(); }),
       "choice internal-input bridge image route type missing for classified route-image mode"},
      {"no live type", with([](Bridge_pieces& p) { p.live_route_type.reset(); }),
       "choice internal-input bridge live route type missing for classified route-image mode"},
      {"not accepted", with([&](Bridge_pieces& p) { p.live_route_type = int_t(); }),
       "choice internal-input bridge classified as route-image, but the downstream live route "
       "carrier does not accept the image carrier"},
      {"no overlap answer", with([](Bridge_pieces& p) { p.overlap.reset(); }),
       "choice internal-input bridge overlap classification missing for classified route-image "
       "mode"},
      {"overlap", with([](Bridge_pieces& p) { p.overlap = true; }),
       "top-level choice live ingress does not yet support overlapping send/recv route payload "
       "families"},
      {"label: no image type", with([](Bridge_pieces& p) {
         p.mode = core::Bridge_mode::label_image_only;
         p.image_route_type.reset();
       }),
       "choice internal-input bridge image route type missing for classified label-image-only "
       "mode"},
      {"label: no live type", with([](Bridge_pieces& p) {
         p.mode = core::Bridge_mode::label_image_only;
         p.live_route_type.reset();
       }),
       "choice internal-input bridge live route type missing for classified label-image-only mode"},
      {"label: accepted",
       with([](Bridge_pieces& p) { p.mode = core::Bridge_mode::label_image_only; }),
       "choice internal-input bridge classified as label-image-only, but the downstream live route "
       "carrier already accepts the image carrier"},
      {"label: no label image", with([](Bridge_pieces& p) {
         p.mode = core::Bridge_mode::label_image_only;
         // The live type is set to int so that the label-only acceptance check passes and the
         // missing label image is what gets reported.
         p.live_route_type = int_t();
         p.label_image.reset();
       }),
       "choice internal-input bridge label image missing for classified label-image-only mode"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(bridge_error(
                  [&] { classify_choice_live_top_level_internal_input_bridge(s.env, k.pieces); }),
              k.message);
  }
  // A valid label-only set: the int live carrier does not accept the image carrier, so the label
  // image is returned, with two outputs against the route image's three.
  auto label_only = with([](Bridge_pieces& p) {
    p.mode = core::Bridge_mode::label_image_only;
    p.live_route_type = int_t();
  });
  auto chosen = classify_choice_live_top_level_internal_input_bridge(s.env, label_only);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->boundary.outputs.size(), 2u);
  // With no mode, the answer is nothing and no error is thrown.
  EXPECT_FALSE(classify_choice_live_top_level_internal_input_bridge(
      s.env, with([](Bridge_pieces& p) { p.mode.reset(); })));

  // A branch that sends and receives one type is refused by the classification.
  Source overlap = source("protocol O = { a: send int . recv int . end }");
  // Branch a sends and receives int, so its send and receive families overlap and the full
  // pipeline throws.
  EXPECT_EQ(bridge_error([&] {
              choice_live_top_level_internal_input_bridge_of_session_type(overlap.env,
                                                                          overlap.protocol("O"));
            }),
            "top-level choice live ingress does not yet support overlapping send/recv route "
            "payload families");
  // No whole input (two sendless cases): no bridge.
  Source sendless = source("protocol S = { a: end, b: recv int . end }");
  // Two sendless cases give no whole input, so the bridge answers nothing instead of throwing.
  EXPECT_FALSE(choice_live_top_level_internal_input_bridge_of_session_type(sendless.env,
                                                                           sendless.protocol("S")));
}

// Checks that the bundle and readout cache fill exactly the views of their classification: linear
// views for L, choice views for C, and no bundle for the unsupported N.
TEST(SessionContract, BundleAndReadoutCache) {
  Source s = source(R"(
    protocol L = send string . recv int . loop
    protocol C = { a: send int . end, b: recv int . end }
    protocol N = send int . { a: end }
  )");
  auto linear = current_compiler_source_readout_cache_of_session_type(s.env, s.protocol("L"));
  ASSERT_TRUE(linear);
  EXPECT_TRUE(linear->plan && linear->round_graph && linear->target_cells &&
              linear->wrapper_surface);
  // L loops, so the looping images are present and the terminating shell is absent.
  EXPECT_TRUE(linear->bundle.looping_feedback_ready_image && linear->bundle.looping_closed_image);
  EXPECT_FALSE(linear->bundle.terminating_shell_image);
  EXPECT_FALSE(linear->choice_graph);
  ASSERT_TRUE(linear->steps);
  EXPECT_EQ(linear->steps->size(), 2u);
  EXPECT_TRUE(linear->bundle.current_compiler_image);

  auto choice = current_compiler_source_readout_cache_of_session_type(s.env, s.protocol("C"));
  ASSERT_TRUE(choice);
  EXPECT_TRUE(choice->choice_graph && choice->choice_public_contract &&
              choice->choice_wrapper_view && choice->choice_single_entry_contract &&
              choice->choice_compiler_image_summary && choice->whole_input_case_shapes &&
              choice->whole_input_case_slots && choice->whole_input_value_shape);
  EXPECT_FALSE(choice->plan);
  // For a choice, the sluiceway image is the choice's network image.
  EXPECT_TRUE(choice->bundle.sluiceway_image);

  EXPECT_FALSE(current_compiler_source_bundle_of_session_type(s.env, s.protocol("N")));
}

}  // namespace
}  // namespace language::session_contract
