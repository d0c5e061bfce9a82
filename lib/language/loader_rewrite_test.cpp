// Qualification of a module's names, on hand-built trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/language/loader.h"

namespace language::loader {
namespace {

namespace syn = language::syntax;

// Small builders so the trees below read like the source they stand for.
syn::Type_expr_ptr named(std::string name) { return syn::make_named(std::move(name)); }
// Wraps a bare identifier as a configuration value. The rewrite tests expect such identifiers to
// be qualified when they match a defined name, unlike the string values built by str.
syn::Config_value_ptr ident(std::string name) {
  return syn::make_config({syn::config::Ident{std::move(name)}});
}
// Builds a string configuration value. Its text is expected to pass through unchanged even when it
// spells a defined name, as the "prompt" check below shows.
syn::Config_value_ptr str(std::string text) {
  return syn::make_config({syn::config::String{std::move(text)}});
}
// Builds a wiring node that names a process. The port defaults to none, so most nodes below are
// bare names and only the typed and untyped port cases pass one.
syn::Wire_node_ptr proc(std::string name, std::optional<syn::Port_spec> port = std::nullopt) {
  return syn::make_wire_node({syn::wire::Process{std::move(name), std::move(port)}});
}
// Builds an expression path from its parts. Filter and map nodes built from it are expected to
// keep their parts unqualified.
syn::Expr_ptr path(std::vector<std::string> parts) {
  return syn::make_expr({syn::expr::Path{std::move(parts)}});
}

// Reads the name out of a Named type. std::get throws bad_variant_access if the rewrite produced a
// different alternative, and gtest reports that as a test failure.
const std::string& named_of(const syn::Type_expr_ptr& t) {
  return std::get<syn::type::Named>(t->v).name;
}
// Reads the name of an Ident configuration value, with the same throwing behaviour as named_of
// when the alternative differs.
const std::string& ident_of(const syn::Config_value_ptr& v) {
  return std::get<syn::config::Ident>(v->v).name;
}
// Reads the process name of a wiring node. Port nodes need the full std::get instead, because this
// helper drops the port.
const std::string& process_of(const syn::Wire_node_ptr& n) {
  return std::get<syn::wire::Process>(n->v).name;
}

// Each row pins down qualify's rule. A name gets the module and a dot only when it is exactly in
// the defined set. Lookup is case-sensitive, so "t" stays as it is. A dotted name from another
// module is also left alone. For example, "a.b" is in the set, so it becomes "m.a.b".
TEST(LoaderQualify, PrefixesOnlyDefinedNames) {
  // A defined name may itself contain a dot. It is matched as a whole string, not split at the
  // dot.
  const Defined_names defined{"T", "p", "a.b"};
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"T", "m.T"}, {"p", "m.p"}, {"a.b", "m.a.b"}, {"q", "q"}, {"t", "t"}, {"other.T", "other.T"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the input name, so the failing row of the table can be identified.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qualify("m", defined, c.name), c.expected);
  }
}

// Each of the three kinds of declaration adds its name to the defined set.
TEST(LoaderQualify, DefinedNamesAreTypesProtocolsAndBindings) {
  syn::Program program;
  program.types.push_back({.name = "T", .type = syn::make_unit()});
  program.protocols.push_back({.name = "P", .session = syn::make_session({syn::session::End{}})});
  // f has no input or output annotation, yet it still counts as defined.
  program.bindings.push_back({.name = "f", .annotations = {}, .input = std::nullopt,
                              .output = std::nullopt, .impl = syn::Structural::id});
  // The expected order is P, T, f rather than the declaration order T, P, f.
  EXPECT_EQ(defined_names(program), (Defined_names{"P", "T", "f"}));
  // For this program, the surface variant gives the same set as defined_names.
  EXPECT_EQ(defined_surface_names(program), (Defined_names{"P", "T", "f"}));
}

// type T = { a: U, b: [Ext] }   type U = (T, !Ext | T)
// protocol P = send T . { more: recv U . loop, done: end }
TEST(LoaderRewrite, QualifiesDeclarationsAndEveryNamedTypeReference) {
  syn::Program program;
  // Field a refers to U, which is defined, so it must become m.U. Field b's Ext is not defined
  // anywhere in the program, so it must stay Ext.
  program.types.push_back(
      {.name = "T",
       .type = syn::make_record({{.name = "a", .type = named("U"), .optional = false},
                                 {.name = "b", .type = syn::make_list(named("Ext")),
                                  .optional = true}})});
  // U refers to T both directly and inside a sum of a stream. Qualifying it therefore requires the
  // rewrite to descend through product, sum and stream nodes.
  program.types.push_back(
      {.name = "U",
       .type = syn::make_product(
           {named("T"), syn::make_sum({syn::make_stream(named("Ext")), named("T")})})});
  // loop and end are ordinary session nodes that the Select branches below refer to.
  auto loop = syn::make_session({syn::session::Loop{}});
  auto end = syn::make_session({syn::session::End{}});
  // The protocol's message types sit at two depths: T is sent at the top level, and U is received
  // inside a Select branch.
  program.protocols.push_back(
      {.name = "P",
       .session = syn::make_session({syn::session::Send{
           named("T"),
           syn::make_session({syn::session::Select{
               {{"more", syn::make_session({syn::session::Recv{named("U"), loop}})},
                {"done", end}}}})}})});

  // The rewrite returns a new Program. The last check confirms that the input tree still holds the
  // old names afterwards.
  const syn::Program out = rewrite_program("m", program);

  // ASSERT stops the test before the indexing below can go out of range when the count differs.
  ASSERT_EQ(out.types.size(), 2u);
  EXPECT_EQ(out.types[0].name, "m.T");
  EXPECT_EQ(out.types[1].name, "m.U");
  const auto& record = std::get<syn::type::Record>(out.types[0].type->v);
  EXPECT_EQ(record.fields[0].name, "a");
  EXPECT_EQ(named_of(record.fields[0].type), "m.U");
  // Rewriting keeps the field's optional flag as well as its name; only type references change.
  EXPECT_TRUE(record.fields[1].optional);
  // Ext is not defined in this program, so the list element keeps its unqualified name.
  EXPECT_EQ(named_of(std::get<syn::type::List>(record.fields[1].type->v).element), "Ext");
  const auto& product = std::get<syn::type::Product>(out.types[1].type->v);
  EXPECT_EQ(named_of(product.factors[0]), "m.T");
  const auto& sum = std::get<syn::type::Sum>(product.factors[1]->v);
  EXPECT_EQ(named_of(std::get<syn::type::Stream>(sum.variants[0]->v).inner), "Ext");
  EXPECT_EQ(named_of(sum.variants[1]), "m.T");

  // The protocol's own name is qualified just like a type declaration's name.
  ASSERT_EQ(out.protocols.size(), 1u);
  EXPECT_EQ(out.protocols[0].name, "m.P");
  const auto& send = std::get<syn::session::Send>(out.protocols[0].session->v);
  EXPECT_EQ(named_of(send.message), "m.T");
  const auto& select = std::get<syn::session::Select>(send.next->v);
  // Branch labels are not names of declarations, so "more" stays unqualified.
  EXPECT_EQ(select.branches[0].first, "more");
  EXPECT_EQ(named_of(std::get<syn::session::Recv>(select.branches[0].second->v).message), "m.U");
  // The End branch must survive the rewrite as End.
  EXPECT_TRUE(std::holds_alternative<syn::session::End>(select.branches[1].second->v));

  // The input is left as it was.
  EXPECT_EQ(named_of(std::get<syn::type::Product>(program.types[1].type->v).factors[0]), "T");
}

// @cfg helper  let helper : T -> T = agent { model: helper, prompt: "helper",
//   tools: [helper, other, { helper: helper }] }
// let t : T -> T = tool helper     let n : T -> Ext = narrow(T)
// let e : T -> T = exec { cmd: other.x }
TEST(LoaderRewrite, QualifiesConfigurationIdentsLowerAndNarrow) {
  syn::Program program;
  // T is defined so that the bindings' T annotations become m.T, while Ext, which is undefined, is
  // left alone.
  program.types.push_back({.name = "T", .type = syn::make_unit()});
  // The three pairs cover a bare identifier, a string and a list that nests a dictionary, so the
  // rewrite has to recurse through both collection kinds.
  syn::Config_pairs config{
      {"model", ident("helper")},
      {"prompt", str("helper")},
      {"tools", syn::make_config({syn::config::List{
                    {ident("helper"), ident("other"),
                     syn::make_config({syn::config::Dict{{{"helper", ident("helper")}}}})}}})},
  };
  // The binding named helper makes helper a defined name. Its cfg annotation value is a
  // configuration identifier and is qualified like one.
  program.bindings.push_back({.name = "helper", .annotations = {{"cfg", ident("helper")}},
                              .input = named("T"), .output = named("T"),
                              .impl = syn::impl::Agent{config}});
  // Lower refers to a process by a plain string, not a configuration value, and that string is
  // still expected to be qualified.
  program.bindings.push_back({.name = "t", .annotations = {}, .input = named("T"),
                              .output = named("T"), .impl = syn::impl::Lower{"helper"}});
  // The Narrow target is a type expression, so T inside it is qualified, while the undefined
  // output type Ext is not.
  program.bindings.push_back({.name = "n", .annotations = {}, .input = named("T"),
                              .output = named("Ext"), .impl = syn::impl::Narrow{named("T")}});
  // other.x is not in the defined set, so the Exec identifier is expected to pass through
  // unchanged.
  program.bindings.push_back({.name = "e", .annotations = {}, .input = named("T"),
                              .output = named("T"),
                              .impl = syn::impl::Exec{{{"cmd", ident("other.x")}}}});
  // t is a binding of this program, so the Tool configuration's identifier t is expected to become
  // m.t.
  program.bindings.push_back({.name = "l", .annotations = {}, .input = named("T"),
                              .output = named("T"),
                              .impl = syn::impl::Tool{{{"of", ident("t")}}}});

  const syn::Program out = rewrite_program("m", program);

  ASSERT_EQ(out.bindings.size(), 5u);
  const auto& helper = out.bindings[0];
  EXPECT_EQ(helper.name, "m.helper");
  // Annotation keys are not rewritten; only the annotation's value is qualified.
  EXPECT_EQ(helper.annotations[0].first, "cfg");
  EXPECT_EQ(ident_of(helper.annotations[0].second), "m.helper");
  EXPECT_EQ(named_of(*helper.input), "m.T");
  EXPECT_EQ(named_of(*helper.output), "m.T");
  const auto& agent = std::get<syn::impl::Agent>(helper.impl).config;
  EXPECT_EQ(agent[0].first, "model");
  EXPECT_EQ(ident_of(agent[0].second), "m.helper");
  // The string "helper" keeps its text even though helper is a defined name.
  EXPECT_EQ(std::get<syn::config::String>(agent[1].second->v).text, "helper");
  const auto& tools = std::get<syn::config::List>(agent[2].second->v).items;
  EXPECT_EQ(ident_of(tools[0]), "m.helper");
  // other is not defined, so it stays as written inside the list.
  EXPECT_EQ(ident_of(tools[1]), "other");
  const auto& dict = std::get<syn::config::Dict>(tools[2]->v).pairs;
  // Dictionary keys stay unqualified, while the value under the key becomes m.helper.
  EXPECT_EQ(dict[0].first, "helper");
  EXPECT_EQ(ident_of(dict[0].second), "m.helper");

  EXPECT_EQ(out.bindings[1].name, "m.t");
  EXPECT_EQ(std::get<syn::impl::Lower>(out.bindings[1].impl).process, "m.helper");
  // The output annotation keeps Ext while the Narrow target beside it is qualified, which shows
  // that only defined names change.
  EXPECT_EQ(named_of(*out.bindings[2].output), "Ext");
  EXPECT_EQ(named_of(std::get<syn::impl::Narrow>(out.bindings[2].impl).target), "m.T");
  EXPECT_EQ(ident_of(std::get<syn::impl::Exec>(out.bindings[3].impl).config[0].second),
            "other.x");
  EXPECT_EQ(ident_of(std::get<syn::impl::Tool>(out.bindings[4].impl).config[0].second), "m.t");
}

// let main : !T -> !T = sluice(p, q) {
//   let p : !T -> !T = id            (* a nested name the module also defines *)
//   let local = copy                 (* surface binding, no types *)
//   let c : !T = channel   let s : !T = seeded channel
//   spawn p(c, out=s)
//   p ; q ; p@in(T) ; filter(p) ; map(q) ; (p ; copy * q@out)
//   (c, s) <-> P as e
// }
TEST(LoaderRewrite, QualifiesProcessBodiesButNotChannelsPortsOrExpressions) {
  syn::Program program;
  program.types.push_back({.name = "T", .type = syn::make_unit()});
  program.protocols.push_back({.name = "P", .session = syn::make_session({syn::session::End{}})});
  // Only p, T and P are defined at the top level. q, copy and local are not, which is what
  // separates the qualified names from the unqualified ones below.
  program.bindings.push_back({.name = "p", .annotations = {}, .input = named("T"),
                              .output = named("T"), .impl = syn::Structural::id});
  // The sluice body is held through a shared_ptr, and the Sluice impl stores that pointer.
  auto body = std::make_shared<syn::Sluice_body>();
  // This nested binding shares its name with the module's p. The T in its annotation is a
  // configuration identifier, and the T in its types sits inside streams.
  body->bindings.push_back({.name = "p", .annotations = {{"a", ident("T")}},
                            .input = syn::make_stream(named("T")),
                            .output = syn::make_stream(named("T")), .impl = syn::Structural::id});
  // A surface binding may omit both types. rewrite_surface_program has to accept that and leave
  // them absent.
  body->bindings.push_back({.name = "local", .annotations = {}, .input = std::nullopt,
                            .output = std::nullopt, .impl = syn::Structural::copy});
  // Channel c is not seeded and channel s is. Their names are local, but their types refer to
  // module types.
  body->channels.push_back({.name = "c", .type = named("T"), .seeded = false});
  body->channels.push_back({.name = "s", .type = named("T"), .seeded = true});
  // The spawn names process p, passes channel c by position and passes channel s under the port
  // out.
  body->spawns.push_back(
      {.process = "p", .args = {syn::Positional{"c"}, syn::Keyword{"out", "s"}}});
  // The wiring covers bare processes, typed and untyped ports, filter and map expressions and a
  // parallel node. Each case checks a different rule for when names are qualified.
  body->wiring.push_back({
      proc("p"),
      proc("q"),
      proc("p", syn::Typed_port{"in", named("T")}),
      syn::make_wire_node({syn::wire::Filter{path({"p"})}}),
      syn::make_wire_node({syn::wire::Map{path({"q"})}}),
      syn::make_wire_node(
          {syn::wire::Parallel{{{proc("p"), proc("copy")}, {proc("q", syn::Port{"out"})}}}}),
  });
  // The session wire names two channels, the protocol P and a bound name p.
  body->session_wires.push_back(
      {.channel1 = "c", .channel2 = "s", .protocol = "P", .bound = "p"});
  body->seeded = {"s"};
  // main's ports are named p and q, so port names collide with the defined p.
  program.bindings.push_back({.name = "main", .annotations = {},
                              .input = syn::make_stream(named("T")),
                              .output = syn::make_stream(named("T")),
                              .impl = syn::impl::Sluice{{"p", "q"}, body}});

  // The surface rewrite is used because the body contains an untyped binding.
  const syn::Program out = rewrite_surface_program("m", program);

  ASSERT_EQ(out.bindings.size(), 2u);
  EXPECT_EQ(out.bindings[1].name, "m.main");
  const auto& sluice = std::get<syn::impl::Sluice>(out.bindings[1].impl);
  // Port names keep their text even though p is also a defined name.
  EXPECT_EQ(sluice.ports, (std::vector<std::string>{"p", "q"}));
  const auto& b = *sluice.body;

  ASSERT_EQ(b.bindings.size(), 2u);
  // The nested binding named p becomes m.p because p is in the module's defined set. Qualification
  // goes by the name alone, not by the scope the name sits in.
  EXPECT_EQ(b.bindings[0].name, "m.p");
  EXPECT_EQ(ident_of(b.bindings[0].annotations[0].second), "m.T");
  EXPECT_EQ(named_of(std::get<syn::type::Stream>((*b.bindings[0].input)->v).inner), "m.T");
  // local is not defined at the top level, so its name stays unchanged and its absent types stay
  // absent.
  EXPECT_EQ(b.bindings[1].name, "local");
  EXPECT_FALSE(b.bindings[1].input.has_value());
  EXPECT_FALSE(b.bindings[1].output.has_value());

  ASSERT_EQ(b.channels.size(), 2u);
  // Channel names stay local, while the channel's type reference is qualified.
  EXPECT_EQ(b.channels[0].name, "c");
  EXPECT_EQ(named_of(b.channels[0].type), "m.T");
  EXPECT_TRUE(b.channels[1].seeded);
  // The seeded list names channels, so it passes through unchanged.
  EXPECT_EQ(b.seeded, (std::vector<std::string>{"s"}));

  ASSERT_EQ(b.spawns.size(), 1u);
  // The spawned process is qualified, but the channel names and the keyword port are not.
  EXPECT_EQ(b.spawns[0].process, "m.p");
  EXPECT_EQ(std::get<syn::Positional>(b.spawns[0].args[0]).channel, "c");
  EXPECT_EQ(std::get<syn::Keyword>(b.spawns[0].args[1]).port, "out");
  EXPECT_EQ(std::get<syn::Keyword>(b.spawns[0].args[1]).channel, "s");

  const auto& w = b.wiring.at(0);
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(process_of(w[0]), "m.p");
  // q is neither defined nor a binding here, so the wiring keeps it as written.
  EXPECT_EQ(process_of(w[1]), "q");
  const auto& typed = std::get<syn::wire::Process>(w[2]->v);
  EXPECT_EQ(typed.name, "m.p");
  // A typed port keeps its port name while its type is qualified.
  const auto& port = std::get<syn::Typed_port>(*typed.port);
  EXPECT_EQ(port.name, "in");
  EXPECT_EQ(named_of(port.type), "m.T");
  // Expression paths are not rewritten, so "p" stays "p" even though p is defined.
  EXPECT_EQ(std::get<syn::expr::Path>(std::get<syn::wire::Filter>(w[3]->v).expr->v).parts,
            (std::vector<std::string>{"p"}));
  EXPECT_EQ(std::get<syn::expr::Path>(std::get<syn::wire::Map>(w[4]->v).expr->v).parts,
            (std::vector<std::string>{"q"}));
  const auto& chains = std::get<syn::wire::Parallel>(w[5]->v).chains;
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(process_of(chains[0][0]), "m.p");
  // Parallel chains are rewritten element by element: p is qualified and copy is not.
  EXPECT_EQ(process_of(chains[0][1]), "copy");
  const auto& out_port = std::get<syn::wire::Process>(chains[1][0]->v);
  EXPECT_EQ(out_port.name, "q");
  // An untyped port keeps both its name and the unqualified process name q.
  EXPECT_EQ(std::get<syn::Port>(*out_port.port).name, "out");

  ASSERT_EQ(b.session_wires.size(), 1u);
  EXPECT_EQ(b.session_wires[0].channel1, "c");
  EXPECT_EQ(b.session_wires[0].channel2, "s");
  // The protocol name is qualified, while the channels and the bound name keep their local text.
  EXPECT_EQ(b.session_wires[0].protocol, "m.P");
  EXPECT_EQ(b.session_wires[0].bound, "p");
}

}  // namespace
}  // namespace language::loader
