// Printer: turns syntax-tree values back into source-like text. Used for the
// text of types, expressions and boundaries in error messages and in the
// checker's JSON output; it also prints whole bindings, bodies and programs.
// The output follows the concrete syntax closely but does not always parse
// back (an `Offer` session or a `Choice_tagger` has no source form).
// Every function is pure and returns a new string.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/language/syntax.h"

namespace language::printer {

// Raised by pp_impl on an implementation that cannot be printed alone.
class Print_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Definitions used to expand named types: (name, type) pairs; the first pair
// with a matching name wins.
using Type_defs = std::vector<std::pair<std::string, syntax::Type_expr_ptr>>;

// The type as written. A `Named` type with a definition in defs prints as that
// definition (expanded with the same list); a name met again while its own
// definition is being expanded prints as the name, so recursive types end.
std::string pp_type_expr(const syntax::Type_expr_ptr& t, const Type_defs& defs = {});

// `name: T`, or `name?: T` for an optional field.
std::string pp_field(const syntax::Field& f);

// `end`, `loop`, `send T . S`, `recv T . S`, `{ l: S, ... }`, `offer { ... }`.
std::string pp_session_type(const syntax::Session_type_ptr& s);

// `protocol Name = S`.
std::string pp_protocol_decl(const syntax::Protocol_decl& p);

// A configuration literal; an integral number prints as an integer.
std::string pp_config_value(const syntax::Config_value_ptr& v);

// The operator's text: "+", "-", "*", "=", "!=", "<", ">", "<=", ">=", "&&",
// "||", "in", "subset".
std::string pp_binop(syntax::Binop op);

// An expression; operands that are themselves operators are parenthesised.
std::string pp_expr(const syntax::Expr_ptr& e);

// `name` or `name(T)`.
std::string pp_port_spec(const syntax::Port_spec& p);

// One wiring node; a one-field map prints in the `.field` shorthand.
std::string pp_wire_node(const syntax::Wire_node_ptr& n);

// The nodes joined by " ; ", with `.field` maps appended directly.
std::string pp_wiring_stmt(const syntax::Wiring_stmt& w);

// `channel` or `port=channel`.
std::string pp_spawn_arg(const syntax::Spawn_arg& a);

// The operation's name: "read", ..., "delete", ..., "_format_json", ...
std::string string_of_builtin_op(syntax::Builtin_op op);

// An implementation. Throws Print_error on a `Sluice` implementation, whose
// body only prints as part of its binding (pp_binding).
std::string pp_impl(const syntax::Impl& impl);

// `(c1, c2) <-> Protocol as bound`.
std::string pp_session_wire(const syntax::Session_wire& w);

// `let c : !T = channel` or `let c : !T = seeded channel`.
std::string pp_channel_decl(const syntax::Channel_decl& c);

// `spawn process(arg, port=channel)`.
std::string pp_spawn_stmt(const syntax::Spawn_stmt& s);

// `type Name = T`.
std::string pp_type_decl(const syntax::Type_decl& d);

// `@name value`.
std::string pp_annotation(const syntax::Annotation& a);

// The binding preceded by its annotations, one per line. A surface binding
// without types prints as `let name = impl`; if only one of its two types is
// present, the missing one prints as "_" so nothing is silently dropped.
// A `Sluice` implementation prints its body on the following lines.
std::string pp_binding(const syntax::Binding& b);

// `sluice(p1, p2) {` then the body's groups (local bindings, channels,
// session wires, wiring, spawns), each item indented by two spaces, then `}`.
std::string pp_sluice_body(const std::vector<std::string>& ports, const syntax::Sluice_body& body);

// `use name` or `use "path"`.
std::string pp_use_decl(const syntax::Use_decl& u);

// The type, protocol and binding groups separated by blank lines, ending with
// a line feed.
std::string pp_program(const syntax::Program& p);

// The keyword of a primitive type: "string", "int", "number", "bool", "json".
std::string pp_prim(syntax::Prim p);

// A float in the "%.12g" form, followed by "." when that text is only digits
// (with an optional minus sign): 0.5 -> "0.5", 2.0 -> "2.", 1e21 -> "1e+21";
// infinities print "inf" and "-inf", any NaN "nan".
std::string float_form(double x);

// s with `"`, `\`, line feed, tab, carriage return and backspace escaped by a
// backslash, and every other byte outside 32..126 as a backslash and three
// decimal digits. No surrounding quotes.
std::string escape_string(std::string_view s);

}  // namespace language::printer
