/*
 * Tests the parser through its public functions: accepted sources are compared through dump() with
 * an expected text, and rejected ones by the Parse_error message, line and column. The helpers
 * expect_programs and expect_errors run tables of cases, each under a SCOPED_TRACE of its source
 * so that a failure names its input. The cases cover declarations, impls, sluice bodies,
 * expressions, lexer, check, collection and validation errors, keywords used as names and the
 * depth limits. A seeded random test requires every input either to parse or to end in a
 * Parse_error positioned inside the text.
 */
#include "lib/language/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lib/language/parser_test_dump.h"
#include "lib/language/validation.h"

namespace language::parser {
namespace {

using test::dump;

// expected is the dump text; an empty string means the dump printed nothing, as for a file with
// only value bindings.
struct Accept_case {
  std::string source;
  // dump() of the surface program.
  std::string expected;
};

// A Parse_error is turned into a failure with its position instead of escaping, so one bad case
// does not hide the rest of the table.
void expect_programs(const std::vector<Accept_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      EXPECT_EQ(dump(parse_surface(c.source)), c.expected);
    } catch (const Parse_error& e) {
      ADD_FAILURE() << "Parse_error " << e.what() << " at " << e.line() << ":" << e.column();
    }
  }
}

struct Error_case {
  std::string source;
  std::string message;
  int line;
  int column;
};

// message() is compared rather than what(), since one lexer case quotes a NUL byte that a C string
// would cut off.
void expect_errors(const std::vector<Error_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      auto program = parse_surface(c.source);
      ADD_FAILURE() << "parsed as:\n" << dump(program);
    } catch (const Parse_error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
    }
  }
}

// Whitespace and a comment alone still give no module, no uses and an empty dump.
TEST(Parser, EmptyFileIsAnEmptyProgram) {
  for (const char* source : {"", "  \n\t(* nothing *)\n"}) {
    auto raw = parse_surface_raw(source);
    EXPECT_FALSE(raw.module_name);
    EXPECT_TRUE(raw.uses.empty());
    EXPECT_EQ(dump(raw.program), "");
  }
}

// Record fields may be separated by commas or by nothing, and a trailing comma is allowed; `(A)`
// collapses to A, and a `@doc` annotation on a type is left out of the dump.
TEST(Parser, TypeDeclarations) {
  expect_programs({
      {"type t = unit", "type t = unit"},
      {"type t = string | int | number | bool | json", "type t = sum(string, int, number, bool, json)"},
      {"type a.b = m.T", "type a.b = m.T"},
      {"type t = { a: int b?: string, }", "type t = {a: int, b?: string}"},
      {"type t = {}", "type t = {}"},
      {"type t = { a: int, b: [string] c: {d: bool} }", "type t = {a: int, b: [string], c: {d: bool}}"},
      {"type t = !A | B", "type t = sum(!A, B)"},
      {"type t = [A | B]", "type t = [sum(A, B)]"},
      {"type t = (A, B | C, [D])", "type t = prod(A, sum(B, C), [D])"},
      {"type t = (A)", "type t = A"},
      {"type t = !!A", "type t = !!A"},
      {"@doc \"x\" type t = id", "type t = id"},
  });
}

TEST(Parser, ProtocolDeclarations) {
  expect_programs({
      {"protocol P = end", "protocol P = end"},
      {"type Q = int protocol P = send Q . recv [int] . loop",
       "type Q = int\nprotocol P = send Q . recv [int] . loop"},
      {"protocol P = { ok: send unit . end, err: recv {code: int} . end }",
       "protocol P = {ok: send unit . end, err: recv {code: int} . end}"},
      {"type A = int type B = string protocol P = send (A, B) . send (A | B) . send string . end",
       "type A = int\ntype B = string\nprotocol P = send prod(A, B) . send sum(A, B) . send "
       "string . end"},
      {"protocol P = send unit . { a: end }", "protocol P = send unit . {a: end}"},
  });
}

// A numeric literal 2.0 becomes project(2), and the label forms of tagger dump with an empty index
// list.
TEST(Parser, BindingsAndImpls) {
  expect_programs({
      {"let a : t -> u = agent { model: \"m\", n: 3 }",
       "let a : t -> u = agent {model: \"m\", n: 3}"},
      {"let a : t -> u = exec { cmd: [\"ls\" \"-l\",] }",
       "let a : t -> u = exec {cmd: [\"ls\", \"-l\"]}"},
      {"let a : t -> u = tool { x: true }", "let a : t -> u = tool {x: true}"},
      {"let a : t -> u = builtin(read)", "let a : t -> u = builtin(read)"},
      {"let a : t -> u = builtin(delete)", "let a : t -> u = builtin(delete)"},
      {"let a : t -> u = narrow(B | C)", "let a : t -> u = narrow(sum(B, C))"},
      {"let a : t -> u = id let b : t -> u = copy let c : t -> u = merge",
       "let a : t -> u = id\nlet b : t -> u = copy\nlet c : t -> u = merge"},
      {"let a : t -> u = discard let b : t -> u = barrier let c : t -> u = merge_any",
       "let a : t -> u = discard\nlet b : t -> u = barrier\nlet c : t -> u = merge_any"},
      {"let a : t -> u = _format_json let b : t -> u = _parse_json",
       "let a : t -> u = _format_json\nlet b : t -> u = _parse_json"},
      {"let a : t -> u = map({ x: a.b, y: -1 })",
       "let a : t -> u = map(obj(x: path(a.b), y: neg(int(1))))"},
      {"let a : t -> u = filter(score > 3)", "let a : t -> u = filter((path(score) > int(3)))"},
      {"let a : t -> u = project(2.0)", "let a : t -> u = project(2)"},
      {"let a : t -> u = log(\"step\")", "let a : t -> u = log(step)"},
      {"let a = tagger(x)", "let a = tagger([], x)"},
      {"let a = tagger(\"x\")", "let a = tagger([], x)"},
      {"let a = tagger([1, 2])", "let a = tagger([1, 2])"},
      {"let a = tagger([])", "let a = tagger([])"},
      {"let a = tagger([1, 2], x)", "let a = tagger([1, 2], x)"},
      {"let a = map(.)", "let a = map(path())"},
      {"@retry 3 @tags [a b] let a = id", "@retry 3 @tags [ident(a), ident(b)] let a = id"},
      {"let a : !A -> !B = id", "let a : !A -> !B = id"},
  });
}

// A dotted name in wiring expands into the process followed by one map per field; the escaped
// multibyte character reads as the same operator as `*`; a name directly after a name with no `;`
// starts a new wiring statement.
TEST(Parser, SluiceBodies) {
  expect_programs({
      {"let main : A -> B = sluice(input, output) { input ; f ; output }",
       "let main : A -> B = sluice(input, output) {wire input ; f ; output}"},
      {"let m = sluice(i, o) { i ; a ; b.x.y ; o }",
       "let m = sluice(i, o) {wire i ; a ; b ; map(path(x)) ; map(path(y)) ; o}"},
      {"let m = sluice(i, o) { i ; (a * b) ; o }", "let m = sluice(i, o) {wire i ; (a * b) ; o}"},
      {"let m = sluice(i, o) { i ; (a ; b * c) ; o }",
       "let m = sluice(i, o) {wire i ; (a ; b * c) ; o}"},
      {"let m = sluice(i, o) { i ; (a \xE2\x8A\x97 b \xE2\x8A\x97 c) ; o }",
       "let m = sluice(i, o) {wire i ; (a * b * c) ; o}"},
      {"let m = sluice(i, o) { i ; filter(x = 1) ; map(x.y) ; o }",
       "let m = sluice(i, o) {wire i ; filter((path(x) = int(1))) ; map(path(x.y)) ; o}"},
      {"let m = sluice(i, o) { i@p ; a@send(T) ; id@end ; narrow@x ; merge_any ; o }",
       "let m = sluice(i, o) {wire i@p ; a@send(T) ; id@end ; narrow@x ; merge_any ; o}"},
      {"let m = sluice(i, o) { let c : !T = channel let d : !{a: int} = seeded channel "
       "let e : !T = seeded channel }",
       "let m = sluice(i, o) {channel c : T; seeded channel d : {a: int}; seeded channel e : T; "
       "seeded d, e}"},
      {"let m = sluice(i, o) { let f : !A -> !B = id let g : !A | !C -> B = copy }",
       "let m = sluice(i, o) {let f : !A -> !B = id; let g : sum(!A, !C) -> B = copy}"},
      {"let m = sluice(i, o) { spawn f(a, port=b) spawn g.h(c) }",
       "let m = sluice(i, o) {spawn f(a, port=b); spawn g.h(c)}"},
      {"let m = sluice(i, o) { (a, b) <-> P as e }",
       "let m = sluice(i, o) {(a, b) <-> P as e}"},
      {"let m = sluice(i, o) { a ; b c ; d }", "let m = sluice(i, o) {wire a ; b; wire c ; d}"},
      {"let m = sluice(i, o) { let f = map(x) i ; f ; o }",
       "let m = sluice(i, o) {let f = map(path(x)); wire i ; f ; o}"},
      {"let m = sluice(i) { }", "let m = sluice(i) {}"},
  });
}

// `==` is the same operator as `=`, `&&` binds tighter than `||`, `*` tighter than `+` and `-`,
// and both of those associate to the left.
TEST(Parser, Expressions) {
  expect_programs({
      {"let f = map(x = 1)", "let f = map((path(x) = int(1)))"},
      {"let f = map(x == 1)", "let f = map((path(x) = int(1)))"},
      {"let f = map(not a && b)", "let f = map((not(path(a)) && path(b)))"},
      {"let f = map(-a * b)", "let f = map((neg(path(a)) * path(b)))"},
      {"let f = map(a || b && c)", "let f = map((path(a) || (path(b) && path(c))))"},
      {"let f = map(a + b * c - d)", "let f = map(((path(a) + (path(b) * path(c))) - path(d)))"},
      {"let f = map(a != b)", "let f = map((path(a) != path(b)))"},
      {"let f = map(a <= b)", "let f = map((path(a) <= path(b)))"},
      {"let f = map(a >= b)", "let f = map((path(a) >= path(b)))"},
      {"let f = map(a < b)", "let f = map((path(a) < path(b)))"},
      {"let f = map(x in [1, 2])", "let f = map((path(x) in list(int(1), int(2))))"},
      {"let f = map(x subset y)", "let f = map((path(x) subset path(y)))"},
      {"let f = map((x).y)", "let f = map(sel(path(x), .y))"},
      {"let f = map(a[0].b)", "let f = map(sel(sel(path(a), [0]), .b))"},
      {"let f = map(a.b[2.0][1])", "let f = map(sel(sel(path(a.b), [2]), [1]))"},
      {"let f = map([])", "let f = map(list())"},
      {"let f = map({})", "let f = map(obj())"},
      {"let f = map({ a: 1 , b: \"s\", })", "let f = map(obj(a: int(1), b: str(s)))"},
      {"let f = map(distinct(x))", "let f = map(distinct(path(x)))"},
      {"let f = map(cons(x, y))", "let f = map(cons(path(x), path(y)))"},
      {"let f = map(null)", "let f = map(null)"},
      {"let f = map(true)", "let f = map(true)"},
      {"let f = map(0.5)", "let f = map(num(0.5))"},
      {"let f = map(3.0)", "let f = map(int(3))"},
  });
}


// The position is the start of the token at which parsing failed, or one past the last character
// at end of input, so "let" fails at 1:4.
TEST(Parser, SyntaxErrorsPointAtTheOffendingToken) {
  expect_errors({
      {"let", "syntax error", 1, 4},
      {"type t = ", "syntax error", 1, 10},
      {"let a = b c", "syntax error", 1, 11},
      {"let f = map(a < b < c)", "syntax error", 1, 19},
      {"let m = sluice(i) { (a) }", "syntax error", 1, 23},
      {"let m = sluice(i) { a }", "syntax error", 1, 23},
      // `score` reads as a comparison operator; the error is at the missing operand.
      {"let f = map(.score)", "syntax error", 1, 19},
      {"let f = map(1e)", "syntax error", 1, 15},
      {"let a : t -> u = agent {}", "syntax error", 1, 25},
      {"let m = sluice(i) { let f = x }", "syntax error", 1, 31},
      {"protocol P = send A", "syntax error", 1, 20},
      {"protocol P = { a: { b: end } }", "syntax error", 1, 19},
      {"protocol P = send A.B . end", "syntax error", 1, 21},
      {"protocol P = { a: end, }", "syntax error", 1, 24},
      {"let f = map([1,])", "syntax error", 1, 16},
      {"let f = map(x,)", "syntax error", 1, 15},
      {"type t = (A, B,)", "syntax error", 1, 16},
      {"let v = [,]", "syntax error", 1, 10},
      {"let v = -1", "syntax error", 1, 9},
      {"let v = { \"k\": 1 }", "syntax error", 1, 11},
      {"use a.b", "syntax error", 1, 6},
      {"let m = sluice(i) {\n  i ;\n  (a, b) ;\n}", "syntax error", 3, 5},
      // An identifier after an operand is a comparison operator, so object
      // members after the first need a comma.
      {"let f = map({ a: 1 b: 2 })", "syntax error", 1, 21},
      // "@" after a process name at the end of a statement names a port.
      {"let m = sluice(i) { i ; b @doc \"x\" let f = id }", "syntax error", 1, 32},
  });
}

// Messages quote the offending byte; an unterminated string is reported at its opening quote,
// comments nest, `\r\n` counts as a single line break, and the last case builds its strings with
// explicit lengths to keep the NUL byte.
TEST(Parser, LexerErrorsCarryTheirPosition) {
  expect_errors({
      {"let a = 1 & 2", "unexpected character: '&'", 1, 11},
      {"type t = #", "unexpected character: '#'", 1, 10},
      {"\n  /", "unexpected character: '/'", 2, 3},
      {"'", "unexpected character: '''", 1, 1},
      {"let a = \"abc", "unexpected character: '\"'", 1, 9},
      {"let a = \"abc\\\"", "unexpected character: '\"'", 1, 9},
      {"(* a (* b *)", "unterminated comment", 1, 13},
      {"type t = x\n(* \n", "unterminated comment", 3, 1},
      {"\xC3\xA9", "unexpected character: '\xC3'", 1, 1},
      {"\xE2\x86", "unexpected character: '\xE2'", 1, 1},
      {"let a = \"x\ny\" &", "unexpected character: '&'", 1, 15},
      {"let\ta\r\n\f", "unexpected character: '\f'", 2, 1},
      {std::string("let a\0", 6), std::string("unexpected character: '\0'", 25), 1, 6},
  });
}

// A check runs when the grammar reduces its construct, after the next token has been read, so an
// error in the first line points at 2:1; errors inside a sluice point at the token after the
// offending call.
TEST(Parser, CheckErrorsPointAfterTheConstruct) {
  expect_errors({
      {"let a : t -> u = builtin(foo)\nlet b = id", "unknown builtin: foo", 2, 1},
      {"let a : t -> u = frob(x)\nlet b = id", "unknown impl: frob(...)", 2, 1},
      {"let a = frob(x)\nlet b = id",
       "omitted process type annotations are only supported for parser-distinct process forms; "
       "annotate `frob` explicitly for now",
       2, 1},
      {"let a = map(x, y)\nlet b = id", "map() requires one argument", 2, 1},
      {"let a = filter(x, y)\nlet b = id", "filter() requires one argument", 2, 1},
      {"let a = project(2.5)\nlet b = id", "project() requires an integer literal", 2, 1},
      {"let a = project(x)\nlet b = id", "project() requires an integer literal", 2, 1},
      {"let a = project(1, 2)\nlet b = id", "project() requires one argument", 2, 1},
      {"let a = log(x)\nlet b = id", "log() requires a string literal", 2, 1},
      {"let a = log(\"a\", \"b\")\nlet b = id", "log() requires one argument", 2, 1},
      {"let a = tagger(1)\nlet b = id", "tagger(label) requires a name or string", 2, 1},
      {"let a = tagger(a.b)\nlet b = id", "tagger(label) requires a name or string", 2, 1},
      {"let a = tagger([x])\nlet b = id", "tagger([indices]) requires integer literals", 2, 1},
      {"let a = tagger(x, [1])\nlet b = id",
       "tagger([indices], label) requires an index list first", 2, 1},
      {"let a = tagger([1.5], x)\nlet b = id",
       "tagger([indices], label) requires integer literals", 2, 1},
      {"let a = tagger([1], 2)\nlet b = id",
       "tagger([indices], label) requires a name or string label", 2, 1},
      {"let a : t -> u = tagger([1], x, y)\nlet b = id", "unknown impl: tagger(...)", 2, 1},
      {"let m = sluice(i) { i ; narrow(T) ; o }",
       "narrow() is only allowed in bindings, not inline wiring", 1, 35},
      {"let m = sluice(i) { i ; frob(x) ; o }",
       "only filter() and map() allowed inline in wiring; unknown inline operation frob()", 1,
       33},
      {"let f = map(a foo b)", "unknown operator: foo", 1, 19},
      {"let f = map(a[1.5])", "index selector requires an integer literal", 1, 19},
      {"let f = map(frob(x))", "unknown expression intrinsic: frob(...)", 1, 20},
      {"let f = map(frob(x, y))", "unknown expression intrinsic: frob(..., ...)", 1, 23},
  });
}

// Collection runs only after the whole file has been read, so each position is the end of input,
// for example 2:10 for "let v = 1\nlet v = 2" and 3:1 when the file ends with a newline.
TEST(Parser, CollectionErrorsPointAtTheEndOfInput) {
  expect_errors({
      {"let v = 1\nlet v = 2", "duplicate value binding: v", 2, 10},
      {"let v : int = 1\nlet v = { a: 1 }\n", "duplicate value binding: v", 3, 1},
      {"let a : t -> u = b", "unknown value: b", 1, 19},
      {"let a : t -> u = agent b.c", "unknown value: b.c", 1, 27},
      {"let b = 1\nlet a : t -> u = b", "b: expected dictionary value", 2, 19},
      {"let b = [1]\nlet a : t -> u = tool b", "b: expected dictionary value", 2, 24},
      {"let a : t -> u = tool nothing", "tool nothing: not a value binding or process binding",
       1, 30},
      {"let a = b\nlet b = a\nlet f : t -> u = agent { x: a }", "cyclic value binding: a", 3,
       32},
  });
}


// Covers forward references, a value's own prefix key being kept, exec keeping identifiers, a tool
// name lowering to a process, and a file of value bindings only, which dumps as empty.
TEST(Parser, ResolvesValuesAndReferences) {
  expect_programs({
      {"let b = { model: \"m\" }\nlet a : t -> u = b", "let a : t -> u = agent {model: \"m\"}"},
      {"let b = { model: \"m\" }\nlet a : t -> u = agent b",
       "let a : t -> u = agent {model: \"m\"}"},
      {"let n = { x: 1 }\nlet a : t -> u = agent { sub: n }",
       "let a : t -> u = agent {sub: {prefix: \"n\", x: 1}}"},
      {"let n = { prefix: \"p\", x: 1 }\nlet a : t -> u = agent { sub: n }",
       "let a : t -> u = agent {sub: {prefix: \"p\", x: 1}}"},
      {"let a : t -> u = agent { sub: n }\nlet n = { x: 1 }",
       "let a : t -> u = agent {sub: {prefix: \"n\", x: 1}}"},
      {"let n = { x: 1 }\nlet b = n\nlet a : t -> u = agent { s: b, l: [n, 2], o: other.v }",
       "let a : t -> u = agent {s: {prefix: \"n\", x: 1}, l: [{prefix: \"n\", x: 1}, 2], o: "
       "ident(other.v)}"},
      {"let v = \"x\"\nlet a : t -> u = tool { s: v }", "let a : t -> u = tool {s: \"x\"}"},
      {"let v = \"x\"\nlet a : t -> u = exec { s: v }", "let a : t -> u = exec {s: ident(v)}"},
      {"let c = { name: \"t\" }\nlet a : t -> u = tool c", "let a : t -> u = tool {name: \"t\"}"},
      {"let a : t -> u = tool c\nlet c : x -> y = id", "let a : t -> u = lower(c)\nlet c : x -> y = id"},
      {"let c = { k: 1 }\nlet m = sluice(i) { let f : a -> b = c i ; f ; o }",
       "let m = sluice(i) {let f : a -> b = agent {k: 1}; wire i ; f ; o}"},
      {"@meta n let n2 = 1 let n = 1", ""},
  });
}

// The first module declaration wins, and uses keep their source order in both forms, by module
// name and by file path.
TEST(Parser, RawProgramKeepsModuleAndUses) {
  auto raw = parse_surface_raw("use foo\nmodule m\nuse \"lib/x.sluice\"\nmodule n\ntype t = int");
  EXPECT_EQ(raw.module_name, "m");
  ASSERT_EQ(raw.uses.size(), 2u);
  EXPECT_EQ(std::get<syntax::Use_module>(raw.uses[0]).name, "foo");
  EXPECT_EQ(std::get<syntax::Use_file>(raw.uses[1]).path, "lib/x.sluice");
  EXPECT_EQ(dump(raw.program), "type t = int");
}

TEST(Parser, ValidationErrorsEndTheParse) {
  // A typed value that does not fit its type: the message names the value
  // and carries the validation module's text.
  auto env = validation::build_type_env({});
  // The expected text is built with the validation module itself, so this case follows that
  // module's wording.
  auto expected = "value v:\n" +
                  validation::error_string(
                      validation::check(env, syntax::make_prim(syntax::Prim::int_),
                                        validation::config_to_json(*syntax::make_config(
                                            {syntax::config::String{"x"}})))
                          .errors);
  // A nested value failure lists each failing path, here item 1 of the list, after the "value v:"
  // line.
  expect_errors({
      {"let v : int = \"x\"\nlet w = 1", expected, 2, 10},
      {"type t = int\ntype t = string", "duplicate type declaration: t", 2, 16},
      {"protocol P = end\nprotocol P = loop", "duplicate protocol declaration: P", 2, 18},
      {"type P = { x: int }\nlet v : [P] = [{ x: 1 }, { x: 1.5, y: 2 }]",
       "value v:\n  - 1.y: unexpected field\n  - 1.x: expected integer", 2, 43},
      {"let v : Nope = 1", "undefined type: Nope", 1, 17},
      {"protocol P = send Q . end", "P: undefined message type 'Q' in send position", 1, 26},
      {"protocol P = recv [!int] . end",
       "P: stream type !int not allowed in recv position (session delegation is future work)", 1,
       31},
  });
  // Well-typed values pass.
  EXPECT_NO_THROW(parse_surface("type T = { a: int }\nlet v : T = { a: 1 }\nlet w : [string] = [\"a\"]"));
}

// The core form gives every binding both boundary types, including `_format_json`, which the
// surface form leaves without an input type.
TEST(Parser, CoreFormHasEveryBoundary) {
  auto program = parse("type A = { x: int }\nlet f : A -> A = id\nlet g = _format_json");
  ASSERT_EQ(program.bindings.size(), 2u);
  for (const auto& b : program.bindings) {
    SCOPED_TRACE(b.name);
    EXPECT_TRUE(b.input.has_value());
    EXPECT_TRUE(b.output.has_value());
  }
  EXPECT_EQ(parse_surface("let g = _format_json").bindings.at(0).input, std::nullopt);
}

// Keywords are accepted as record fields, object members, path components,
// field selectors and projected fields; null, not, true and false are not,
// and every other position keeps its keywords reserved.
TEST(Parser, KeywordsAsFieldNames) {
  // Words that may stand as field names; null, not, true and false are checked separately below.
  const std::vector<std::string> words = {
      "type",    "let",   "use",      "module",  "protocol",  "sluice",       "agent",
      "exec",    "tool",  "builtin",  "spawn",   "channel",   "seeded",       "as",
      "string",  "int",   "number",   "bool",    "json",      "unit",         "send",
      "recv",    "end",   "loop",     "id",      "copy",      "merge",        "discard",
      "barrier", "narrow", "merge_any", "_format_json", "_parse_json"};
  // One record with every word as a field and no separators, which also shows that a keyword field
  // needs no comma before it.
  std::string record;
  std::string expected;
  for (const auto& w : words) {
    record += w + ": int ";
    expected += (expected.empty() ? "" : ", ") + w + ": int";
  }
  expect_programs({
      {"type t = { " + record + "}", "type t = {" + expected + "}"},
      {"type t = { id: int type?: string, }", "type t = {id: int, type?: string}"},
      {"protocol P = send { id: int, end: bool } . end",
       "protocol P = send {id: int, end: bool} . end"},
      {"let f = map({ id: id, type: msg.type, end: (x).end })",
       "let f = map(obj(id: path(id), type: path(msg.type), end: sel(path(x), .end)))"},
      {"let f = map(id)", "let f = map(path(id))"},
      {"let f = map(msg.send.string = \"x\" && not end)",
       "let f = map(((path(msg.send.string) = str(x)) && not(path(end))))"},
      {"let f = map(a[0].type)", "let f = map(sel(sel(path(a), [0]), .type))"},
      {"let f = map({ a: 1 type: 2 })", "let f = map(obj(a: int(1), type: int(2)))"},
      {"let f = map(cons(type, end))", "let f = map(cons(path(type), path(end)))"},
      {"let f = tagger(id)", "let f = tagger([], id)"},
      {"let m = sluice(i, o) { i ; a.type.end ; o }",
       "let m = sluice(i, o) {wire i ; a ; map(path(type)) ; map(path(end)) ; o}"},
      {"let m = sluice(i, o) { i ; (a.id * b.let) ; o }",
       "let m = sluice(i, o) {wire i ; (a ; map(path(id)) * b ; map(path(let))) ; o}"},
  });
  // Keywords are refused as declared names, in value dictionaries, in agent configurations, as
  // ports and as wiring steps, and null, not, true and false are refused everywhere.
  expect_errors({
      {"type t = { null: int }", "syntax error", 1, 12},
      {"type t = { not: int }", "syntax error", 1, 12},
      {"type t = { true: int }", "syntax error", 1, 12},
      {"type t = { false: int }", "syntax error", 1, 12},
      {"let f = map({ null: 1 })", "syntax error", 1, 15},
      {"let f = map(x.true)", "syntax error", 1, 15},
      {"let f = map(x.null)", "syntax error", 1, 15},
      {"let f = map(x.not)", "syntax error", 1, 15},
      {"let f = map(not)", "syntax error", 1, 16},
      {"let v = { id: 1 }", "syntax error", 1, 11},
      {"let a : t -> u = agent { id: 1 }", "syntax error", 1, 26},
      {"type type = int", "syntax error", 1, 6},
      {"let type = id", "syntax error", 1, 5},
      {"let m = sluice(i) { i ; type ; o }", "syntax error", 1, 25},
      {"let m = sluice(i) { i ; a.null ; o }", "syntax error", 1, 27},
      {"let m = sluice(type) { }", "syntax error", 1, 16},
      {"protocol P = { end: end }", "syntax error", 1, 16},
      {"protocol end = end", "syntax error", 1, 10},
  });
}

TEST(Parser, DeepNestingIsRefused) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += s;
    }
    return out;
  };
  // Well past both limits (256 brackets, trees 1000 deep).
  const int n = 3000;
  // Each source passes one limit: the first two through brackets, the rest through unbracketed
  // chains of -, not, +, [0], .a, ! and send.
  const std::vector<std::string> sources = {
      "let f = map(" + repeat("(", n) + "x" + repeat(")", n) + ")",
      "let v = " + repeat("[", n),
      "let f = map(" + repeat("-", n) + "x)",
      "let f = map(" + repeat("not ", n) + "x)",
      "let f = map(x" + repeat(" + 1", n) + ")",
      "let f = map(x" + repeat("[0]", n) + ")",
      "let f = map((x)" + repeat(".a", n) + ")",
      "type t = " + repeat("!", n) + "int",
      "protocol P = " + repeat("send int . ", n) + "end",
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.substr(0, 40));
    try {
      parse_surface(source);
      ADD_FAILURE() << "accepted";
    } catch (const Parse_error& e) {
      EXPECT_EQ(e.message(), "nesting too deep");
    }
  }
  // Nesting well inside the limits is fine.
  EXPECT_NO_THROW(parse_surface("let f = map(" + repeat("(", 100) + "x" + repeat(" + 1", 500) +
                                repeat(")", 100) + ")"));
}

// Arbitrary bytes, token soup and mutated programs either parse or end in a
// Parse_error with a position inside the text; nothing else escapes.
TEST(Parser, ArbitraryInputEndsInAProgramOrAParseError) {
  // Valid programs that the third kind of input mutates.
  const std::vector<std::string> programs = {
      "type t = { a: int b?: [string], }\nprotocol P = { ok: send t . end, no: recv (int, "
      "bool) . loop }",
      "let n = { x: 1 }\nlet a : t -> u = agent { sub: n, l: [1 2.5 \"s\"] }\n@doc \"d\" let "
      "b = tool n",
      "let m = sluice(i, o) {\n  let c : !T = seeded channel\n  spawn f(i, p=c)\n  (a, b) <-> "
      "P as e\n  i ; (a.x ; filter(x > 1 && not y) * map({k: x[0], id: cons(a, [])})) ; o\n}",
      "let t = tagger([0, 2], lab)\nlet p : a -> b = project(1)\nlet l = log(\"x\")\nuse m",
  };
  // Pieces include a lone quote, '&' and a bare continuation byte, so the soup also reaches lexer
  // errors.
  const std::vector<std::string> pieces = {
      "let", "type", "protocol", "sluice", "agent", "tool", "id", "=", ":", "->", "(", ")",
      "{", "}", "[", "]", ";", "*", ".", ",", "@", "!", "|", "?", "x", "map", "tagger", "1",
      "2.5", "\"s\"", "(*", "*)", "\n", " ", "<->", "send", "end", "null", "not", "&&", "in",
      "channel", "seeded", "spawn", "as", "\xE2\x8A\x97", "\"", "&", "\x80",
  };
  // A fixed seed makes every run see the same inputs.
  std::mt19937 rng(20240607);
  // Uniform over [0, n-1]; every call here passes n of at least 1, such as source.size() + 1 or a
  // non-empty vector's size.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int errors = 0;
  int programs_parsed = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string source;
    // Inputs rotate between three kinds: up to 47 random bytes, up to 39 pieces, or a seed program
    // with one to three edits.
    switch (i % 3) {
      case 0: {
        std::size_t len = pick(48);
        for (std::size_t k = 0; k < len; ++k) {
          source += static_cast<char>(pick(256));
        }
        break;
      }
      case 1: {
        std::size_t len = pick(40);
        for (std::size_t k = 0; k < len; ++k) {
          source += pieces[pick(pieces.size())] + (pick(2) ? " " : "");
        }
        break;
      }
      default: {
        source = programs[pick(programs.size())];
        for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
          // at may equal the size: insertion then appends, erasure removes nothing, and the
          // replacement is guarded.
          std::size_t at = pick(source.size() + 1);
          switch (pick(3)) {
            case 0: source.erase(at, pick(6)); break;
            case 1: source.insert(at, pieces[pick(pieces.size())]); break;
            default:
              if (at < source.size()) {
                source[at] = static_cast<char>(pick(256));
              }
          }
        }
      }
    }
    SCOPED_TRACE(source);
    try {
      parse_surface_raw(source);
      ++programs_parsed;
    } catch (const Parse_error& e) {
      ++errors;
      // Lines are counted as newlines plus one; a column may be one past the last character when
      // the error is at end of input, hence the size + 1 bound.
      int lines = 1 + static_cast<int>(std::count(source.begin(), source.end(), '\n'));
      EXPECT_GE(e.line(), 1);
      EXPECT_LE(e.line(), lines);
      EXPECT_GE(e.column(), 1);
      EXPECT_LE(e.column(), static_cast<int>(source.size()) + 1);
    }
  }
  // Both outcomes must occur; the random-byte third of the 1500 inputs alone makes 500 cases.
  EXPECT_GT(errors, 500);
  EXPECT_GT(programs_parsed, 0);
}

}  // namespace
}  // namespace language::parser
