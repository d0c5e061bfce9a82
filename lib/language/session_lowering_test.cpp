/*
 * Tests for lowering session wires inside a sluice body. Each case builds a small program through
 * World, lowers it, and inspects the resulting channels, spawns, bindings, seeded gates and
 * substitution by name prefix. The helpers print spawns and bindings back to text, so most checks
 * are prefix, suffix or substring matches on that text. Several tests extract a channel name from
 * one printed spawn and follow it to the next spawn. Error cases compare the exact message of the
 * Desugar_error thrown by lowering or by the full desugar pass.
 */
#include "lib/language/session_lowering.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/language/desugar.h"
#include "lib/language/parser.h"
#include "lib/language/printer.h"

namespace language::session_lowering {
namespace {

using namespace syntax;

// A program whose binding `main : !string -> !int` has the given body.
struct World {
  // The parsed program: the given declarations plus the generated main binding.
  Program program;
  // Type environment built from the program's type declarations; both lowering and the full
  // desugar pass take it.
  validation::Type_env env;
  // A copy of the binding named main; if several bindings share that name, the last one wins.
  Binding main;
  // The sluice body of main, which lower() passes to the session wire lowering.
  Sluice_body body;

  // Appends `let main : <main_type> = sluice(input, output) { <body_text> }` to the declarations,
  // parses the whole text and keeps main's sluice body. std::get throws if main's implementation
  // is not a sluice, so body_text must parse as one.
  explicit World(const std::string& declarations, const std::string& body_text,
                 const std::string& main_type = "!string -> !int") {
    program = parser::parse(declarations + "\nlet main : " + main_type +
                            " = sluice(input, output) {\n" + body_text + "\n}\n");
    env = validation::build_type_env(program.types);
    for (const auto& b : program.bindings) {
      if (b.name == "main") {
        main = b;
      }
    }
    body = *std::get<impl::Sluice>(main.impl).body;
  }

  // Each call builds its own name generator from an empty argument instead of sharing one between
  // calls.
  Lowered_sessions lower() const {
    lowering::Fresh fresh = lowering::make_fresh({});
    // Resolves the sluice's boundary ports to element types that match the default `!string ->
    // !int` signature: input carries string and output carries int. Any other name is not a
    // boundary port.
    auto find = [this](const std::string& port) -> std::optional<Type_expr_ptr> {
      if (port == "input") {
        return make_prim(Prim::string);
      }
      if (port == "output") {
        return make_prim(Prim::int_);
      }
      return std::nullopt;
    };
    return desugar_session_wires(env, program, fresh, find, body);
  }

  // Returns the message of a Desugar_error thrown by lower(), or "no error" when lowering
  // succeeds; other exception types propagate to the test.
  std::string error() const {
    try {
      lower();
    } catch (const Desugar_error& e) {
      return e.what();
    }
    return "no error";
  }
};

// A one-round protocol: one string goes out and one int comes back.
const std::string ask = "protocol Ask = send string . recv int . end";
// c1 carries the int replies and c2 the string requests, matching Ask's directions; the wire binds
// the pair under the alias s.
const std::string channels =
    "  let c1 : !int = channel\n"
    "  let c2 : !string = channel\n"
    "  (c1, c2) <-> Ask as s\n";

// The printed form of a spawn statement, such as "spawn f(a, b)", which the string checks below
// match against.
std::string printed(const Spawn_stmt& s) { return printer::pp_spawn_stmt(s); }

// Returns a pointer into body.bindings for the first binding with that name, or null. The pointer
// is valid only while body lives unchanged.
const Binding* binding(const Sluice_body& body, const std::string& name) {
  for (const auto& b : body.bindings) {
    if (b.name == name) {
      return &b;
    }
  }
  return nullptr;
}

// The same first-match lookup, over channel declarations.
const Channel_decl* channel(const Sluice_body& body, const std::string& name) {
  for (const auto& c : body.channels) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

// The printed element type of a declared channel, or "undeclared", so that a missing channel fails
// the comparison instead of dereferencing null.
std::string type_of(const Sluice_body& body, const std::string& name) {
  const Channel_decl* c = channel(body, name);
  return c == nullptr ? "undeclared" : printer::pp_type_expr(c->type);
}

// The spawns that mention channel, printed with their binding's impl.
std::vector<std::string> spawns_with(const Sluice_body& body, const std::string& channel) {
  // Every spawn argument is read as Positional; std::get throws bad_variant_access for any other
  // kind.
  std::vector<std::string> out;
  for (const auto& s : body.spawns) {
    for (const auto& a : s.args) {
      if (std::get<Positional>(a).channel == channel) {
        const Binding* b = binding(body, s.process);
        // Appends " = <impl>" when the spawned process is a binding of this body; a process
        // defined elsewhere is printed alone.
        out.push_back(printed(s) + (b ? " = " + printer::pp_impl(b->impl) : ""));
        // Gives one entry per spawn, even when the channel appears in several of its arguments.
        break;
      }
    }
  }
  return out;
}

// Bindings of body named "__" + prefix + digits.
std::vector<const Binding*> bindings_with(const Sluice_body& body, const std::string& prefix) {
  std::vector<const Binding*> out;
  // The name must continue with a digit right after the prefix, so prefix "sw_mg" matches
  // "__sw_mg3" but neither "__sw_mgx" nor a bare "__sw_mg".
  std::string head = "__" + prefix;
  for (const auto& b : body.bindings) {
    if (b.name.starts_with(head) && b.name.size() > head.size() &&
        std::isdigit(static_cast<unsigned char>(b.name[head.size()]))) {
      out.push_back(&b);
    }
  }
  return out;
}

// The printed implementations, in the same order as bs.
std::vector<std::string> impls(const std::vector<const Binding*>& bs) {
  std::vector<std::string> out;
  for (const auto* b : bs) {
    out.push_back(printer::pp_impl(b->impl));
  }
  return out;
}

// Lowering must reject an unknown protocol name with this exact message.
TEST(SessionLowering, UnknownProtocolFailsBeforeAnythingIsAdded) {
  World w(ask, "  let c1 : !int = channel\n  let c2 : !string = channel\n"
               "  (c1, c2) <-> Nope as s\n  input ; s@send__string");
  EXPECT_EQ(w.error(), "<->: unknown protocol 'Nope'");
}

// Lowering a body that has no session wire returns it unchanged: the two printed bodies match and
// no port is substituted.
TEST(SessionLowering, BodyWithoutSessionWiresIsUnchanged) {
  World w("let a : !string -> !int = map(0)", "  input ; a ; output");
  Lowered_sessions l = w.lower();
  EXPECT_EQ(printer::pp_sluice_body({"input", "output"}, l.body),
            printer::pp_sluice_body({"input", "output"}, w.body));
  EXPECT_TRUE(l.substitution.empty());
}

// Ask is wired with only its send and receive ports in use. No trigger is written, so the reply
// channel c1 is never read.
TEST(SessionLowering, RequestResponseWrapperWithoutTrigger) {
  World w(ask, channels + "  input ; s@send__string\n  s@recv__int ; output");
  Lowered_sessions l = w.lower();
  const Sluice_body& b = l.body;
  // The alias channels, with their element types.
  EXPECT_EQ(type_of(b, "s__send__string"), "string");
  EXPECT_EQ(type_of(b, "s__recv__int"), "int");
  EXPECT_EQ(type_of(b, "s__done__int"), "unit");
  EXPECT_EQ(type_of(b, "s__trigger"), "unit");
  EXPECT_EQ(type_of(b, "s__done"), "unit");
  // The network boundary was drawn first.
  EXPECT_EQ(type_of(b, "__ctrl_in2"), "string");
  // The element type of the network's control output; the send envelope's channel must have this
  // same type.
  const std::string carrier = type_of(b, "__ctrl_out1");

  // The send port becomes an envelope and reaches the control output
  // through one id.
  auto send = spawns_with(b, "s__send__string");
  ASSERT_EQ(send.size(), 1u);
  EXPECT_TRUE(send[0].ends_with(" = map({ __step: 0, payload: . })")) << send[0];
  // Takes the second argument of the map spawn, the text between ", " and ')'. For "spawn
  // m(s__send__string, x)" it gives x.
  const std::string se = send[0].substr(send[0].find(", ") + 2,
                                        send[0].find(')') - send[0].find(", ") - 2);
  EXPECT_EQ(type_of(b, se), carrier);
  auto into_ctrl_out = spawns_with(b, se);
  // Both the envelope map that writes se and the id that reads it mention se; the id is expected
  // in second place.
  ASSERT_EQ(into_ctrl_out.size(), 2u);
  EXPECT_TRUE(into_ctrl_out[1].ends_with("(" + se + ", __ctrl_out1) = id")) << into_ctrl_out[1];

  // The payload of step 1 is copied into a recv copy and a done copy; the
  // recv copy reaches the alias through an id.
  auto rc = bindings_with(b, "sw_rc");
  ASSERT_EQ(rc.size(), 1u);
  auto ri = spawns_with(b, "s__recv__int");
  ASSERT_EQ(ri.size(), 1u);
  EXPECT_TRUE(ri[0].starts_with("spawn __sw_ri")) << ri[0];
  EXPECT_TRUE(ri[0].ends_with(" = id")) << ri[0];

  // The control input reaches c2 through one id of string.
  auto c2 = spawns_with(b, "c2");
  ASSERT_EQ(c2.size(), 1u);
  EXPECT_TRUE(c2[0].starts_with("spawn __sw_ci")) << c2[0];
  EXPECT_TRUE(c2[0].ends_with("(__ctrl_in2, c2) = id")) << c2[0];
  // Drops the six characters of "spawn " and everything from '(' on, leaving only the process
  // name.
  const Binding* ci = binding(b, c2[0].substr(6, c2[0].find('(') - 6));
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(printer::pp_type_expr(*ci->input), "!string");
  EXPECT_EQ(printer::pp_type_expr(*ci->output), "!string");

  // The trigger alias reaches the network's trigger through an id; c1 is not
  // read, nothing merges into the control output, no done redirection.
  auto trigger = spawns_with(b, "s__trigger");
  ASSERT_EQ(trigger.size(), 1u);
  EXPECT_TRUE(trigger[0].starts_with("spawn __sw_ti")) << trigger[0];
  EXPECT_TRUE(spawns_with(b, "c1").empty());
  EXPECT_TRUE(bindings_with(b, "sw_mg").empty());
  EXPECT_TRUE(spawns_with(b, "s__done__int").empty());
  EXPECT_TRUE(spawns_with(b, "s__done").empty());
  EXPECT_TRUE(l.substitution.empty());
  // The gate of the network is seeded.
  ASSERT_EQ(b.seeded.size(), 1u);
  EXPECT_TRUE(b.seeded[0].starts_with("__gate"));
  EXPECT_TRUE(channel(b, b.seeded[0])->seeded);
}

// Writing s@trigger from a seeded channel makes the wrapper read c1. A tagger labels the replies,
// and a merge_any joins them with the send envelope into the control output.
TEST(SessionLowering, WritingTheTriggerAttachesTheReceiveChannel) {
  World w(ask, channels +
                   "  let start : !unit = seeded channel\n"
                   "  start ; s@trigger\n  input ; s@send__string\n  s@recv__int ; output");
  const Sluice_body b = w.lower().body;
  auto tagger = spawns_with(b, "c1");
  ASSERT_EQ(tagger.size(), 1u);
  EXPECT_TRUE(tagger[0].ends_with(" = tagger([1])")) << tagger[0];
  auto merges = bindings_with(b, "sw_mg");
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(printer::pp_impl(merges[0]->impl), "merge_any");
  // The tagged replies come first, the send envelope second.
  std::string to = tagger[0].substr(tagger[0].find(", ") + 2,
                                    tagger[0].find(')') - tagger[0].find(", ") - 2);
  auto join = spawns_with(b, to);
  ASSERT_EQ(join.size(), 2u);
  EXPECT_TRUE(join[1].starts_with("spawn " + merges[0]->name + "(" + to + ", __sw_se"))
      << join[1];
  EXPECT_TRUE(join[1].ends_with(", __ctrl_out1) = merge_any")) << join[1];
  // The join knows which reply closes each round.
  ASSERT_EQ(merges[0]->annotations.size(), 1u);
  EXPECT_EQ(printer::pp_annotation(merges[0]->annotations[0]),
            "@session_rounds [{ sends: [0], replies: [[0, 1]], last: 1 }]");
}

TEST(SessionLowering, SendPortsAndUnreadReceivePorts) {
  // Three sends and no attached c1: two merge_all and one intermediate.
  World three("protocol P = send string . send int . send bool . recv [int] . end",
              "  let c1 : ![int] = channel\n  let c2 : !(string | int | bool) = channel\n"
              "  (c1, c2) <-> P as s\n  input ; s@send__string");
  const Sluice_body b = three.lower().body;
  auto merges = bindings_with(b, "sw_mg");
  EXPECT_EQ(impls(merges), (std::vector<std::string>{"merge_all", "merge_all"}));
  EXPECT_EQ(bindings_with(b, "sw_mc").size(), 0u);
  // The intermediate is a channel, not a binding, so it is counted among the channel declarations;
  // bindings_with found no binding with this prefix.
  std::size_t mc = 0;
  for (const auto& c : b.channels) {
    mc += c.name.starts_with("__sw_mc") ? 1 : 0;
  }
  EXPECT_EQ(mc, 1u);
  // Every send step has its alias channel and map, used or not.
  for (const char* port : {"s__send__string", "s__send__int", "s__send__bool"}) {
    SCOPED_TRACE(port);
    auto uses = spawns_with(b, port);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_NE(uses[0].find(" = map({ __step: "), std::string::npos) << uses[0];
  }
  // A receive port nobody reads is declared and left alone.
  EXPECT_EQ(type_of(b, "s__recv___int_"), "[int]");
  EXPECT_TRUE(spawns_with(b, "s__recv___int_").empty());
  EXPECT_TRUE(bindings_with(b, "sw_rc").empty());
}

// The wiring reads trigger, done__int and done. Trigger gets a copy whose output replaces the
// alias for the wiring's readers, and both done ports are fed from internal channels.
TEST(SessionLowering, ReadingTriggerAndDonePorts) {
  World w(ask, channels +
                   "  input ; s@send__string\n  s@trigger ; sink\n"
                   "  s@done__int ; sink\n  s@done ; sink");
  Lowered_sessions l = w.lower();
  const Sluice_body& b = l.body;
  // The wiring reads a copy of the trigger; the alias still feeds the network.
  ASSERT_EQ(l.substitution.size(), 1u);
  EXPECT_EQ(l.substitution[0].first, "s__trigger");
  EXPECT_TRUE(l.substitution[0].second.starts_with("__sw_tt"));
  auto tc = spawns_with(b, "s__trigger");
  ASSERT_EQ(tc.size(), 1u);
  EXPECT_TRUE(tc[0].starts_with("spawn __sw_tc")) << tc[0];
  EXPECT_TRUE(tc[0].ends_with(" = copy")) << tc[0];
  // The done-step port is fed by the done observer of the receive step: one
  // token for each payload delivered, from the payload's done copy.
  auto di = spawns_with(b, "s__done__int");
  ASSERT_EQ(di.size(), 1u);
  EXPECT_TRUE(di[0].starts_with("spawn __sw_di")) << di[0];
  EXPECT_TRUE(di[0].ends_with(", s__done__int) = id")) << di[0];
  // The first argument of the id spawn, between '(' and the first ", ": the observer channel.
  std::string observer = di[0].substr(di[0].find('(') + 1, di[0].find(", ") - di[0].find('(') - 1);
  EXPECT_TRUE(observer.starts_with("__sw_do_obs")) << observer;
  EXPECT_EQ(type_of(b, observer), "unit");
  EXPECT_EQ(spawns_with(b, observer).size(), 2u);
  auto rc = bindings_with(b, "sw_rc");
  ASSERT_EQ(rc.size(), 1u);
  std::string rc_spawn;
  // Finds the spawn of the receive copy; if none matches, rc_spawn stays empty and the checks
  // below fail.
  for (const auto& sp : b.spawns) {
    if (sp.process == rc[0]->name) {
      rc_spawn = printed(sp);
    }
  }
  // The last argument of that spawn, after the final ", " and before ')': the done copy channel.
  std::string rd = rc_spawn.substr(rc_spawn.rfind(", ") + 2);
  rd = rd.substr(0, rd.find(')'));
  EXPECT_TRUE(rd.starts_with("__sw_rd")) << rc_spawn;
  // The done copy is read by the observer's processes.
  EXPECT_GE(spawns_with(b, rd).size(), 2u);
  // The done port passes the network's done.
  auto done = spawns_with(b, "s__done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].starts_with("spawn __sw_do")) << done[0];
  EXPECT_TRUE(done[0].find("(__done0, s__done)") != std::string::npos) << done[0];
}

// Two session wires in one body must not reuse any generated name.
TEST(SessionLowering, TwoWiresDrawDistinctNames) {
  World w(ask + "\nprotocol Tell = send string . end",
          channels +
              "  let d2 : !string = channel\n  (c1, d2) <-> Tell as t\n"
              "  input ; (s@send__string * t@send__string)");
  const Sluice_body b = w.lower().body;
  // Collects the control input channels; each wire is expected to add its own.
  std::vector<std::string> ctrl_ins;
  for (const auto& c : b.channels) {
    if (c.name.starts_with("__ctrl_in")) {
      ctrl_ins.push_back(c.name);
    }
  }
  ASSERT_EQ(ctrl_ins.size(), 2u);
  EXPECT_NE(ctrl_ins[0], ctrl_ins[1]);
  // One set spans both channels and bindings, so a channel that shares its name with a binding
  // also fails.
  std::set<std::string> names;
  for (const auto& c : b.channels) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
  }
  for (const auto& bd : b.bindings) {
    EXPECT_TRUE(names.insert(bd.name).second) << bd.name;
  }
  EXPECT_EQ(type_of(b, "t__send__string"), "string");
}

// With PIPELINE_DEBUG set, lowering adds a Log binding for each used port, in the order checked
// below.
TEST(SessionLowering, DebugTapsLogEachPort) {
  // Set for this test only, even when lowering throws.
  struct Debug_switch {
    Debug_switch() { ::setenv("PIPELINE_DEBUG", "1", 1); }
    ~Debug_switch() { ::unsetenv("PIPELINE_DEBUG"); }
  };
  // The lambda limits the guard to lowering alone, so the checks after it run with the variable
  // unset.
  Lowered_sessions l = [&] {
    Debug_switch on;
    return World(ask, channels + "  input ; s@send__string\n  s@recv__int ; output").lower();
  }();
  std::vector<std::string> labels;
  // Collects the labels of Log implementations, in binding order.
  for (const auto& b : l.body.bindings) {
    if (const auto* log = std::get_if<impl::Log>(&b.impl)) {
      labels.push_back(log->label);
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"protocol:s:send:string", "protocol:s:recv:int",
                                              "protocol:s:trigger"}));
  // The send port's tap sits between the alias and the envelope map.
  auto tap = spawns_with(l.body, "s__send__string");
  ASSERT_EQ(tap.size(), 1u);
  EXPECT_TRUE(tap[0].starts_with("spawn __sw_lc")) << tap[0];
}

// Each case lowers a bad wire and expects its exact message. The cases cover a repeated send or
// recv port, two declared type names for one type, an undeclared channel, channel types that
// contradict the protocol in either direction, and an alias bound twice.
TEST(SessionLowering, Errors) {
  struct Case {
    std::string declarations;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"protocol P = send string . send string . end",
       "  let c1 : !int = channel\n  let c2 : !string = channel\n  (c1, c2) <-> P as s",
       "<->: protocol 'P' reuses public send port 'send__string' on the wrapper boundary"},
      {"protocol P = recv int . recv int . end",
       "  let c1 : !int = channel\n  let c2 : !string = channel\n  (c1, c2) <-> P as s",
       "<->: protocol 'P' reuses public recv port 'recv__int' on the wrapper boundary"},
      {"type A = string\ntype B = string\nprotocol P = send A . send B . end",
       "  let c1 : !int = channel\n  let c2 : !string = channel\n  (c1, c2) <-> P as s",
       "<->: protocol 'P' reuses public send/recv ports on the wrapper boundary"},
      {ask, "  let c1 : !int = channel\n  (c1, c9) <-> Ask as s",
       "<->: session 's' channel 'c9' is neither a declared channel nor a boundary port"},
      {ask, "  let c1 : !int = channel\n  let c2 : !int = channel\n  (c1, c2) <-> Ask as s",
       "<->: session 's' channel 'c2' carries int but protocol 'Ask' sends string"},
      {ask,
       "  let c1 : !string = channel\n  let c2 : !string = channel\n  (c1, c2) <-> Ask as s\n"
       "  input ; map(null) ; s@trigger",
       "<->: session 's' channel 'c1' carries string but protocol 'Ask' receives int"},
      {ask,
       "  let c1 : !int = channel\n  let c2 : !string = channel\n  (c1, c2) <-> Ask as s\n"
       "  (c1, c2) <-> Ask as t\n  (c1, c2) <-> Ask as s",
       "<->: session alias 's' is bound by two session wires"},
  };
  // SCOPED_TRACE labels any failure with the expected message, so the failing case can be told
  // apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(World(c.declarations, c.body).error(), c.want);
  }
}

// A top-level choice with branches count and greet. One public send port carries either entry
// type, and replies are tagged with each round's label.
TEST(SessionLowering, ChoiceWrapperAdmitsNarrowsAndTagsByLabel) {
  World w("protocol D = { count: send int . recv int . end, greet: send string . recv string . end }",
          "  let c1 : !(string | int) = channel\n  let c2 : !(string | int) = channel\n"
          "  (c1, c2) <-> D as d\n  input ; d@send__string___int\n"
          "  input ; map(null) ; d@trigger\n  d@recv__int ; output\n  d@recv__string ; output");
  const Sluice_body b = w.lower().body;
  // One public input for both branches, its type the sum of the entries.
  EXPECT_EQ(type_of(b, "d__send__string___int"), "string | int");
  // Each public value is admitted together with one trigger token.
  auto admission = bindings_with(b, "sw_cb");
  ASSERT_EQ(admission.size(), 1u);
  EXPECT_EQ(printer::pp_impl(admission[0]->impl), "barrier");
  EXPECT_EQ(spawns_with(b, "d__send__string___int").size(), 1u);
  // Narrowed to each case, wrapped into the case's labelled envelope.
  auto narrow = bindings_with(b, "sw_cn");
  EXPECT_EQ(impls(narrow), (std::vector<std::string>{"narrow(int)", "narrow(string)"}));
  // The count branch's envelope map must be among the case maps; the greet map is not checked
  // here.
  std::vector<std::string> maps = impls(bindings_with(b, "sw_cm"));
  EXPECT_NE(std::find(maps.begin(), maps.end(),
                      "map({ __label: \"count\", __step: 0, payload: . })"),
            maps.end());
  // The peer's messages are tagged by the network's label stream: the label
  // of each round, in the order the rounds run.
  auto tagger = bindings_with(b, "sw_tg");
  ASSERT_EQ(tagger.size(), 1u);
  EXPECT_EQ(printer::pp_impl(tagger[0]->impl), "choice_tagger(count:[1]; greet:[1])");
  auto tagging = spawns_with(b, "c1");
  ASSERT_EQ(tagging.size(), 1u);
  EXPECT_TRUE(tagging[0].starts_with("spawn " + tagger[0]->name + "(__labels")) << tagging[0];
  // The test takes the last sw_mg binding as the join into the control output, and checks only
  // that one.
  auto join = bindings_with(b, "sw_mg");
  ASSERT_FALSE(join.empty());
  EXPECT_EQ(printer::pp_impl(join.back()->impl), "merge_any");
  ASSERT_EQ(join.back()->annotations.size(), 1u);
  EXPECT_EQ(printer::pp_annotation(join.back()->annotations[0]),
            "@session_rounds [{ label: \"count\", sends: [0], replies: [[0, 1]], last: 1 }, "
            "{ label: \"greet\", sends: [0], replies: [[0, 1]], last: 1 }]");
  // One receive port per received type.
  EXPECT_EQ(type_of(b, "d__recv__int"), "int");
  EXPECT_EQ(type_of(b, "d__recv__string"), "string");
  EXPECT_EQ(spawns_with(b, "c2").size(), 1u);
}

TEST(SessionLowering, ChoiceNetworkFromTheCoreImageIsEnteredThroughTheBridge) {
  // No branch sends and receives one type, so the core classifies an
  // ingress bridge and the network is its image.
  World w("protocol D = { count: send int . recv string . end, greet: send string . recv bool . end }",
          "  let c1 : !(string | bool) = channel\n  let c2 : !(string | int) = channel\n"
          "  (c1, c2) <-> D as d\n  input ; d@send__string___int\n"
          "  input ; map(null) ; d@trigger\n  d@recv__string ; output\n  d@recv__bool ; output");
  const Sluice_body b = w.lower().body;
  EXPECT_EQ(type_of(b, "d__send__string___int"), "string | int");
  // The bridge admits the values itself: no wrapper barrier, no narrowing
  // of the wrapper's own; its label stream goes unread.
  EXPECT_TRUE(bindings_with(b, "sw_cb").empty());
  EXPECT_TRUE(bindings_with(b, "sw_cn").empty());
  // The label channel is found by its prefix; it must exist with element type string even though
  // nothing reads it.
  auto labels = std::find_if(b.channels.begin(), b.channels.end(),
                             [](const auto& c) { return c.name.starts_with("__sw_lk"); });
  ASSERT_NE(labels, b.channels.end());
  EXPECT_EQ(printer::pp_type_expr(labels->type), "string");
  auto from_public = spawns_with(b, "d__send__string___int");
  ASSERT_EQ(from_public.size(), 1u);
  EXPECT_FALSE(from_public[0].starts_with("spawn __sw_")) << from_public[0];
  // The routes join the tagged replies, whose carrier is wider than the
  // routes', on their way into the control output.
  auto join = bindings_with(b, "sw_mg");
  ASSERT_FALSE(join.empty());
  EXPECT_EQ(printer::pp_impl(join.back()->impl), "merge_any");
  // The union carried by the two routes; the join's printed input type must contain it followed by
  // ')'.
  const std::string routes = "{ __label: string, __step: int, payload: string } | "
                             "{ __label: string, __step: int, payload: int }";
  EXPECT_NE(printer::pp_type_expr(*join.back()->input).find(routes + ")"), std::string::npos)
      << printer::pp_type_expr(*join.back()->input);
  EXPECT_EQ(type_of(b, "d__recv__string"), "string");
  EXPECT_EQ(type_of(b, "d__recv__bool"), "bool");
}

// Each protocol is wired with the same channels and must fail with its own message. One case has a
// branch with more than one send; the other has two branches entered by the same type.
TEST(SessionLowering, ChoiceErrors) {
  struct Case {
    std::string protocol;
    std::string want;
  };
  const Case cases[] = {
      {"protocol D = { a: send int . recv int . send bool . end, b: recv string . send int . end }",
       "<->: protocol 'D' top-level choice live ingress does not yet support multi-send branches "
       "(a, b)"},
      {"protocol D = { a: send int . end, b: send int . recv int . end }",
       "<->: protocol 'D' choice branches 'a' and 'b' are both entered by int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    World w(c.protocol,
            "  let c1 : !int = channel\n  let c2 : !(bool | int) = channel\n"
            "  (c1, c2) <-> D as d");
    EXPECT_EQ(w.error(), c.want);
  }
}

// Runs the whole desugar pass. It applies the session lowering's substitution and checks the
// direction of each port in the wiring.
TEST(SessionLowering, DesugarAppliesTheSubstitutionAndChecksPortDirections) {
  World w(ask + "\nlet drop : !unit -> !unit = discard",
          channels +
              "  input ; s@send__string\n  s@recv__int ; output\n"
              "  s@trigger ; drop\n  input ; map(null) ; s@trigger\n"
              "  c2 ; map(0) ; c1");
  Sluice_body out = desugar::desugar(w.env, w.program, w.main, w.body);
  EXPECT_TRUE(out.session_wires.empty());
  EXPECT_TRUE(out.wiring.empty());
  std::string text = printer::pp_sluice_body({"input", "output"}, out);
  // The wiring's reader of the trigger reads the copy.
  EXPECT_NE(text.find("spawn drop(__sw_tt"), std::string::npos) << text;
  // Typed ports name the same alias ports.
  World typed(ask, channels + "  input ; s@send(string)\n  s@recv__int ; output");
  EXPECT_NO_THROW(desugar::desugar(typed.env, typed.program, typed.main, typed.body));

  struct Case {
    std::string wiring;
    std::string want;
  };
  // Writing to a receive port and reading from a send port both fail. Each message lists the ports
  // that are valid in that direction.
  const Case cases[] = {
      {"  input ; s@recv__int",
       "wiring 1: session 's' has no dest port 'recv__int' (valid: send__string, trigger)"},
      {"  s@send__string ; output",
       "wiring 1: session 's' has no source port 'send__string' (valid: recv__int, done__int, "
       "trigger, done)"},
  };
  // ADD_FAILURE runs only if desugar returns without throwing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    World bad(ask, channels + c.wiring);
    try {
      desugar::desugar(bad.env, bad.program, bad.main, bad.body);
      ADD_FAILURE() << "no error";
    } catch (const Desugar_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

}  // namespace
}  // namespace language::session_lowering
