/*
 * Parses protocol source text, compiles its last protocol, and inspects the resulting network's
 * bindings, channels, spawns and seeded channels through their printed forms. The helpers find
 * generated names by a "__" prefix followed by a digit and return them in emission order, so the
 * tests depend on the compiler's naming scheme and on the order in which it emits cells. Linear
 * tests check per-step cells, serial barriers, copies and gated shells. Choice tests check route
 * shells, the core-image path and entry markers. Drift tests take the core's readouts, mutate one
 * field per case on a fresh copy, and expect the exact Desugar_error message from the internal
 * check functions.
 */
#include "lib/language/protocol_compile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "lib/language/parser.h"
#include "lib/language/printer.h"

namespace language::protocol_compile {
namespace {

using namespace syntax;

// Keeps the parsed program together with the type environment built from its type declarations,
// because compile_protocol and the internal checks both need the two.
struct Source {
  Program program;
  validation::Type_env env;
};

// The environment is built from the program's type declarations only, so a protocol naming a type
// such as L must declare it in the same text.
Source parse(const std::string& text) {
  Source s;
  s.program = parser::parse(text);
  s.env = validation::build_type_env(s.program.types);
  return s;
}

// Only the last protocol of the text is compiled. The used set holds names the compiler must not
// reuse, as UsedNamesAreAvoided checks.
Compiled_protocol compile(const std::string& text, std::unordered_set<std::string> used = {}) {
  Source s = parse(text);
  return compile_protocol(s.program.protocols.back(), s.env, used);
}

// Turns a Desugar_error into its message so error cases compare as plain strings. "no error" means
// the compile succeeded. Any other exception type escapes and fails the test.
std::string message_of(const std::string& text) {
  try {
    compile(text);
  } catch (const Desugar_error& e) {
    return e.what();
  }
  return "no error";
}

// Bindings whose name starts with "__" + prefix and a digit.
std::vector<const Binding*> bindings_with(const Compiled_protocol& c, const std::string& prefix) {
  std::vector<const Binding*> out;
  for (const auto& b : c.network.bindings) {
    std::string head = "__" + prefix;
    // The digit check keeps look-alike prefixes apart. For example, with prefix "gate", "__gate0"
    // matches but "__gate_out0" does not, because the character after "__gate" is '_'.
    if (b.name.starts_with(head) && b.name.size() > head.size() &&
        std::isdigit(static_cast<unsigned char>(b.name[head.size()]))) {
      out.push_back(&b);
    }
  }
  return out;
}

std::vector<const Channel_decl*> channels_with(const Compiled_protocol& c,
                                               const std::string& prefix) {
  // Uses the same prefix-and-digit rule as bindings_with, applied to channel declarations, and
  // also keeps emission order.
  std::vector<const Channel_decl*> out;
  for (const auto& ch : c.network.channels) {
    std::string head = "__" + prefix;
    if (ch.name.starts_with(head) && ch.name.size() > head.size() &&
        std::isdigit(static_cast<unsigned char>(ch.name[head.size()]))) {
      out.push_back(&ch);
    }
  }
  return out;
}

// The spawn of the binding named name, printed.
std::string spawn_of(const Compiled_protocol& c, const std::string& name) {
  // Returns the first spawn whose process matches. The fallback text makes a failed EXPECT_EQ show
  // which binding had no spawn.
  for (const auto& s : c.network.spawns) {
    if (s.process == name) {
      return printer::pp_spawn_stmt(s);
    }
  }
  return "no spawn of " + name;
}

// Every spawn that reads (a first argument) or writes channel, printed.
std::vector<std::string> spawns_reading(const Compiled_protocol& c, const std::string& channel) {
  std::vector<std::string> out;
  for (const auto& s : c.network.spawns) {
    // Every argument except the last is compared. A spawn that names the channel in two such
    // positions is pushed twice. std::get requires each of those arguments to be Positional.
    for (std::size_t i = 0; i + 1 < s.args.size(); ++i) {
      if (std::get<Positional>(s.args[i]).channel == channel) {
        out.push_back(printer::pp_spawn_stmt(s));
      }
    }
  }
  return out;
}

// Linear search by name. Returns nullptr when no channel has that name.
const Channel_decl* channel(const Compiled_protocol& c, const std::string& name) {
  for (const auto& ch : c.network.channels) {
    if (ch.name == name) {
      return &ch;
    }
  }
  return nullptr;
}

std::string type_of(const Compiled_protocol& c, const std::string& name) {
  // A missing channel prints as "undeclared" instead of being dereferenced, so the mismatch is
  // readable.
  const Channel_decl* ch = channel(c, name);
  return ch == nullptr ? "undeclared" : printer::pp_type_expr(ch->type);
}

TEST(ProtocolCompile, SendThenRecvCompilesToTwoCells) {
  // Two steps: step 0 sends string and step 1 receives int. Names take a numeric suffix from one
  // counter, which is why done, ctrl_out and ctrl_in end in 0, 1 and 2.
  Compiled_protocol c = compile("protocol P = send string . recv int . end");
  EXPECT_EQ(c.done, "__done0");
  EXPECT_EQ(c.ctrl_out, "__ctrl_out1");
  EXPECT_EQ(c.ctrl_in, "__ctrl_in2");
  // The carrier is a sum with one record per step. Each record pairs __step with that step's
  // payload type.
  EXPECT_EQ(printer::pp_type_expr(c.carrier),
            "{ __step: int, payload: string } | { __step: int, payload: int }");
  // The control output carries whole envelopes, while the control input carries only the payloads
  // that are sent, here just string.
  EXPECT_EQ(type_of(c, c.ctrl_out), printer::pp_type_expr(c.carrier));
  EXPECT_EQ(type_of(c, c.ctrl_in), "string");
  // One filter binding and one filter-input channel for each of the two steps.
  EXPECT_EQ(bindings_with(c, "fl").size(), 2u);
  EXPECT_EQ(channels_with(c, "fi").size(), 2u);

  // The control output reaches both cells through a single copy.
  auto copies = bindings_with(c, "cp");
  ASSERT_EQ(copies.size(), 1u);
  const auto fi = channels_with(c, "fi");
  // The copy reads ctrl_out and writes both filter inputs, so two cells need only one copy.
  EXPECT_EQ(spawn_of(c, copies[0]->name),
            "spawn " + copies[0]->name + "(__ctrl_out1, " + fi[0]->name + ", " + fi[1]->name + ")");
  EXPECT_EQ(spawns_reading(c, c.ctrl_out).size(), 1u);

  // The payload of step 0 reaches the control input through one id of string.
  auto pl = channels_with(c, "pl");
  ASSERT_EQ(pl.size(), 1u);
  auto into_ctrl_in = spawns_reading(c, pl[0]->name);
  ASSERT_EQ(into_ctrl_in.size(), 1u);
  EXPECT_TRUE(into_ctrl_in[0].starts_with("spawn __id")) << into_ctrl_in[0];
  EXPECT_TRUE(into_ctrl_in[0].ends_with(", __ctrl_in2)")) << into_ctrl_in[0];
  // Only the id that writes ctrl_in is type-checked. Its input must be a stream of string, the
  // sent payload.
  for (const auto* b : bindings_with(c, "id")) {
    if (spawn_of(c, b->name).ends_with("__ctrl_in2)")) {
      EXPECT_EQ(printer::pp_type_expr(*b->input), "!string");
    }
  }

  // The payload of step 1 is the one receive source.
  ASSERT_EQ(c.recv_sources.size(), 1u);
  auto rp = channels_with(c, "rp");
  ASSERT_EQ(rp.size(), 1u);
  EXPECT_EQ(c.recv_sources[0].payload_channel, rp[0]->name);
  // The index is the step's position in the walked round, and the receive is step 1.
  EXPECT_EQ(c.recv_sources[0].index, 1);
  EXPECT_EQ(printer::pp_type_expr(c.recv_sources[0].payload), "int");

  // Step 0 waits for the internal trigger, step 1 for step 0's done token.
  auto br = bindings_with(c, "br");
  auto dn = channels_with(c, "dn");
  auto int_trig = channels_with(c, "int_trig");
  ASSERT_EQ(br.size(), 2u);
  ASSERT_EQ(int_trig.size(), 1u);
  // Step 0's barrier reads the internal trigger first. Step 1's barrier reads step 0's done
  // channel first. The receive source's done channel is the last step's, dn[1].
  EXPECT_TRUE(spawn_of(c, br[0]->name).starts_with("spawn " + br[0]->name + "(" +
                                                   int_trig[0]->name + ", "));
  EXPECT_TRUE(
      spawn_of(c, br[1]->name).starts_with("spawn " + br[1]->name + "(" + dn[0]->name + ", "));
  EXPECT_EQ(c.recv_sources[0].done_channel, dn[1]->name);
}

TEST(ProtocolCompile, EveryStepGetsOneCell) {
  // For each k from 1 to 6, builds a k-step session and expects one of each per-step binding and
  // channel. Only k - 1 copies are expected, because one feed needs no copy; k = 2 gives the
  // single copy seen in SendThenRecvCompilesToTwoCells.
  for (int k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    // Alternating sends and receives over distinct types keeps the keys apart.
    const char* types[] = {"string", "int", "bool", "number", "[int]", "[string]"};
    std::string session;
    for (int i = 0; i < k; ++i) {
      // Even positions send and odd positions receive. For k = 3 the session is "send string .
      // recv int . send bool . end".
      session += std::string(i % 2 == 0 ? "send " : "recv ") + types[i] + " . ";
    }
    Compiled_protocol c = compile("protocol P = " + session + "end");
    // Each of these binding prefixes must appear exactly once per step.
    for (const char* prefix : {"fl", "br", "bc", "p1", "p0"}) {
      EXPECT_EQ(bindings_with(c, prefix).size(), static_cast<std::size_t>(k)) << prefix;
    }
    for (const char* prefix : {"fi", "fo", "bo", "b0", "b1", "pj", "dn"}) {
      EXPECT_EQ(channels_with(c, prefix).size(), static_cast<std::size_t>(k)) << prefix;
    }
    // Each step yields either an mp or an rm binding, so together they number k. Only the mp ones
    // are checked for their map(payload) body.
    EXPECT_EQ(bindings_with(c, "mp").size() + bindings_with(c, "rm").size(),
              static_cast<std::size_t>(k));
    auto filters = bindings_with(c, "fl");
    for (int i = 0; i < k; ++i) {
      // Filter i keeps only envelopes with __step = i. Its input and output types print the same,
      // so filtering keeps the carrier type.
      EXPECT_EQ(printer::pp_impl(filters[i]->impl), "filter(__step = " + std::to_string(i) + ")");
      EXPECT_EQ(printer::pp_type_expr(*filters[i]->input), printer::pp_type_expr(*filters[i]->output));
    }
    for (const auto* b : bindings_with(c, "mp")) {
      EXPECT_EQ(printer::pp_impl(b->impl), "map(payload)");
    }
    // The cells are serial: each waits for the done token of the one before.
    auto br = bindings_with(c, "br");
    auto dn = channels_with(c, "dn");
    // The loop starts at 1 because step 0 waits for the internal trigger, not for a done token.
    for (int i = 1; i < k; ++i) {
      EXPECT_TRUE(spawn_of(c, br[i]->name).starts_with("spawn " + br[i]->name + "(" +
                                                       dn[i - 1]->name + ", "));
    }
    // Several cells are fed by a chain of k - 1 copies.
    EXPECT_EQ(bindings_with(c, "cp").size(), static_cast<std::size_t>(k - 1));
  }
}

TEST(ProtocolCompile, GatedShellsAdmitOneRoundAtATime) {
  // A one-step terminating protocol, which gets the "sr" shell.
  Compiled_protocol t = compile("protocol P = send string . end");
  ASSERT_EQ(bindings_with(t, "sr_bar").size(), 1u);
  const Binding& bar = *bindings_with(t, "sr_bar")[0];
  // The barrier pairs two unit streams, the outer trigger and the gate, as the spawn below shows.
  EXPECT_EQ(printer::pp_type_expr(*bar.input), "!(unit, unit)");
  auto gate = channels_with(t, "gate");
  ASSERT_EQ(gate.size(), 1u);
  // The gate is the network's only seeded channel. Seeding it lets the first trigger pass the
  // barrier before any round has finished.
  EXPECT_TRUE(gate[0]->seeded);
  EXPECT_EQ(t.network.seeded, std::vector<std::string>{gate[0]->name});
  EXPECT_EQ(spawn_of(t, bar.name),
            "spawn " + bar.name + "(" + t.trigger + ", " + gate[0]->name + ", " +
                channels_with(t, "gate_out")[0]->name + ")");
  // The inner done token goes to done and back to the gate.
  const Binding& cp = *bindings_with(t, "sr_cp")[0];
  // The shell's copy sends the inner done token both to the protocol's done and back to the gate.
  // This reopens the gate for the next round.
  EXPECT_EQ(spawn_of(t, cp.name), "spawn " + cp.name + "(" + channels_with(t, "int_done")[0]->name +
                                      ", " + t.done + ", " + gate[0]->name + ")");
  // Keeps component 0 of the barrier's pair.
  EXPECT_EQ(printer::pp_impl(bindings_with(t, "sr_pr")[0]->impl), "project(0)");

  // A looping protocol uses the "lp" shell instead. Its trigger is the arm channel, and an id
  // forwards the inner done token straight back to the gate.
  Compiled_protocol l = compile("protocol P = send string . recv int . loop");
  EXPECT_TRUE(bindings_with(l, "sr_bar").empty());
  ASSERT_EQ(bindings_with(l, "lp_bar").size(), 1u);
  auto arm = channels_with(l, "arm");
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(l.trigger, arm[0]->name);
  const Binding& lp_id = *bindings_with(l, "lp_id")[0];
  EXPECT_EQ(spawn_of(l, lp_id.name), "spawn " + lp_id.name + "(" +
                                         channels_with(l, "int_done")[0]->name + ", " +
                                         channels_with(l, "gate")[0]->name + ")");
  // No spawn mentions a looping protocol's done: its conversation never ends.
  for (const auto& s : l.network.spawns) {
    for (const auto& a : s.args) {
      EXPECT_NE(std::get<Positional>(a).channel, l.done);
    }
  }

  // Without steps there is nothing to gate: the trigger is the done token.
  Compiled_protocol d = compile("protocol P = end");
  ASSERT_EQ(d.network.spawns.size(), 1u);
  EXPECT_EQ(printer::pp_spawn_stmt(d.network.spawns[0]),
            "spawn " + d.network.spawns[0].process + "(" + d.trigger + ", " + d.done + ")");
  EXPECT_TRUE(d.network.seeded.empty());
}

TEST(ProtocolCompile, SendMergeAndCarrierTypes) {
  // Two sends of different types, string and int, separated by a receive.
  Compiled_protocol c = compile("protocol P = send string . recv bool . send int . end");
  // With two distinct send types, the control input is their sum, in step order.
  EXPECT_EQ(type_of(c, c.ctrl_in), "string | int");
  // One merge_all combines the two send payload streams into the summed stream.
  auto merges = bindings_with(c, "mg");
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(printer::pp_impl(merges[0]->impl), "merge_all");
  EXPECT_EQ(printer::pp_type_expr(*merges[0]->output), "!(string | int)");
  EXPECT_EQ(c.recv_sources.size(), 1u);
  // The interface plan lists the receive at step 1 and pairs for both sends.
  ASSERT_TRUE(c.plan);
  EXPECT_EQ(c.plan->recv_indices, std::vector<int>{1});
  EXPECT_EQ(c.plan->send_pairs.size(), 2u);

  // A receive-only protocol has no send payload; its control input is unit.
  Compiled_protocol r = compile("protocol P = recv int . end");
  // No send payload exists, so the control input falls back to unit and no merge is built.
  EXPECT_EQ(type_of(r, r.ctrl_in), "unit");
  EXPECT_TRUE(bindings_with(r, "mg").empty());
}

TEST(ProtocolCompile, UsedNamesAreAvoided) {
  Compiled_protocol first = compile("protocol P = send string . end");
  // Every binding and channel name from the first compile becomes a name to avoid.
  std::unordered_set<std::string> used;
  for (const auto& b : first.network.bindings) {
    used.insert(b.name);
  }
  for (const auto& ch : first.network.channels) {
    used.insert(ch.name);
  }
  Compiled_protocol second = compile("protocol P = send string . end", used);
  EXPECT_NE(second.ctrl_in, first.ctrl_in);
  EXPECT_NE(second.done, first.done);
  // Only channels are checked for collisions here. Binding names are inserted into used but not
  // re-checked.
  for (const auto& ch : second.network.channels) {
    EXPECT_FALSE(used.contains(ch.name)) << ch.name;
  }
}

TEST(ProtocolCompile, OutsideTheFragmentCompilesWithoutAPlan) {
  // Two sends of string give two sends with one port key, which falls outside the fragment. The
  // plan is absent, but one cell per step is still built.
  Compiled_protocol c = compile("protocol P = send string . send string . end");
  EXPECT_FALSE(c.plan);
  EXPECT_EQ(bindings_with(c, "fl").size(), 2u);
  // A send and a receive of the same type stay inside the fragment. Only two sends, or two
  // receives, of one type collide.
  EXPECT_TRUE(compile("protocol P = send string . recv string . end").plan);
}

TEST(ProtocolCompile, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Messages are compared exactly. The cases cover a nested choice after one send, a nested choice
  // after a receive and a send, a sum message type, and a recursive type that reaches itself
  // through a list field.
  const Case cases[] = {
      {"protocol P = send int . { a: end, b: end }",
       "P: nested choice not yet supported (requires path-based addressing)"},
      {"protocol Q = recv int . send string . { a: end }",
       "Q: nested choice not yet supported (requires path-based addressing)"},
      {"protocol P = send (int | string) . end",
       "P: message type int | string cannot travel in a session (sum, stream, one-element "
       "product and recursive types are not supported)"},
      {"type L = { next: [L] }\nprotocol P = recv L . end",
       "P: message type L cannot travel in a session (sum, stream, one-element product and "
       "recursive types are not supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of(c.text), c.want);
  }
}

TEST(ProtocolCompile, FlatChoiceStartsEachBranchFromItsEntry) {
  // Branch a starts with a send, and branch b starts with a receive and loops.
  Compiled_protocol c =
      compile("protocol P = { a: send int . recv string . end, b: recv bool . loop }");
  ASSERT_EQ(c.branches.size(), 2u);
  EXPECT_EQ(c.branches[0].label, "a");
  // Branch a is entered by its first send payload, step 0's int.
  EXPECT_EQ(printer::pp_type_expr(c.branches[0].entry), "int");
  EXPECT_EQ(c.branches[0].send_step, 0);
  // A branch that starts by receiving is entered by a unit marker.
  EXPECT_EQ(printer::pp_type_expr(c.branches[1].entry), "unit");
  // No send step enters branch b.
  EXPECT_FALSE(c.branches[1].send_step);
  // A route record carries __label as well as __step, so envelopes of different branches with
  // equal step numbers stay apart.
  EXPECT_EQ(printer::pp_type_expr(c.branches[1].route),
            "{ __label: string, __step: int, payload: unit }");
  // A choice gets no linear interface plan.
  EXPECT_FALSE(c.plan);

  // Rounds are admitted one at a time; the admitted entry gives the round's
  // label and, through the branch's route shell, its trigger.
  auto td = bindings_with(c, "td");
  // Eight route bindings are built, and the first six are checked in emission order.
  ASSERT_EQ(td.size(), 8u);
  // The first filter keeps only entries. It passes a's step 0, and b's step 0 only when the
  // payload is null. That null marker is what separates b's entry from b's own received payload,
  // which fl[2] keeps with payload != null.
  EXPECT_EQ(printer::pp_impl(td[0]->impl),
            "filter(((__label = \"a\") && (__step = 0)) || "
            "(((__label = \"b\") && (__step = 0)) && (payload = null)))");
  EXPECT_EQ(printer::pp_impl(td[1]->impl), "barrier");
  // Keeps component 1 of the barrier's pair, the admitted entry.
  EXPECT_EQ(printer::pp_impl(td[2]->impl), "project(1)");
  // Reduces the admitted entry to its label.
  EXPECT_EQ(printer::pp_impl(td[3]->impl), "map(__label)");
  EXPECT_EQ(printer::pp_impl(td[4]->impl), "filter((__label = \"a\") && (__step = 0))");
  EXPECT_EQ(printer::pp_impl(td[5]->impl), "map(null)");
  ASSERT_TRUE(c.choice_labels);
  // The label stream is a channel of plain strings.
  EXPECT_EQ(type_of(c, *c.choice_labels), "string");
  EXPECT_EQ(bindings_with(c, "sr_bar").size(), 1u);
  // As in the linear shell, the gate is seeded so the first round is admitted.
  EXPECT_TRUE(channels_with(c, "gate")[0]->seeded);
  // The cells filter on label and step; a receiving first cell skips the
  // entry marker.
  auto fl = bindings_with(c, "fl");
  // Three cells are built: two for branch a's steps and one for branch b's single step.
  ASSERT_EQ(fl.size(), 3u);
  EXPECT_EQ(printer::pp_impl(fl[0]->impl), "filter((__label = \"a\") && (__step = 0))");
  EXPECT_EQ(printer::pp_impl(fl[1]->impl), "filter((__label = \"a\") && (__step = 1))");
  EXPECT_EQ(printer::pp_impl(fl[2]->impl),
            "filter(((__label = \"b\") && (__step = 0)) && (payload != null))");
  // The receive steps of both branches, labelled.
  ASSERT_EQ(c.recv_sources.size(), 2u);
  // Receive sources are listed branch by branch. a's receive is its step 1, and b's is its step 0.
  EXPECT_EQ(c.recv_sources[0].label, "a");
  EXPECT_EQ(c.recv_sources[0].index, 1);
  EXPECT_EQ(c.recv_sources[1].label, "b");
  EXPECT_EQ(c.recv_sources[1].index, 0);
  // Only the terminating branch ends a conversation.
  EXPECT_EQ(type_of(c, c.ctrl_in), "int");
  // Only branch a sends, so the control input is int. The done check below covers the terminating
  // branch: some spawn writes done.
  bool done_written = false;
  for (const auto& sp : c.network.spawns) {
    // Starts at argument 1 to skip each spawn's first argument. So done_written only counts spawns
    // that write done, not ones that only read it.
    for (std::size_t i = 1; i < sp.args.size(); ++i) {
      done_written = done_written || std::get<Positional>(sp.args[i]).channel == c.done;
    }
  }
  // The expected carrier below has four labelled variants: the unit entry marker plus the string,
  // int and bool payloads.
  EXPECT_TRUE(done_written);
  // Every envelope of both branches, and the entry marker, fit the carrier.
  EXPECT_EQ(printer::pp_type_expr(c.carrier),
            "{ __label: string, __step: int, payload: unit } | "
            "{ __label: string, __step: int, payload: string } | "
            "{ __label: string, __step: int, payload: int } | "
            "{ __label: string, __step: int, payload: bool }");
}

TEST(ProtocolCompile, TerminatingChoiceIsRealisedFromTheCoreImage) {
  // All three branches terminate, and branch c is empty. The expectations below mark the
  // core-image path, with choice_ingress set.
  Compiled_protocol c = compile(
      "protocol P = { a: send int . recv string . end, b: send string . end, c: end }");
  // The admitted entries and the other envelopes land on the ingress channel
  // that the image's branches read.
  ASSERT_TRUE(c.choice_ingress);
  EXPECT_TRUE(c.choice_ingress->starts_with("__choice_ingress")) << *c.choice_ingress;
  // The ingress channel carries whole envelopes, so its type equals the carrier.
  EXPECT_EQ(type_of(c, *c.choice_ingress), printer::pp_type_expr(c.carrier));
  auto readers = spawns_reading(c, *c.choice_ingress);
  // Exactly one spawn reads the ingress channel.
  ASSERT_EQ(readers.size(), 1u);
  // The image copies the landing channel to its three branches, each of
  // which keeps the envelopes of its label.
  std::vector<std::string> label_filters;
  // Out of all the filters, keeps the pure label filters, one per branch in source order.
  for (const auto* b : bindings_with(c, "fl")) {
    std::string impl = printer::pp_impl(b->impl);
    if (impl.starts_with("filter(__label = ")) {
      label_filters.push_back(impl);
    }
  }
  EXPECT_EQ(label_filters, (std::vector<std::string>{"filter(__label = \"a\")",
                                                     "filter(__label = \"b\")",
                                                     "filter(__label = \"c\")"}));
  // The envelopes that are not entries bypass the gate.
  bool bypass = false;
  // A filter starting with a negation is expected. The test comment calls these the envelopes that
  // bypass the gate.
  for (const auto* b : bindings_with(c, "fl")) {
    bypass = bypass || printer::pp_impl(b->impl).starts_with("filter(not (");
  }
  EXPECT_TRUE(bypass);
  // The send aggregate is the control input; the one receive step is the
  // recv wrapper source; a round's end reopens the gate and reports done.
  EXPECT_EQ(type_of(c, c.ctrl_in), "string | int");
  // Only branch a receives, at its step 1, and that payload channel carries string.
  ASSERT_EQ(c.recv_sources.size(), 1u);
  EXPECT_EQ(c.recv_sources[0].label, "a");
  EXPECT_EQ(c.recv_sources[0].index, 1);
  EXPECT_EQ(type_of(c, c.recv_sources[0].payload_channel), "string");
  // Uses the same done-writer scan as in FlatChoiceStartsEachBranchFromItsEntry.
  bool done_written = false;
  for (const auto& sp : c.network.spawns) {
    for (std::size_t i = 1; i < sp.args.size(); ++i) {
      done_written = done_written || std::get<Positional>(sp.args[i]).channel == c.done;
    }
  }
  EXPECT_TRUE(done_written);
  EXPECT_EQ(bindings_with(c, "sr_bar").size(), 1u);
  // As in the linear shell, only the gate is seeded.
  EXPECT_TRUE(c.network.seeded == std::vector<std::string>{channels_with(c, "gate")[0]->name});

  // A looping branch, or one entered by a later send, keeps the route shells.
  EXPECT_FALSE(compile("protocol P = { a: send int . recv string . end, b: recv bool . loop }")
                   .choice_ingress);
  // The first case is the looping branch b. This case enters branch b by a send after a receive.
  // Either one leaves choice_ingress unset.
  EXPECT_FALSE(compile("protocol P = { a: send int . end, b: recv bool . send string . end }")
                   .choice_ingress);
}

TEST(ProtocolCompile, ChoiceImageChecksCatchADriftedCore) {
  // Both branches terminate, and a's only receive is its step 1.
  Source s = parse("protocol P = { a: send int . recv string . end, b: send string . end }");
  const auto& session = s.program.protocols.back().session;
  Compiled_protocol c = compile_protocol(s.program.protocols.back(), s.env, {});
  // The summary and the image are read from the core for the same session the compiler saw, so the
  // unmutated readouts must pass.
  auto summary = session_contract::choice_compiler_image_summary_of_session_type(s.env, session);
  auto image = session_contract::sluiceway_morphism_image_of_session_type(s.env, session);
  ASSERT_TRUE(summary && image);
  // Runs check_choice_image_summary against the compiled protocol and returns its message, or "no
  // error".
  auto summary_message = [&](const session_contract::Choice_compiler_image_summary& x) {
    try {
      internal::check_choice_image_summary(s.env, "P", c, x);
    } catch (const Desugar_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Runs check_choice_image_boundary in the same way.
  auto image_message = [&](const session_core::Morphism_image& x) {
    try {
      internal::check_choice_image_boundary(s.env, "P", c, x);
    } catch (const Desugar_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(summary_message(*summary), "no error");
  EXPECT_EQ(image_message(*image), "no error");

  using Summary = session_contract::Choice_compiler_image_summary;
  // Each case changes one field of a fresh summary copy. The recv-family case sets a's receive
  // index to 0, while the walk has it at step 1.
  const std::pair<std::function<void(Summary&)>, std::string> summaries[] = {
      {[](Summary& x) { x.parent_trigger_discarded = false; },
       "P: choice compiler image path requires parent trigger discard"},
      {[](Summary& x) { std::swap(x.self_trigger_labels[0], x.self_trigger_labels[1]); },
       "P: choice compiler image self-trigger labels drifted from branch order"},
      {[](Summary& x) { x.contributors.pop_back(); },
       "P: extracted choice compiler image contributors drifted from the source session "
       "surface"},
      {[](Summary& x) { x.has_send_aggregate = false; },
       "P: extracted choice compiler image send-aggregate occupancy drifted from the source "
       "session surface"},
      {[](Summary& x) { x.recv_blocks.clear(); },
       "P: choice compiler image summary omitted recv-blocks for branch a"},
      {[](Summary& x) { x.recv_blocks[0].pairs[0].index = 0; },
       "P: extracted choice compiler image branch a recv family drifted from the source session "
       "surface"},
      {[](Summary& x) { x.done_to_parent_labels.pop_back(); },
       "P: extracted choice compiler image done-to-parent routing drifted from the source "
       "session surface"},
      {[](Summary& x) { x.done_to_discard_labels.push_back("a"); },
       "P: extracted choice compiler image done-to-discard routing drifted from the source "
       "session surface"},
      {[](Summary& x) { x.has_done = false; },
       "P: extracted choice compiler image done occupancy drifted from the source session "
       "surface"},
  };
  for (const auto& [mutate, want] : summaries) {
    // Copy before mutating so each case sees exactly one drift.
    Summary x = *summary;
    mutate(x);
    EXPECT_EQ(summary_message(x), want);
  }

  using Image = session_core::Morphism_image;
  using session_core::Wire_role;
  // Going by the expected messages, the output boundary is ordered as the send aggregate, then
  // payload outputs, then the unit output. So erasing the first entry drops the aggregate, popping
  // the last drops the unit output, and touching index 1 hits a payload output.
  const std::pair<std::function<void(Image&)>, std::string> images[] = {
      {[](Image& x) { x.boundary.inputs[0].type = session_core::unit_wire(); },
       "P: choice morphism image input boundary payload type drifted from the proof-owned "
       "boundary"},
      {[](Image& x) { x.boundary.outputs.erase(x.boundary.outputs.begin()); },
       "P: choice morphism image output boundary omitted the required send aggregate"},
      {[](Image& x) { x.boundary.outputs.push_back(x.boundary.outputs.front()); },
       "P: choice morphism image output boundary exposed multiple send aggregates"},
      {[](Image& x) { x.boundary.outputs.pop_back(); },
       "P: choice morphism image output boundary omitted the required unit output"},
      {[](Image& x) { x.boundary.outputs.push_back(x.boundary.outputs.back()); },
       "P: choice morphism image output boundary exposed multiple unit outputs"},
      {[](Image& x) { x.boundary.outputs.erase(x.boundary.outputs.begin() + 1); },
       "P: choice morphism image output boundary exposed too few payload outputs"},
      {[](Image& x) { x.boundary.outputs.insert(x.boundary.outputs.begin() + 1,
                                               x.boundary.outputs[1]); },
       "P: choice morphism image output boundary exposed too many payload outputs"},
      {[](Image& x) { x.boundary.outputs[1].type = session_core::unit_wire(); },
       "P: choice morphism image output boundary payload type drifted from the proof-owned "
       "boundary"},
  };
  for (const auto& [mutate, want] : images) {
    Image x = *image;
    mutate(x);
    EXPECT_EQ(image_message(x), want);
  }

  // The image's payload outputs are bound in order to the recv wrapper
  // sources.
  auto order_message = [&](const Image& x) {
    // check_choice_recv_order takes no environment. It compares labels and order of the image's
    // payload outputs with the compiled receive sources.
    try {
      internal::check_choice_recv_order("P", c, x);
    } catch (const Desugar_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(order_message(*image), "no error");
  Image relabelled = *image;
  // Relabelling a's receive output as b breaks the binding to a's receive source.
  relabelled.boundary.outputs[1].label = "b";
  EXPECT_EQ(order_message(relabelled),
            "P: choice recv wrapper projection drifted from the choice output boundary");
}

TEST(ProtocolCompile, RecvWrapperSourcesMatchTheRecvFamily) {
  // Two receives, at steps 1 and 2, give two receive sources.
  Source s = parse("protocol P = send string . recv int . recv bool . end");
  Compiled_protocol c = compile_protocol(s.program.protocols.back(), s.env, {});
  ASSERT_TRUE(c.plan);
  // The family comes from the compiled plan. Each case below edits only the sources.
  const auto family = c.plan->recv_pairs;
  auto message = [&](const std::vector<Recv_wrapper_source>& sources,
                     const std::optional<std::string>& label = std::nullopt) {
    try {
      internal::check_recv_projection(s.env, "P", family, sources, label);
    } catch (const Desugar_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The compiled sources must match their own family.
  EXPECT_EQ(message(c.recv_sources), "no error");
  auto missing = c.recv_sources;
  missing.erase(missing.begin());
  // Dropping the first source leaves step 1 without a payload source.
  EXPECT_EQ(message(missing), "P: recv wrapper projection missing payload source for step 1");
  auto retyped = c.recv_sources;
  // Retyping step 2's source to string no longer matches the int family entry.
  retyped[1].payload = make_prim(Prim::string);
  EXPECT_EQ(message(retyped), "P: recv wrapper projection drifted from the recv family readout");
  auto extra = c.recv_sources;
  extra.push_back(extra.front());
  // A duplicated source also counts as drift, not as a harmless repeat.
  EXPECT_EQ(message(extra), "P: recv wrapper projection drifted from the recv family readout");
  // In a choice, each branch's sources against its family.
  auto labelled = c.recv_sources;
  for (auto& r : labelled) {
    // The label is set on every source so they can be checked as one branch's sources.
    r.label = "a";
  }
  EXPECT_EQ(message(labelled, "a"), "no error");
  // The same sources checked under label b fail, with the choice form of the message.
  EXPECT_EQ(message(labelled, "b"),
            "P: choice recv wrapper projection drifted from the recv family readout");
}

TEST(ProtocolCompile, LinearReadoutChecksCatchADriftedCore) {
  // Three steps: send string, receive int, send bool.
  Source s = parse("protocol P = send string . recv int . send bool . end");
  const auto& session = s.program.protocols.back().session;
  auto round = walk_linear("P", session);
  ASSERT_TRUE(round);
  // The readout bundles four core readers and two image flags. All four readers must produce a
  // value for the cases to mean anything.
  const internal::Linear_readout readout{
      .steps = session_contract::linearise_session_type(s.env, session),
      .plan = session_contract::endpoint_interface_plan_of_session_type(s.env, session),
      .graph = session_contract::round_graph_of_session_type(s.env, session),
      .cells = session_contract::target_cells_of_session_type(s.env, session),
      .current_image = true,
      .shell_image = true};
  ASSERT_TRUE(readout.steps && readout.plan && readout.graph && readout.cells);
  auto int_t = make_prim(Prim::int_);
  using R = internal::Linear_readout;
  // The first case is the unmutated baseline. The others each break one field, and the expected
  // message names the first check that sees it.
  const std::pair<std::function<void(R&)>, std::string> drifts[] = {
      {[](R&) {}, "no error"},
      {[](R& r) { r.steps->pop_back(); },
       "P: extracted step spine drifted from the source session surface"},
      {[](R& r) { r.plan = std::nullopt; },
       "P: supported linear readout missing endpoint interface plan"},
      {[](R& r) { r.plan->step_keys[1].index = 2; },
       "P: extracted interface step keys drifted from the source session surface"},
      {[&](R& r) { r.plan->send_pairs[1].payload = int_t; },
       "P: extracted interface send family drifted from the source session surface"},
      {[](R& r) { r.plan->recv_pairs.clear(); },
       "P: extracted interface recv family drifted from the source session surface"},
      {[](R& r) { r.plan->recv_indices = {2}; },
       "P: extracted interface recv indices drifted from the source session surface"},
      {[](R& r) { r.graph = std::nullopt; }, "P: supported linear readout missing round graph"},
      {[](R& r) { r.graph->steps.pop_back(); },
       "P: round graph steps drifted from endpoint interface plan"},
      {[](R& r) { r.graph->send_merge_inputs.pop_back(); },
       "P: round graph send family drifted from endpoint interface plan"},
      {[](R& r) { r.graph->recv_wrapper_candidates.clear(); },
       "P: round graph recv family drifted from endpoint interface plan"},
      {[](R& r) { r.graph->route_keys[0].direction = session_core::Direction::recv; },
       "P: extracted round route keys drifted from the source session surface"},
      {[](R& r) { std::swap(r.graph->inner_barrier_plan[0], r.graph->inner_barrier_plan[1]); },
       "P: round graph route keys drifted from inner barrier plan"},
      {[](R& r) { r.cells = std::nullopt; }, "P: supported linear input missing target cells"},
      {[](R& r) { r.cells->at(2).stage.frontier = 0; },
       "P: target-cell barrier plan drifted from round graph"},
      {[](R& r) { r.cells->at(1).route_key.step = 2; },
       "P: target-cell route keys drifted from round graph"},
      {[&](R& r) { r.cells->at(0).projection = int_t; },
       "P: target-cell send family drifted from endpoint interface plan"},
      {[&](R& r) { r.cells->at(1).projection = make_prim(Prim::string); },
       "P: target-cell recv family drifted from endpoint interface plan"},
      {[](R& r) {
         // Moving the graph's and the cell's frontier together keeps the cell-versus-graph
         // comparison passing. The error then comes from the frontier check itself: step 2 cannot
         // wait on done frontier 2.
         r.graph->inner_barrier_plan[2].frontier = 2;
         r.cells->at(2).stage.frontier = 2;
       },
       "P: inner barrier plan referenced unavailable done frontier 2"},
      {[](R& r) { r.current_image = false; },
       "P: supported linear input missing current compiler image"},
      {[](R& r) { r.shell_image = false; },
       "P: supported linear input missing terminating shell image"},
  };
  for (const auto& [mutate, want] : drifts) {
    SCOPED_TRACE(want);
    // Each case starts from a fresh copy of the readout.
    R r = readout;
    mutate(r);
    std::string got = "no error";
    try {
      internal::check_linear_readout(s.env, "P", *round, r);
    } catch (const Desugar_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, want);
  }
  // A looping round's gate is its closed loop.
  Source l = parse("protocol P = send string . recv int . loop");
  const auto& loop_session = l.program.protocols.back().session;
  auto looping = walk_linear("P", loop_session);
  ASSERT_TRUE(looping);
  const R loop_readout{
      .steps = session_contract::linearise_session_type(l.env, loop_session),
      .plan = session_contract::endpoint_interface_plan_of_session_type(l.env, loop_session),
      .graph = session_contract::round_graph_of_session_type(l.env, loop_session),
      .cells = session_contract::target_cells_of_session_type(l.env, loop_session),
      .current_image = true,
      .shell_image = true,
      .current_image_closed = true};
  auto loop_message = [&](const R& r) {
    try {
      internal::check_linear_readout(l.env, "P", *looping, r);
    } catch (const Desugar_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // With the closed flag set, the looping readout passes.
  EXPECT_EQ(loop_message(loop_readout), "no error");
  R open_image = loop_readout;
  open_image.current_image_closed = false;
  // Clearing the closed flag is reported as an open image on the looping path.
  EXPECT_EQ(loop_message(open_image),
            "P: looping current compiler path expected a closed looping image");
  R no_gate = loop_readout;
  no_gate.shell_image = false;
  // Without the shell image, a looping round reports a missing closed looping image.
  EXPECT_EQ(loop_message(no_gate),
            "P: supported looping linear input missing closed looping current image");
}

TEST(ProtocolCompile, ChoiceViewChecksCatchADriftedCore) {
  // Branch a terminates and branch b loops, so the done-routing checks see one branch of each
  // kind.
  Source s = parse(
      "protocol P = { a: send int . recv string . end, b: send string . recv bool . loop }");
  const auto& session = s.program.protocols.back().session;
  Compiled_protocol c = compile_protocol(s.program.protocols.back(), s.env, {});
  // Graph, public contract and wrapper view are three separate core readouts. check_choice_views
  // compares each with the compiled protocol.
  auto graph = session_contract::choice_graph_of_session_type(s.env, session);
  auto contract = session_contract::choice_public_contract_of_session_type(s.env, session);
  auto wrapper = session_contract::choice_wrapper_view_of_session_type(s.env, session);
  ASSERT_TRUE(graph && contract && wrapper);
  using Graph = session_contract::Choice_graph;
  using Contract = session_contract::Choice_public_contract;
  using Wrapper = session_contract::Choice_wrapper_view;
  struct Drift {
    std::function<void(Graph&, Contract&, Wrapper&)> mutate;
    std::string want;
  };
  // The first case is the baseline. Label "z" names no source branch. Contributor index 7 is out
  // of range, while index 1 is in range but wrong. Clearing either done list strands a branch, and
  // adding a to the discard list routes it twice.
  const Drift drifts[] = {
      {[](Graph&, Contract&, Wrapper&) {}, "no error"},
      {[](Graph& g, Contract&, Wrapper&) { std::swap(g.branches[0], g.branches[1]); },
       "P: extracted choice graph branch order drifted from the source order"},
      {[](Graph& g, Contract&, Wrapper&) { g.branches[1].label = "z"; },
       "P: extracted choice graph referenced unavailable source branch z"},
      {[](Graph& g, Contract&, Wrapper&) { g.step_keys[0].steps.pop_back(); },
       "P: extracted choice branch a step keys drifted from the source session surface"},
      {[](Graph& g, Contract&, Wrapper&) { g.send_families[1].pairs.clear(); },
       "P: extracted choice branch b send family drifted from the source session surface"},
      {[](Graph& g, Contract&, Wrapper&) { g.recv_families[0].pairs[0].index = 0; },
       "P: extracted choice branch a recv family drifted from the source session surface"},
      {[](Graph& g, Contract&, Wrapper&) { g.parent_ctrl_in_contributors.pop_back(); },
       "P: extracted choice contributor drifted from the source session surface"},
      {[](Graph& g, Contract&, Wrapper&) { g.parent_ctrl_in_contributors[0].pair.index = 7; },
       "P: extracted choice contributor referenced unavailable step 7"},
      {[](Graph& g, Contract&, Wrapper&) { g.parent_ctrl_in_contributors[0].pair.index = 1; },
       "P: extracted choice contributor drifted from the source session surface"},
      {[](Graph& g, Contract&, Wrapper&) { g.done_to_parent_labels.clear(); },
       "P: choice branch a terminating shell drifted from parent-done routing"},
      {[](Graph& g, Contract&, Wrapper&) { g.done_to_discard_labels.clear(); },
       "P: choice branch b looping shell drifted from done-discard routing"},
      {[](Graph& g, Contract&, Wrapper&) { g.done_to_discard_labels.push_back("a"); },
       "P: legacy choice shell done routing does not cover each branch exactly once"},
      {[](Graph&, Contract& k, Wrapper&) { std::swap(k.branches[0], k.branches[1]); },
       "P: extracted choice public contract branch order drifted from the source order"},
      {[](Graph&, Contract& k, Wrapper&) { k.branches[0].label = "z"; },
       "P: extracted choice public contract referenced unavailable source branch z"},
      {[](Graph&, Contract& k, Wrapper&) { k.branches[0].send_family.clear(); },
       "P: extracted choice public contract branch a send family drifted from the source "
       "session surface"},
      {[](Graph&, Contract& k, Wrapper&) { k.branches[1].recv_family.clear(); },
       "P: extracted choice public contract branch b recv family drifted from the source "
       "session surface"},
      {[](Graph&, Contract&, Wrapper& w) { std::swap(w.branches[0], w.branches[1]); },
       "P: extracted choice wrapper branch order drifted from the source order"},
      {[](Graph&, Contract&, Wrapper& w) { w.branches[1].label = "z"; },
       "P: extracted choice wrapper referenced unavailable source branch z"},
      {[](Graph&, Contract&, Wrapper& w) { w.branches[0].recv_family.clear(); },
       "P: extracted choice wrapper branch a recv family drifted from the source session "
       "surface"},
      {[](Graph&, Contract&, Wrapper& w) { w.branches[0].entry.send_count = 2; },
       "P: extracted choice wrapper view branch a send family drifted from the source session "
       "surface"},
      {[](Graph&, Contract&, Wrapper& w) { w.branches[1].entry.entry = w.branches[0].entry.entry; },
       "P: extracted choice wrapper view branch b entry shape drifted from the source session "
       "surface"},
  };
  for (const auto& d : drifts) {
    SCOPED_TRACE(d.want);
    // Fresh copies of all three views for every case.
    Graph g = *graph;
    Contract k = *contract;
    Wrapper w = *wrapper;
    d.mutate(g, k, w);
    std::string got = "no error";
    try {
      internal::check_choice_views(s.env, "P", c, g, k, w);
    } catch (const Desugar_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, d.want);
  }
  // A missing graph is a drift only for a choice inside the fragment.
  auto missing_graph = [&](const std::string& text) {
    // Passes no views at all. Whether that is an error depends on whether the choice is inside the
    // fragment.
    Source t = parse(text);
    Compiled_protocol tc = compile_protocol(t.program.protocols.back(), t.env, {});
    try {
      internal::check_choice_views(t.env, "P", tc, std::nullopt, std::nullopt, std::nullopt);
    } catch (const Desugar_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(missing_graph("protocol P = { a: send int . end }"),
            "P: supported choice readout missing choice graph");
  // Two receives of int collide on one key, so this choice is outside the fragment and needs no
  // graph.
  EXPECT_EQ(missing_graph("protocol P = { a: recv int . recv int . end }"), "no error");
}

TEST(ProtocolCompile, ChoiceErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A branch starting with recv unit would look like the unit entry marker that starts receiving
  // branches, so it is rejected. The other cases are a nested choice and a sum message type.
  const Case cases[] = {
      {"protocol P = { a: send int . { x: end } }",
       "P: nested choice not yet supported (requires path-based addressing)"},
      {"protocol P = { a: recv unit . end }",
       "P: choice branch a starts by receiving unit, which cannot be told apart from its entry"},
      {"protocol P = { a: send (int | string) . end }",
       "P: message type int | string cannot travel in a session (sum, stream, one-element "
       "product and recursive types are not supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of(c.text), c.want);
  }
}

TEST(ProtocolCompile, WalkNumbersStepsAndFindsLoops) {
  // Two steps followed by loop.
  Source s = parse("protocol P = send string . recv int . loop");
  auto round = walk_linear("P", s.program.protocols[0].session);
  ASSERT_TRUE(round);
  // The loop marks the round as looping, and steps are numbered from 0 in source order.
  EXPECT_TRUE(round->looping);
  ASSERT_EQ(round->steps.size(), 2u);
  EXPECT_TRUE(round->steps[0].send);
  EXPECT_FALSE(round->steps[1].send);
  EXPECT_EQ(round->steps[1].index, 1);
  Source choice = parse("protocol P = { a: send int . end, b: recv int . end }");
  // A top-level choice is not a linear round, so the walk returns no value.
  EXPECT_FALSE(walk_linear("P", choice.program.protocols[0].session));
}

}  // namespace
}  // namespace language::protocol_compile
