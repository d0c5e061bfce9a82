/*
 * Checks the printer against expected text by building small syntax trees with local helpers and
 * comparing each printed string with the wanted one. Most tests feed a table of named cases to
 * check_table, whose scoped trace names the failing row. The float, operator and builtin tests
 * loop over their own arrays instead. Coverage runs from types and named-type expansion through
 * session types, number and string formatting, config values, expressions, wiring, declarations
 * and implementations, up to whole bindings, sluice bodies and programs, including empty input at
 * each level.
 */
#include "lib/language/printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace language::printer {
namespace {

using namespace syntax;

// ---------------------------------------------------------------- builders

Type_expr_ptr str() { return make_prim(Prim::string); }
Type_expr_ptr int_t() { return make_prim(Prim::int_); }
Type_expr_ptr named(std::string n) { return make_named(std::move(n)); }

Expr_ptr e_int(std::int64_t i) { return make_expr({expr::Int{i}}); }
Expr_ptr e_num(double x) { return make_expr({expr::Number{x}}); }
Expr_ptr e_str(std::string s) { return make_expr({expr::String{std::move(s)}}); }
// An empty parts vector makes the whole-input path, which prints as "." and is treated specially
// by field selection and the map shorthand.
Expr_ptr path(std::vector<std::string> parts) { return make_expr({expr::Path{std::move(parts)}}); }
Expr_ptr field(Expr_ptr base, std::string f) {
  return make_expr({expr::Select{std::move(base), expr::Field_selector{std::move(f)}}});
}
Expr_ptr index(Expr_ptr base, std::int64_t i) {
  return make_expr({expr::Select{std::move(base), expr::Index_selector{i}}});
}
Expr_ptr bin(Binop op, Expr_ptr l, Expr_ptr r) {
  return make_expr({expr::Binary{op, std::move(l), std::move(r)}});
}
Expr_ptr un(Unop op, Expr_ptr e) { return make_expr({expr::Unary{op, std::move(e)}}); }

Config_value_ptr c_num(double x) { return make_config({config::Number{x}}); }
Config_value_ptr c_str(std::string s) { return make_config({config::String{std::move(s)}}); }

// A process built without a port prints as its bare name.
Wire_node_ptr process(std::string name) {
  return make_wire_node({wire::Process{std::move(name), std::nullopt}});
}
Wire_node_ptr w_map(Expr_ptr e) { return make_wire_node({wire::Map{std::move(e)}}); }
Wire_node_ptr w_filter(Expr_ptr e) { return make_wire_node({wire::Filter{std::move(e)}}); }

Session_type_ptr end() { return make_session({session::End{}}); }

// Each case holds text that is already printed, so the printer runs while the table is built,
// before any comparison; a throw there fails the whole test rather than one row.
struct Case {
  std::string name;
  std::string got;
  std::string want;
};

void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the case name to any failure in this iteration, and EXPECT_EQ does not
    // abort, so every row is checked and each mismatch reports its own name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// ---------------------------------------------------------------- types

TEST(Printer, TypeExpressions) {
  auto sum = make_sum({named("A"), named("B")});
  // The empty record expects two spaces between the braces because joining no fields gives an
  // empty string between "{ " and " }". The stream rows show that only a sum gets parentheses
  // after "!", while a product brings its own.
  check_table({
      {"unit", pp_type_expr(make_unit()), "unit"},
      {"prims",
       pp_type_expr(make_product({str(), int_t(), make_prim(Prim::number), make_prim(Prim::bool_),
                                  make_prim(Prim::json)})),
       "(string, int, number, bool, json)"},
      {"record with optional field",
       pp_type_expr(make_record({{"a", int_t(), true}, {"b", str(), false}})),
       "{ a?: int, b: string }"},
      {"keyword field name printed as written", pp_type_expr(make_record({{"id", int_t()}})),
       "{ id: int }"},
      {"empty record", pp_type_expr(make_record({})), "{  }"},
      {"list", pp_type_expr(make_list(str())), "[string]"},
      {"stream of sum keeps parentheses", pp_type_expr(make_stream(sum)), "!(A | B)"},
      {"stream of product", pp_type_expr(make_stream(make_product({named("A"), named("B")}))),
       "!(A, B)"},
      {"stream of name", pp_type_expr(make_stream(named("m.T"))), "!m.T"},
      {"sum inside product is bare", pp_type_expr(make_product({sum, named("C")})), "(A | B, C)"},
      {"sum inside list is bare", pp_type_expr(make_list(sum)), "[A | B]"},
      {"three-way sum", pp_type_expr(make_sum({named("A"), make_unit(), make_list(int_t())})),
       "A | unit | [int]"},
  });
}

TEST(Printer, NamedTypesExpandThroughDefinitions) {
  // Point is defined twice so the lookup order is visible: the record comes first and must win
  // over the later string type.
  Type_defs defs = {
      {"Point", make_record({{"x", int_t()}, {"y", int_t()}})},
      {"Points", make_list(named("Point"))},
      // A recursive definition: the inner occurrence stays a name.
      {"Tree", make_record({{"kids", make_list(named("Tree"))}})},
      {"Point", str()},
  };
  // Points expands Point inside its own expansion, Tree stops at the inner Tree because that name
  // is already being expanded, and with no defs argument every name prints as written.
  check_table({
      {"unknown name", pp_type_expr(named("Other"), defs), "Other"},
      {"first definition wins", pp_type_expr(named("Point"), defs), "{ x: int, y: int }"},
      {"nested expansion", pp_type_expr(named("Points"), defs), "[{ x: int, y: int }]"},
      {"recursive definition ends", pp_type_expr(named("Tree"), defs), "{ kids: [Tree] }"},
      {"no definitions", pp_type_expr(named("Points")), "Points"},
  });
}

TEST(Printer, SessionTypesAndProtocols) {
  // s is send string . recv int . loop; it is reused as the more branch of the select.
  auto s = make_session({session::Send{
      str(), make_session({session::Recv{int_t(), make_session({session::Loop{}})}})}});
  auto select = make_session({session::Select{{{"more", s}, {"done", end()}}}});
  // The dual row expects the select to become an offer with each send turned into recv and each
  // recv into send, while end stays end.
  check_table({
      {"end", pp_session_type(end()), "end"},
      {"send recv loop", pp_session_type(s), "send string . recv int . loop"},
      {"select", pp_session_type(select), "{ more: send string . recv int . loop, done: end }"},
      {"offer from dual", pp_session_type(dual(select)),
       "offer { more: recv string . send int . loop, done: end }"},
      {"protocol", pp_protocol_decl({"Chat", s}), "protocol Chat = send string . recv int . loop"},
  });
}

// ---------------------------------------------------------------- numbers and strings

TEST(Printer, FloatForm) {
  struct Float_case {
    double x;
    std::string want;
  };
  // Rows cover the "." suffix on integral values, the twelve-significant-digit limit (123456789012
  // stays positional, one more digit switches to exponent form), rounding of 0.1 + 0.2 to "0.3",
  // small exponents as "1e-07", and infinities and NaNs of either sign.
  const Float_case cases[] = {
      {0.5, "0.5"},
      {2.0, "2."},
      {-3.0, "-3."},
      {0.0, "0."},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {0.1 + 0.2, "0.3"},
      {123456789012.0, "123456789012."},
      {1234567890123.0, "1.23456789012e+12"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    // The expected text doubles as the trace label, since a double case has no name.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(float_form(c.x), c.want);
  }
}

TEST(Printer, EscapeString) {
  // The UTF-8 row shows bytes escaped one at a time in decimal, 0xC3 -> 195 and 0xA9 -> 169. The
  // control row builds its string with an explicit length of 3 because a plain literal would stop
  // at the embedded NUL.
  check_table({
      {"plain", escape_string("abc ~"), "abc ~"},
      {"quote and line feed", escape_string("say \"hi\"\n"), "say \\\"hi\\\"\\n"},
      {"backslash tab return backspace", escape_string("\\\t\r\b"), "\\\\\\t\\r\\b"},
      {"utf-8 bytes escaped one by one", escape_string("\xc3\xa9"), "\\195\\169"},
      {"control and delete", escape_string(std::string("\x01\x7f\0", 3)), "\\001\\127\\000"},
  });
}

TEST(Printer, ConfigValues) {
  // Config numbers print integral values without a point, "2" and "-7", unlike expression numbers
  // where 2.0 prints "2."; 1e21 lies outside the int64 range and falls back to float form. The
  // Ident in the dict prints unquoted beside the quoted string.
  check_table({
      {"integral number", pp_config_value(c_num(2.0)), "2"},
      {"negative integral", pp_config_value(c_num(-7)), "-7"},
      {"fraction", pp_config_value(c_num(2.5)), "2.5"},
      {"too large for an integer", pp_config_value(c_num(1e21)), "1e+21"},
      {"infinity", pp_config_value(c_num(std::numeric_limits<double>::infinity())), "inf"},
      {"string escaped", pp_config_value(c_str("a\"b")), "\"a\\\"b\""},
      {"bools",
       pp_config_value(make_config({config::List{
           {make_config({config::Bool{true}}), make_config({config::Bool{false}})}}})),
       "[true, false]"},
      {"empty list", pp_config_value(make_config({config::List{}})), "[]"},
      {"dict with ident",
       pp_config_value(make_config({config::Dict{
           {{"model", c_str("m")}, {"prompt", make_config({config::Ident{"prompts.main"}})}}}})),
       "{ model: \"m\", prompt: prompts.main }"},
  });
}

// ---------------------------------------------------------------- expressions

TEST(Printer, Binops) {
  // One row per operator; pp_binop is checked directly because the expression tests use only some
  // of them.
  const std::pair<Binop, std::string> cases[] = {
      {Binop::add, "+"},         {Binop::sub, "-"},   {Binop::mul, "*"},  {Binop::eq, "="},
      {Binop::neq, "!="},        {Binop::lt, "<"},    {Binop::gt, ">"},   {Binop::le, "<="},
      {Binop::ge, ">="},         {Binop::and_, "&&"}, {Binop::or_, "||"}, {Binop::in, "in"},
      {Binop::subset, "subset"},
  };
  for (const auto& [op, want] : cases) {
    EXPECT_EQ(pp_binop(op), want);
  }
}

TEST(Printer, Expressions) {
  auto a = path({"a"});
  auto b = path({"b"});
  auto whole = path({});
  // The parenthesis rows show that every operator operand is wrapped whatever its precedence,
  // while non-operator operands such as distinct(a) and a list print plain. The integral number
  // row expects "2." because expression numbers always use float form.
  check_table({
      {"null", pp_expr(make_expr({expr::Null{}})), "null"},
      {"int", pp_expr(e_int(-2)), "-2"},
      {"number fraction", pp_expr(e_num(2.5)), "2.5"},
      {"integral number in float form", pp_expr(e_num(2.0)), "2."},
      {"string", pp_expr(e_str("x\ny")), "\"x\\ny\""},
      {"bool", pp_expr(make_expr({expr::Bool{false}})), "false"},
      {"whole input", pp_expr(whole), "."},
      {"path", pp_expr(path({"a", "b"})), "a.b"},
      {"field of whole input", pp_expr(field(whole, "f")), "f"},
      {"field of path", pp_expr(field(a, "f")), "a.f"},
      {"index", pp_expr(index(a, 3)), "a[3]"},
      {"index of whole input", pp_expr(index(whole, 0)), ".[0]"},
      {"field of operator base", pp_expr(field(bin(Binop::add, a, b), "f")), "(a + b).f"},
      {"list", pp_expr(make_expr({expr::List{{e_int(1), a}}})), "[1, a]"},
      {"empty list", pp_expr(make_expr({expr::List{}})), "[]"},
      {"distinct", pp_expr(make_expr({expr::Distinct{a}})), "distinct(a)"},
      {"cons", pp_expr(make_expr({expr::Cons{a, b}})), "cons(a, b)"},
      {"equality", pp_expr(bin(Binop::eq, path({"x"}), e_int(1))), "x = 1"},
      {"not", pp_expr(un(Unop::not_, a)), "not a"},
      {"neg of sum", pp_expr(un(Unop::neg, bin(Binop::add, a, b))), "-(a + b)"},
      {"neg of neg", pp_expr(un(Unop::neg, un(Unop::neg, a))), "-(-a)"},
      {"left operand parenthesised", pp_expr(bin(Binop::mul, bin(Binop::add, a, b), path({"c"}))),
       "(a + b) * c"},
      {"right operand parenthesised", pp_expr(bin(Binop::sub, a, bin(Binop::sub, b, path({"c"})))),
       "a - (b - c)"},
      {"non-operator operands plain",
       pp_expr(bin(Binop::in, make_expr({expr::Distinct{a}}), make_expr({expr::List{{b}}}))),
       "distinct(a) in [b]"},
      {"object",
       pp_expr(make_expr({expr::Object{{{"id", a}, {"n", bin(Binop::add, b, e_int(1))}}}})),
       "{ id: a, n: b + 1 }"},
  });
}

// ---------------------------------------------------------------- wiring

TEST(Printer, Wiring) {
  auto x_gt_1 = bin(Binop::gt, path({"x"}), e_int(1));
  auto typed = make_wire_node(
      {wire::Process{"p", Port_spec{Typed_port{"in", make_sum({named("A"), named("B")})}}}});
  auto ported = make_wire_node({wire::Process{"q", Port_spec{Port{"out"}}}});
  // left and right are the two chains of the parallel row; left itself ends in a shorthand map, so
  // it prints "a.f".
  Wiring_stmt left = {process("a"), w_map(path({"f"}))};
  Wiring_stmt right = {process("b")};
  // The map rows separate the shorthand cases, a one-part path and a field of the whole input,
  // from map(f.g) and map(.), which keep the wrapper. The statement rows show a shorthand map
  // attaching to the previous node with no " ; ", while a general map is separated.
  check_table({
      {"port", pp_port_spec(Port{"in"}), "in"},
      {"typed port", pp_port_spec(Typed_port{"in", int_t()}), "in(int)"},
      {"process with typed port", pp_wire_node(typed), "p@in(A | B)"},
      {"process with port", pp_wire_node(ported), "q@out"},
      {"filter", pp_wire_node(w_filter(x_gt_1)), "filter(x > 1)"},
      {"map of one-field path", pp_wire_node(w_map(path({"f"}))), ".f"},
      {"map of field of whole input", pp_wire_node(w_map(field(path({}), "f"))), ".f"},
      {"map of longer path", pp_wire_node(w_map(path({"f", "g"}))), "map(f.g)"},
      {"map of whole input", pp_wire_node(w_map(path({}))), "map(.)"},
      {"shorthand map appended",
       pp_wiring_stmt({process("a"), w_map(path({"f"})), w_filter(x_gt_1), process("b")}),
       "a.f ; filter(x > 1) ; b"},
      {"general map separated",
       pp_wiring_stmt({process("a"), w_map(bin(Binop::add, path({"x"}), e_int(1))), process("b")}),
       "a ; map(x + 1) ; b"},
      {"parallel", pp_wiring_stmt({make_wire_node({wire::Parallel{{left, right}}}), process("c")}),
       "(a.f * b) ; c"},
  });
}

// ---------------------------------------------------------------- declarations and impls

TEST(Printer, Declarations) {
  // The use-file row checks that quotes inside a path are escaped within the added quotes, and the
  // channel-of-sum row that wrapping the element in a stream parenthesises a sum.
  check_table({
      {"positional arg", pp_spawn_arg(Positional{"c"}), "c"},
      {"keyword arg", pp_spawn_arg(Keyword{"in", "c"}), "in=c"},
      {"spawn", pp_spawn_stmt({"worker", {Positional{"a"}, Keyword{"out", "b"}}}),
       "spawn worker(a, out=b)"},
      {"spawn without args", pp_spawn_stmt({"w", {}}), "spawn w()"},
      {"seeded channel", pp_channel_decl({"c", named("T"), true}), "let c : !T = seeded channel"},
      {"channel of sum", pp_channel_decl({"c", make_sum({named("A"), named("B")}), false}),
       "let c : !(A | B) = channel"},
      {"session wire", pp_session_wire({"c1", "c2", "Chat", "e"}), "(c1, c2) <-> Chat as e"},
      {"type decl", pp_type_decl({"T", make_record({{"a", int_t()}})}), "type T = { a: int }"},
      {"annotation", pp_annotation({"retries", c_num(3)}), "@retries 3"},
      {"use module", pp_use_decl(Use_module{"lib"}), "use lib"},
      {"use file", pp_use_decl(Use_file{"dir/\"q\".sluice"}), "use \"dir/\\\"q\\\".sluice\""},
  });
}

TEST(Printer, BuiltinOpNamesInOrder) {
  const char* names[] = {"read",         "write",       "edit",      "grep",     "list",
                         "delete",       "shell",       "check",     "call",     "id",
                         "copy",         "merge",       "discard",   "empty",    "barrier",
                         "_format_json", "_parse_json", "merge_any", "merge_all"};
  // 19 is the length of names; the cast relies on Builtin_op's enumerators running from 0 in
  // exactly this order, so reordering the enum makes this test fail.
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(string_of_builtin_op(static_cast<Builtin_op>(i)), names[i]);
  }
}

TEST(Printer, Implementations) {
  Config_pairs pairs = {{"cmd", c_str("ls")}};
  // Lower prints "tool" with a process name where Tool prints its pairs, and an empty Tool shows
  // "{  }". The tagger rows cover every combination of empty or present indices and absent or
  // present label; the choice tagger row includes an entry with no indices.
  check_table({
      {"id", pp_impl(Structural::id), "id"},
      {"copy", pp_impl(Structural::copy), "copy"},
      {"merge", pp_impl(Structural::merge), "merge"},
      {"discard", pp_impl(Structural::discard), "discard"},
      {"empty", pp_impl(Structural::empty), "empty"},
      {"barrier", pp_impl(Structural::barrier), "barrier"},
      {"format json", pp_impl(Structural::format_json), "_format_json"},
      {"parse json", pp_impl(Structural::parse_json), "_parse_json"},
      {"merge any", pp_impl(Structural::merge_any), "merge_any"},
      {"merge all", pp_impl(Structural::merge_all), "merge_all"},
      {"agent", pp_impl(impl::Agent{pairs}), "agent { cmd: \"ls\" }"},
      {"exec", pp_impl(impl::Exec{pairs}), "exec { cmd: \"ls\" }"},
      {"tool", pp_impl(impl::Tool{pairs}), "tool { cmd: \"ls\" }"},
      {"empty tool", pp_impl(impl::Tool{}), "tool {  }"},
      {"lower", pp_impl(impl::Lower{"search"}), "tool search"},
      {"map", pp_impl(impl::Map{path({"f"})}), "map(f)"},
      {"filter", pp_impl(impl::Filter{un(Unop::not_, path({"done"}))}), "filter(not done)"},
      {"project", pp_impl(impl::Project{2}), "project(2)"},
      {"narrow", pp_impl(impl::Narrow{make_sum({named("A"), named("B")})}), "narrow(A | B)"},
      {"builtin", pp_impl(impl::Builtin{Builtin_op::delete_}), "builtin(delete)"},
      {"bare tagger", pp_impl(impl::Tagger{}), "tagger"},
      {"tagger with label", pp_impl(impl::Tagger{{}, "ok"}), "tagger(ok)"},
      {"tagger with indices", pp_impl(impl::Tagger{{0, 2}, std::nullopt}), "tagger([0, 2])"},
      {"tagger with both", pp_impl(impl::Tagger{{1}, "ok"}), "tagger([1], ok)"},
      {"choice tagger", pp_impl(impl::Choice_tagger{{{"a", {0, 1}}, {"b", {2}}, {"c", {}}}}),
       "choice_tagger(a:[0, 1]; b:[2]; c:[])"},
      {"log", pp_impl(impl::Log{"st\"ep"}), "log(\"st\\\"ep\")"},
  });
}

TEST(Printer, SluiceImplCannotPrintAlone) {
  // The body is an empty shared Sluice_body; pp_impl throws without reading it.
  Impl impl = impl::Sluice{{"in"}, std::make_shared<const Sluice_body>()};
  // FAIL runs only when no exception escapes pp_impl; the catch also checks the exact message
  // text.
  try {
    pp_impl(impl);
    FAIL() << "expected Print_error";
  } catch (const Print_error& e) {
    EXPECT_STREQ(e.what(), "pp_impl: Sluice serialization not supported");
  }
}

// ---------------------------------------------------------------- bindings, bodies, programs

Binding simple_binding() {
  // Designated initializers must follow Binding's member declaration order. The result prints as
  // "let f : A -> !B = map(x)", the base text for the binding, body and program tests below.
  return Binding{.name = "f",
                 .annotations = {},
                 .input = named("A"),
                 .output = make_stream(named("B")),
                 .impl = impl::Map{path({"x"})}};
}

TEST(Printer, Bindings) {
  auto annotated = simple_binding();
  annotated.annotations = {{"doc", c_str("d")}, {"retries", c_num(2)}};
  auto surface = simple_binding();
  // surface drops both types and half only the output, reaching the no-type and "_" branches of
  // pp_binding.
  surface.input.reset();
  surface.output.reset();
  auto half = simple_binding();
  half.output.reset();
  check_table({
      {"typed", pp_binding(simple_binding()), "let f : A -> !B = map(x)"},
      {"annotations on their own lines", pp_binding(annotated),
       "@doc \"d\"\n@retries 2\nlet f : A -> !B = map(x)"},
      {"surface binding without types", pp_binding(surface), "let f = map(x)"},
      {"missing output shows as _", pp_binding(half), "let f : A -> _ = map(x)"},
  });
}

TEST(Printer, SluiceBodies) {
  // Fields are filled out of print order; the expected text still lists bindings, channels,
  // session wires, wiring and spawns in that fixed order.
  auto body = std::make_shared<Sluice_body>();
  auto local = simple_binding();
  local.annotations = {{"doc", c_str("d")}};
  body->bindings = {local, simple_binding()};
  body->channels = {{"c", named("T"), true}};
  body->spawns = {{"f", {Positional{"c"}}}};
  body->wiring = {{process("in"), w_map(path({"x"})), process("out")}};
  body->session_wires = {{"c1", "c2", "P", "e"}};
  Binding outer{.name = "main",
                .annotations = {},
                .input = named("A"),
                .output = named("B"),
                .impl = impl::Sluice{{"in", "out"}, body}};
  // Only the first line of each item is indented, so the annotated local binding's let line starts
  // at column zero; the wiring's one-field map appears as "in.x".
  EXPECT_EQ(pp_binding(outer),
            "let main : A -> B =\n"
            "sluice(in, out) {\n"
            "  @doc \"d\"\n"
            "let f : A -> !B = map(x)\n"
            "  let f : A -> !B = map(x)\n"
            "\n"
            "  let c : !T = seeded channel\n"
            "\n"
            "  (c1, c2) <-> P as e\n"
            "\n"
            "  in.x ; out\n"
            "\n"
            "  spawn f(c)\n"
            "}");

  Sluice_body only_wiring;
  // Two wiring statements make one group, so they are separated by a single line feed rather than
  // a blank line.
  only_wiring.wiring = {{process("in"), process("out")}, {process("a")}};
  EXPECT_EQ(pp_sluice_body({"in"}, only_wiring), "sluice(in) {\n  in ; out\n  a\n}");
  // With no ports and no groups the body still prints its opening and closing lines with an empty
  // line between.
  EXPECT_EQ(pp_sluice_body({}, Sluice_body{}), "sluice() {\n\n}");
}

TEST(Printer, Programs) {
  Program p;
  // Types print first in stored order, then protocols, then bindings; duplicate bindings are both
  // printed.
  p.types = {{"A", make_record({{"n", int_t()}})}, {"B", str()}};
  p.protocols = {{"P", end()}};
  p.bindings = {simple_binding(), simple_binding()};
  EXPECT_EQ(pp_program(p),
            "type A = { n: int }\n"
            "type B = string\n"
            "\n"
            "protocol P = end\n"
            "\n"
            "let f : A -> !B = map(x)\n"
            "let f : A -> !B = map(x)\n");

  Program bindings_only;
  bindings_only.bindings = {simple_binding()};
  // With only bindings no blank line leads the output, since empty groups are dropped before
  // joining.
  EXPECT_EQ(pp_program(bindings_only), "let f : A -> !B = map(x)\n");
  // An empty program prints as just the final line feed.
  EXPECT_EQ(pp_program(Program{}), "\n");
}

}  // namespace
}  // namespace language::printer
