/*
 * Unit tests for the lowering helpers. Each builds small inputs directly, runs one helper and
 * compares the result, mostly as printed text, so the expected strings also pin the printer's
 * layout and the order in which fresh names are drawn.
 */
#include "lib/language/lowering.h"

#include <gtest/gtest.h>

#include "lib/language/printer.h"

namespace language::lowering {
namespace {

using namespace syntax;

// The primitive string type, used as element type in several cases.
Type_expr_ptr str() { return make_prim(Prim::string); }

// Wraps the three lists in an otherwise empty body so the result can be compared as printed text.
std::string printed(const std::vector<Binding>& bindings, const std::vector<Channel_decl>& channels,
                    const std::vector<Spawn_stmt>& spawns) {
  Sluice_body body;
  body.bindings = bindings;
  body.channels = channels;
  body.spawns = spawns;
  return printer::pp_sluice_body({}, body);
}

TEST(Lowering, FreshSharesOneCounterAndSkipsNamesInUse) {
  // "x" has no "__" prefix, so no drawn name can equal it.
  Fresh fresh = make_fresh({"__wc1", "__wm3", "x"});
  EXPECT_EQ(fresh("wc"), "__wc0");
  EXPECT_EQ(fresh("wc"), "__wc2");  // __wc1 is taken; its count is used up
  EXPECT_EQ(fresh("wm"), "__wm4");  // __wm3 is taken
  // The counter stands at 5 after five candidates, 0 to 4, whatever their prefixes.
  EXPECT_EQ(fresh("barrier"), "__barrier5");
  // Prefixes that differ by a trailing digit never give one name twice.
  Fresh counted = make_fresh({});
  // Count 0 with prefix "cp1" spells "__cp10".
  EXPECT_EQ(counted("cp1"), "__cp10");
  // These nine calls take counts 1 to 9, so the next candidate uses count 10.
  for (int i = 1; i < 10; ++i) {
    counted("x");
  }
  // "__cp10" was already drawn, so count 10 is skipped and 11 used.
  EXPECT_EQ(counted("cp"), "__cp11");
  // Nor does a generator over borrowed names, which may grow meanwhile.
  std::unordered_set<std::string> in_use{"__a0"};
  Fresh borrowed = borrow_fresh(in_use);
  // Added after the generator was made; the borrowed pointer still sees it, so both __a0 and __a1
  // are skipped.
  in_use.insert("__a1");
  EXPECT_EQ(borrowed("a"), "__a2");
}

TEST(Lowering, StripPrefixNeedsSomethingAfterThePrefix) {
  EXPECT_EQ(strip_prefix("s__", "s__send__T"), std::optional<std::string>("send__T"));
  // Equal length is not enough.
  EXPECT_EQ(strip_prefix("s__", "s__"), std::nullopt);
  EXPECT_EQ(strip_prefix("s__", "t__x"), std::nullopt);
  // An empty prefix matches any non-empty string.
  EXPECT_EQ(strip_prefix("", "a"), std::optional<std::string>("a"));
}

TEST(Lowering, BuildHomoChainsBinaryMerges) {
  struct Case {
    std::vector<std::string> inputs;
    std::string want;
  };
  // One input adds nothing (an empty body), two need no temporary, and four need two temporaries
  // __wc0 and __wc1, each merge reading the previous one's output.
  std::vector<Case> cases = {
      {{"a"}, "sluice() {\n\n}"},
      {{"a", "b"}, "sluice() {\n  spawn merge_all(a, b, out)\n}"},
      {{"a", "b", "c", "d"},
       "sluice() {\n"
       "  let __wc0 : !string = channel\n"
       "  let __wc1 : !string = channel\n"
       "\n"
       "  spawn merge_all(a, b, __wc0)\n"
       "  spawn merge_all(__wc0, c, __wc1)\n"
       "  spawn merge_all(__wc1, d, out)\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs.size());
    // A new generator per case keeps the numbering starting at zero.
    Fresh fresh = make_fresh({});
    std::vector<Channel_decl> channels;
    std::vector<Spawn_stmt> spawns;
    build_homo("merge_all", fresh, channels, str(), spawns, "out", c.inputs);
    EXPECT_EQ(printed({}, channels, spawns), c.want);
  }
}

TEST(Lowering, DebugTapCopiesTheChannelIntoALog) {
  Fresh fresh = make_fresh({});
  std::vector<Channel_decl> channels;
  std::vector<Binding> bindings;
  std::vector<Spawn_stmt> spawns;
  std::string reader =
      insert_debug_tap(fresh, "protocol:s:send:string", str(), "c", channels, bindings, spawns);
  // db is drawn first, so it carries count 0; lc and ll get 3 and 4.
  EXPECT_EQ(reader, "__sw_db0");
  // The printer lists bindings, then channels, then spawns, separated by blank lines.
  EXPECT_EQ(printed(bindings, channels, spawns),
            "sluice() {\n"
            "  let __sw_lc3 : !string -> !(string, string) = copy\n"
            "  let __sw_ll4 : !string -> !unit = log(\"protocol:s:send:string\")\n"
            "\n"
            "  let __sw_db0 : !string = channel\n"
            "  let __sw_dl1 : !string = channel\n"
            "  let __sw_ln2 : !unit = channel\n"
            "\n"
            "  spawn __sw_lc3(c, __sw_db0, __sw_dl1)\n"
            "  spawn __sw_ll4(__sw_dl1, __sw_ln2)\n"
            "}");
}

TEST(Lowering, RewriteSpawnInputsLeavesTheLastArgument) {
  Spawn_stmt s{
      .process = "p",
      .args = {Positional{"x"}, Keyword{"ctrl_in", "y"}, Positional{"z"}, Keyword{"o", "x"}}};
  // The third pair repeats x and is ignored, and the last argument o=x keeps x even though x has
  // an entry.
  Spawn_stmt out = rewrite_spawn_inputs({{"x", "x2"}, {"y", "y2"}, {"x", "ignored"}}, s);
  EXPECT_EQ(printer::pp_spawn_stmt(out), "spawn p(x2, ctrl_in=y2, z, o=x)");
  // An empty substitution reproduces the spawn.
  EXPECT_EQ(printer::pp_spawn_stmt(rewrite_spawn_inputs({}, s)), printer::pp_spawn_stmt(s));
}

TEST(Lowering, QualifiedNamesCollapseOnlyForUnknownHeads) {
  auto proc = [](std::string name) {
    return make_wire_node({wire::Process{std::move(name), std::nullopt}});
  };
  auto field = [](std::string f) {
    return make_wire_node({wire::Map{make_expr({expr::Path{{std::move(f)}}})}});
  };
  // known is an entity, so known followed by .x must not collapse even though "known.x" is
  // qualified.
  auto is_entity = [](std::string_view n) { return n == "input" || n == "known"; };
  auto is_qualified = [](std::string_view n) {
    return n == "m.a.b" || n == "m.a" || n == "known.x";
  };
  // Chain one collapses to m.a and then m.a.b, and keeps .c because "m.a.b.c" is not qualified;
  // chain three puts the projections inside parallel branches.
  std::vector<Wiring_stmt> wiring = {
      {proc("input"), proc("m"), field("a"), field("b"), field("c")},
      {proc("input"), proc("known"), field("x")},
      {proc("input"),
       make_wire_node({wire::Parallel{{{proc("m"), field("a")}, {proc("z"), field("q")}}}})},
  };
  auto out = resolve_qualified_names(is_entity, is_qualified, wiring);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(printer::pp_wiring_stmt(out[0]), "input ; m.a.b.c");
  // input, m.a.b and the leftover .c.
  ASSERT_EQ(out[0].size(), 3u);
  EXPECT_EQ(std::get<wire::Process>(out[0][1]->v).name, "m.a.b");
  // Unchanged: input, known, .x.
  EXPECT_EQ(out[1].size(), 3u);
  const auto& par = std::get<wire::Parallel>(out[2][1]->v);
  // m.a collapsed to one node; z.q is not qualified, so both of its nodes remain.
  EXPECT_EQ(par.chains[0].size(), 1u);
  EXPECT_EQ(par.chains[1].size(), 2u);
}

TEST(Lowering, AgentPortInfoReadsPairsOfStreams) {
  auto agent = [](Type_expr_ptr in, Type_expr_ptr out) {
    return Binding{
        .name = "ag", .annotations = {}, .input = in, .output = out, .impl = impl::Agent{{}}};
  };
  auto s = [](Type_expr_ptr t) { return make_stream(t); };
  auto i = make_prim(Prim::int_);
  // Pair resolves through env to a product of two streams, so a named input type is read as data
  // plus control.
  validation::Type_env env = {{"Pair", make_product({s(str()), s(i)})}};
  auto info = agent_port_info(env, agent(make_named("Pair"), s(str())));
  EXPECT_EQ(printer::pp_type_expr(info.input), "string");
  ASSERT_TRUE(info.control);
  EXPECT_EQ(printer::pp_type_expr(*info.control), "int");
  // The output is a single stream, so there is no telemetry.
  EXPECT_FALSE(info.telemetry);
  try {
    // The second output factor is a plain string, not a stream, so the pair is rejected with its
    // factor count.
    agent_port_info(env, agent(s(str()), make_product({s(str()), str()})));
    FAIL() << "no error";
  } catch (const Desugar_error& e) {
    EXPECT_STREQ(e.what(), "agent 'ag' has 2 output streams; only 1 or 2 supported");
  }
}

}  // namespace
}  // namespace language::lowering
