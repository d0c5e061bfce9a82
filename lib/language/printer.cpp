/*
 * Turns syntax-tree values back into source-like text by recursive descent. Each pp_ function
 * visits one node kind with std::visit over an overloaded set of lambdas and calls the printers of
 * its children, so an expression, type or binding prints by composing smaller strings. The helpers
 * in the unnamed namespace carry the shared layout rules: join puts separators only between items,
 * atom parenthesises operator operands, and add_group drops empty groups before they are joined
 * with blank lines. Named types expand through a caller-supplied definition list, with a stack of
 * names under expansion that stops recursion.
 */
#include "lib/language/printer.h"

#include <cmath>
#include <cstdio>

#include "lib/language/overloaded.h"

namespace language::printer {

using namespace syntax;

namespace {

// Joins the printed form of each item with sep.
template <class Items, class Print>
std::string join(const Items& items, std::string_view sep, Print print) {
  std::string out;
  // The flag puts sep only between items, so {"a", "b"} with ", " gives "a, b", one item gives no
  // separator, and an empty range gives an empty string. The record, config-dict and sluice-body
  // printers rely on that empty result, which is why an empty record prints as "{  }".
  bool first = true;
  for (const auto& item : items) {
    if (!first) {
      out += sep;
    }
    first = false;
    out += print(item);
  }
  return out;
}


// Names whose definitions are being expanded, innermost last; a name met
// again inside its own expansion prints as written.
std::string pp_type(const Type_expr_ptr& t, const Type_defs& defs,
                    std::vector<std::string>& expanding) {
  // sub passes the same defs and the same expanding stack to every nested call, so a name pushed
  // by an outer Named is still seen while printing deep inside its definition.
  auto sub = [&](const Type_expr_ptr& x) { return pp_type(x, defs, expanding); };
  return std::visit(
      overloaded{
          [](const type::Unit&) -> std::string { return "unit"; },
          [](const type::Prim& x) { return pp_prim(x.prim); },
          [&](const type::Record& x) {
            return "{ " +
                   join(x.fields, ", ",
                        [&](const Field& f) {
                          return f.name + (f.optional ? "?" : "") + ": " + sub(f.type);
                        }) +
                   " }";
          },
          [&](const type::List& x) { return "[" + sub(x.element) + "]"; },
          [&](const type::Stream& x) {
            // Only a sum needs parentheses after "!": a product or list already brings its own
            // brackets and a name is one token, so the output is "!(A | B)" but "!A" and "!(A,
            // B)".
            if (std::holds_alternative<type::Sum>(x.inner->v)) {
              return "!(" + sub(x.inner) + ")";
            }
            return "!" + sub(x.inner);
          },
          [&](const type::Named& x) -> std::string {
            // A name already on the stack is being expanded further out, so it prints as the name.
            // For Tree = { kids: [Tree] }, expanding Tree pushes it, the inner Tree is found here,
            // and the result is "{ kids: [Tree] }".
            for (const auto& name : expanding) {
              if (name == x.name) {
                return x.name;
              }
            }
            // The first pair with a matching name wins. The name stays pushed only while its
            // definition prints, and the pop restores the stack for siblings, so (Tree, Tree)
            // expands each occurrence once rather than leaving the second as a name.
            for (const auto& [name, def] : defs) {
              if (name == x.name) {
                expanding.push_back(name);
                auto out = sub(def);
                expanding.pop_back();
                return out;
              }
            }
            // A name with no definition prints as written.
            return x.name;
          },
          [&](const type::Sum& x) { return join(x.variants, " | ", sub); },
          [&](const type::Product& x) { return "(" + join(x.factors, ", ", sub) + ")"; },
      },
      t->v);
}

// Prints without definitions, so named types stay names; pp_binding uses it for a binding's input
// and output types.
std::string pp_type_plain(const Type_expr_ptr& t) { return pp_type_expr(t); }

// Branches print in stored order as "label: session"; select and offer share this and differ only
// in their prefix.
std::string pp_branches(const std::vector<std::pair<std::string, Session_type_ptr>>& branches) {
  return join(branches, ", ",
              [](const auto& b) { return b.first + ": " + pp_session_type(b.second); });
}

// With no pairs the result is "{  }", with both inner spaces kept.
std::string pp_config_pairs(const Config_pairs& pairs) {
  return "{ " +
         join(pairs, ", ",
              [](const auto& p) { return p.first + ": " + pp_config_value(p.second); }) +
         " }";
}

// Whether x converts to a 64-bit integer and back unchanged. The range test
// comes first because converting an out-of-range double is undefined.
bool is_integral(double x) {
  // 2^63 itself is excluded because the largest int64 is 2^63 - 1, while -2^63 is exactly
  // representable; NaN and infinities fail isfinite first. For 2.0 the round trip gives 2.0 again
  // and passes, for 2.5 it gives 2.0 and fails.
  constexpr double two_63 = 9223372036854775808.0;
  return std::isfinite(x) && x >= -two_63 && x < two_63 &&
         static_cast<double>(static_cast<std::int64_t>(x)) == x;
}

// Expression strings, config strings, log labels and use paths all go through here, so they share
// one escaping rule with the quotes added outside the escaped text.
std::string quoted(std::string_view s) { return "\"" + escape_string(s) + "\""; }

bool is_operator(const Expr_ptr& e) {
  // Only unary and binary operators count; literals, paths, lists and distinct(...) or cons(...)
  // are self-delimiting and print without parentheses.
  return std::holds_alternative<expr::Unary>(e->v) || std::holds_alternative<expr::Binary>(e->v);
}

// Operands and selector bases: operators in parentheses, the rest plainly.
std::string atom(const Expr_ptr& e) { return is_operator(e) ? "(" + pp_expr(e) + ")" : pp_expr(e); }

// A path with no parts is the whole input, which pp_expr prints as ".".
bool is_whole_input(const Expr_ptr& e) {
  const auto* path = std::get_if<expr::Path>(&e->v);
  return path != nullptr && path->parts.empty();
}

// The field of a map written in the `.field` shorthand, when it has one.
std::optional<std::string> map_shorthand_field(const Expr_ptr& e) {
  // A one-part path such as f qualifies, but f.g and the empty path do not, so those maps keep the
  // map(...) form.
  if (const auto* path = std::get_if<expr::Path>(&e->v);
      path != nullptr && path->parts.size() == 1) {
    return path->parts[0];
  }
  // A field selection on the whole input also qualifies; an index selection such as .[0] has no
  // field name and does not.
  if (const auto* select = std::get_if<expr::Select>(&e->v);
      select != nullptr && is_whole_input(select->base)) {
    if (const auto* field = std::get_if<expr::Field_selector>(&select->selector)) {
      return field->name;
    }
  }
  return std::nullopt;
}

// Lets pp_wiring_stmt decide whether to put a separator before a node before printing it.
bool is_map_shorthand(const Wire_node_ptr& n) {
  const auto* map = std::get_if<wire::Map>(&n->v);
  return map != nullptr && map_shorthand_field(map->expr).has_value();
}

// A value outside the listed enumerators falls through the switch to "?"; the names match those
// string_of_builtin_op gives the same operations.
std::string structural_name(Structural s) {
  switch (s) {
    case Structural::id:
      return "id";
    case Structural::copy:
      return "copy";
    case Structural::merge:
      return "merge";
    case Structural::discard:
      return "discard";
    case Structural::empty:
      return "empty";
    case Structural::barrier:
      return "barrier";
    case Structural::format_json:
      return "_format_json";
    case Structural::parse_json:
      return "_parse_json";
    case Structural::merge_any:
      return "merge_any";
    case Structural::merge_all:
      return "merge_all";
  }
  return "?";
}

// Indices print in decimal joined by ", " without brackets; callers add the brackets.
std::string join_indices(const std::vector<std::int64_t>& indices) {
  return join(indices, ", ", [](std::int64_t i) { return std::to_string(i); });
}

// Indents the first line of text by two spaces.
std::string indent(std::string text) { return "  " + std::move(text); }

// Adds a group of printed items to groups unless it is empty.
template <class Items, class Print>
void add_group(std::vector<std::string>& groups, const Items& items, std::string_view sep,
               Print print) {
  // Skipping empty groups keeps pp_program and pp_sluice_body from emitting extra blank lines when
  // a section has no items.
  if (!items.empty()) {
    groups.push_back(join(items, sep, print));
  }
}

}  // namespace

// A value outside the five enumerators returns "?" rather than failing.
std::string pp_prim(Prim p) {
  switch (p) {
    case Prim::string:
      return "string";
    case Prim::int_:
      return "int";
    case Prim::number:
      return "number";
    case Prim::bool_:
      return "bool";
    case Prim::json:
      return "json";
  }
  return "?";
}

std::string pp_type_expr(const Type_expr_ptr& t, const Type_defs& defs) {
  // A fresh stack for each top-level call, so no expansion state carries over between calls.
  std::vector<std::string> expanding;
  return pp_type(t, defs, expanding);
}

std::string pp_field(const Field& f) {
  // The field's type prints with no definitions, so a named type here stays a name.
  return f.name + (f.optional ? "?" : "") + ": " + pp_type_expr(f.type);
}

std::string pp_session_type(const Session_type_ptr& s) {
  // Send and recv recurse on next, so a chain prints left to right and ends with end or loop;
  // message types print without definitions.
  return std::visit(
      overloaded{
          [](const session::End&) -> std::string { return "end"; },
          [](const session::Loop&) -> std::string { return "loop"; },
          [](const session::Send& x) {
            return "send " + pp_type_expr(x.message) + " . " + pp_session_type(x.next);
          },
          [](const session::Recv& x) {
            return "recv " + pp_type_expr(x.message) + " . " + pp_session_type(x.next);
          },
          [](const session::Select& x) { return "{ " + pp_branches(x.branches) + " }"; },
          [](const session::Offer& x) { return "offer { " + pp_branches(x.branches) + " }"; },
      },
      s->v);
}

std::string pp_protocol_decl(const Protocol_decl& p) {
  return "protocol " + p.name + " = " + pp_session_type(p.session);
}

std::string pp_config_value(const Config_value_ptr& v) {
  return std::visit(
      overloaded{
          [](const config::String& x) { return quoted(x.text); },
          [](const config::Number& x) {
            // Integral values inside the int64 range print without a decimal point, as 2.0 -> "2"
            // and -7.0 -> "-7"; other values use float_form, so 2.5 -> "2.5" and 1e21 -> "1e+21".
            // is_integral runs before the cast because the cast is only defined in range.
            return is_integral(x.value) ? std::to_string(static_cast<std::int64_t>(x.value))
                                        : float_form(x.value);
          },
          [](const config::Bool& x) -> std::string { return x.value ? "true" : "false"; },
          [](const config::List& x) { return "[" + join(x.items, ", ", pp_config_value) + "]"; },
          [](const config::Dict& x) { return pp_config_pairs(x.pairs); },
          [](const config::Ident& x) { return x.name; },
      },
      v->v);
}

std::string pp_binop(Binop op) {
  switch (op) {
    case Binop::add:
      return "+";
    case Binop::sub:
      return "-";
    case Binop::mul:
      return "*";
    case Binop::eq:
      return "=";
    case Binop::neq:
      return "!=";
    case Binop::lt:
      return "<";
    case Binop::gt:
      return ">";
    case Binop::le:
      return "<=";
    case Binop::ge:
      return ">=";
    case Binop::and_:
      return "&&";
    case Binop::or_:
      return "||";
    case Binop::in:
      return "in";
    case Binop::subset:
      return "subset";
  }
  return "?";
}

std::string pp_expr(const Expr_ptr& e) {
  return std::visit(
      overloaded{
          [](const expr::Null&) -> std::string { return "null"; },
          [](const expr::Int& x) { return std::to_string(x.value); },
          [](const expr::Number& x) { return float_form(x.value); },
          [](const expr::String& x) { return quoted(x.text); },
          [](const expr::Bool& x) -> std::string { return x.value ? "true" : "false"; },
          [](const expr::Path& x) -> std::string {
            // The whole input prints as "."; any other path prints its parts joined by dots, e.g.
            // {"a", "b"} -> "a.b".
            if (x.parts.empty()) {
              return ".";
            }
            return join(x.parts, ".", [](const std::string& p) { return p; });
          },
          [](const expr::Select& x) {
            return std::visit(overloaded{
                                  [&](const expr::Field_selector& f) {
                                    // A field of the whole input prints as the bare field name, so
                                    // the "." base is not repeated; any other base goes through
                                    // atom, giving "(a + b).f" for an operator base.
                                    return is_whole_input(x.base) ? f.name
                                                                  : atom(x.base) + "." + f.name;
                                  },
                                  [&](const expr::Index_selector& i) {
                                    // An index always keeps its base, so indexing the whole input
                                    // prints ".[0]".
                                    return atom(x.base) + "[" + std::to_string(i.index) + "]";
                                  },
                              },
                              x.selector);
          },
          [](const expr::List& x) { return "[" + join(x.items, ", ", pp_expr) + "]"; },
          [](const expr::Distinct& x) { return "distinct(" + pp_expr(x.operand) + ")"; },
          [](const expr::Cons& x) {
            return "cons(" + pp_expr(x.head) + ", " + pp_expr(x.tail) + ")";
          },
          [](const expr::Unary& x) {
            // Any operator other than not_ prints as the minus prefix. atom parenthesises an
            // operator operand, so a negated sum prints "-(a + b)" and a double negation "-(-a)"
            // rather than "--a".
            return (x.op == Unop::not_ ? "not " : "-") + atom(x.operand);
          },
          [](const expr::Binary& x) {
            // Operator operands are parenthesised whatever their precedence or associativity: (a +
            // b) * c and a - (b - c) both keep their parentheses, and so would a + b nested inside
            // another addition.
            return atom(x.left) + " " + pp_binop(x.op) + " " + atom(x.right);
          },
          [](const expr::Object& x) {
            return "{ " +
                   join(x.members, ", ",
                        [](const auto& m) { return m.first + ": " + pp_expr(m.second); }) +
                   " }";
          },
      },
      e->v);
}

std::string pp_port_spec(const Port_spec& p) {
  return std::visit(
      overloaded{
          [](const Port& x) { return x.name; },
          [](const Typed_port& x) { return x.name + "(" + pp_type_expr(x.type) + ")"; },
      },
      p);
}

std::string pp_wire_node(const Wire_node_ptr& n) {
  return std::visit(
      overloaded{
          [](const wire::Process& x) {
            // A process with a port prints as name@port, with a typed port showing its type in
            // parentheses.
            return x.port ? x.name + "@" + pp_port_spec(*x.port) : x.name;
          },
          [](const wire::Filter& x) { return "filter(" + pp_expr(x.expr) + ")"; },
          [](const wire::Map& x) {
            // A map whose expression reduces to one field prints as ".field" without the map(...)
            // wrapper, for both the one-part path and the whole-input field selection.
            if (auto field = map_shorthand_field(x.expr)) {
              return "." + *field;
            }
            return "map(" + pp_expr(x.expr) + ")";
          },
          [](const wire::Parallel& x) { return "(" + join(x.chains, " * ", pp_wiring_stmt) + ")"; },
      },
      n->v);
}

std::string pp_wiring_stmt(const Wiring_stmt& w) {
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // No separator goes before a shorthand map, so it attaches to the previous node: process a
    // then map .f prints "a.f". The first node never gets a separator, so a shorthand map in first
    // position prints as ".f".
    if (i > 0 && !is_map_shorthand(w[i])) {
      out += " ; ";
    }
    out += pp_wire_node(w[i]);
  }
  return out;
}

std::string pp_spawn_arg(const Spawn_arg& a) {
  return std::visit(overloaded{
                        [](const Positional& x) { return x.channel; },
                        [](const Keyword& x) { return x.port + "=" + x.channel; },
                    },
                    a);
}

std::string string_of_builtin_op(Builtin_op op) {
  switch (op) {
    case Builtin_op::read:
      return "read";
    case Builtin_op::write:
      return "write";
    case Builtin_op::edit:
      return "edit";
    case Builtin_op::grep:
      return "grep";
    case Builtin_op::list:
      return "list";
    case Builtin_op::delete_:
      return "delete";
    case Builtin_op::shell:
      return "shell";
    case Builtin_op::check:
      return "check";
    case Builtin_op::call:
      return "call";
    case Builtin_op::id:
      return "id";
    case Builtin_op::copy:
      return "copy";
    case Builtin_op::merge:
      return "merge";
    case Builtin_op::discard:
      return "discard";
    case Builtin_op::empty:
      return "empty";
    case Builtin_op::barrier:
      return "barrier";
    case Builtin_op::format_json:
      return "_format_json";
    case Builtin_op::parse_json:
      return "_parse_json";
    case Builtin_op::merge_any:
      return "merge_any";
    case Builtin_op::merge_all:
      return "merge_all";
  }
  return "?";
}

std::string pp_impl(const Impl& impl) {
  return std::visit(
      overloaded{
          [](const Structural& x) { return structural_name(x); },
          [](const impl::Agent& x) { return "agent " + pp_config_pairs(x.config); },
          [](const impl::Exec& x) { return "exec " + pp_config_pairs(x.config); },
          [](const impl::Sluice&) -> std::string {
            // A sluice carries a multi-line body that only pp_binding lays out, so this throws
            // Print_error instead of returning partial text.
            throw Print_error("pp_impl: Sluice serialization not supported");
          },
          [](const impl::Map& x) { return "map(" + pp_expr(x.expr) + ")"; },
          [](const impl::Filter& x) { return "filter(" + pp_expr(x.expr) + ")"; },
          [](const impl::Project& x) { return "project(" + std::to_string(x.index) + ")"; },
          [](const impl::Narrow& x) { return "narrow(" + pp_type_expr(x.target) + ")"; },
          [](const impl::Tool& x) { return "tool " + pp_config_pairs(x.config); },
          [](const impl::Lower& x) { return "tool " + x.process; },
          [](const impl::Builtin& x) { return "builtin(" + string_of_builtin_op(x.op) + ")"; },
          [](const impl::Tagger& x) -> std::string {
            // With no indices the brackets are left out: "tagger" or "tagger(ok)". With indices
            // the bracketed list comes first and the label follows a comma, e.g. {0, 2} without
            // label -> "tagger([0, 2])", {1} with ok -> "tagger([1], ok)".
            if (x.indices.empty()) {
              return x.label ? "tagger(" + *x.label + ")" : "tagger";
            }
            auto indices = "[" + join_indices(x.indices) + "]";
            return "tagger(" + indices + (x.label ? ", " + *x.label : "") + ")";
          },
          [](const impl::Choice_tagger& x) {
            // Entries are separated by "; " and each prints as label:[indices] with no space after
            // the colon; an entry with no indices prints as "c:[]".
            return "choice_tagger(" +
                   join(x.entries, "; ",
                        [](const auto& e) {
                          return e.first + ":[" + join_indices(e.second) + "]";
                        }) +
                   ")";
          },
          [](const impl::Log& x) { return "log(" + quoted(x.label) + ")"; },
      },
      impl);
}

std::string pp_session_wire(const Session_wire& w) {
  return "(" + w.channel1 + ", " + w.channel2 + ") <-> " + w.protocol + " as " + w.bound;
}

std::string pp_channel_decl(const Channel_decl& c) {
  // The element type is wrapped in a stream before printing, so it reads "!T", and a sum element
  // gets the stream's parentheses: "!(A | B)".
  return "let " + c.name + " : " + pp_type_expr(make_stream(c.type)) + " = " +
         (c.seeded ? "seeded channel" : "channel");
}

std::string pp_spawn_stmt(const Spawn_stmt& s) {
  return "spawn " + s.process + "(" + join(s.args, ", ", pp_spawn_arg) + ")";
}

std::string pp_type_decl(const Type_decl& d) {
  return "type " + d.name + " = " + pp_type_expr(d.type);
}

std::string pp_annotation(const Annotation& a) {
  return "@" + a.first + " " + pp_config_value(a.second);
}

std::string pp_binding(const Binding& b) {
  std::string out;
  // Each annotation is printed on its own line ahead of the let.
  for (const auto& a : b.annotations) {
    out += pp_annotation(a) + "\n";
  }
  out += "let " + b.name;
  // The type part appears when either type is present; a missing one prints as "_", and with
  // neither the binding prints as let name = impl.
  if (b.input || b.output) {
    out += " : " + (b.input ? pp_type_plain(*b.input) : "_") + " -> " +
           (b.output ? pp_type_plain(*b.output) : "_");
  }
  // The sluice case is tested before pp_impl is reached because pp_impl throws on a sluice; its
  // body starts on the line after " =".
  if (const auto* sluice = std::get_if<impl::Sluice>(&b.impl)) {
    out += " =\n" + pp_sluice_body(sluice->ports, *sluice->body);
  } else {
    out += " = " + pp_impl(b.impl);
  }
  return out;
}

std::string pp_sluice_body(const std::vector<std::string>& ports, const Sluice_body& body) {
  // Groups come out in a fixed order: bindings, channels, session wires, wiring, spawns. indent
  // prefixes only the first line of each item, so a binding printed with annotations keeps its let
  // line unindented.
  std::vector<std::string> groups;
  add_group(groups, body.bindings, "\n", [](const Binding& b) { return indent(pp_binding(b)); });
  add_group(groups, body.channels, "\n",
            [](const Channel_decl& c) { return indent(pp_channel_decl(c)); });
  add_group(groups, body.session_wires, "\n",
            [](const Session_wire& w) { return indent(pp_session_wire(w)); });
  add_group(groups, body.wiring, "\n",
            [](const Wiring_stmt& w) { return indent(pp_wiring_stmt(w)); });
  add_group(groups, body.spawns, "\n",
            [](const Spawn_stmt& s) { return indent(pp_spawn_stmt(s)); });
  // Items within a group are separated by one line feed and groups by a blank line. With no groups
  // the join is empty, so an empty body prints the opening line, an empty line, then the closing
  // brace.
  return "sluice(" + join(ports, ", ", [](const std::string& p) { return p; }) + ") {\n" +
         join(groups, "\n\n", [](const std::string& g) { return g; }) + "\n}";
}

std::string pp_use_decl(const Use_decl& u) {
  return std::visit(overloaded{
                        [](const Use_module& x) { return "use " + x.name; },
                        [](const Use_file& x) { return "use " + quoted(x.path); },
                    },
                    u);
}

std::string pp_program(const Program& p) {
  std::vector<std::string> groups;
  // Only types, protocols and bindings are printed, in that order; an empty program prints as just
  // the final line feed.
  add_group(groups, p.types, "\n", pp_type_decl);
  add_group(groups, p.protocols, "\n", pp_protocol_decl);
  add_group(groups, p.bindings, "\n", pp_binding);
  return join(groups, "\n\n", [](const std::string& g) { return g; }) + "\n";
}

std::string float_form(double x) {
  if (std::isnan(x)) {
    // glibc prints a NaN with its sign bit set as "-nan".
    return "nan";
  }
  char buf[64];
  // %.12g keeps at most twelve significant digits and switches to exponent form once the exponent
  // is below -4 or at least 12, so 123456789012.0 stays positional but 1234567890123.0 becomes
  // "1.23456789012e+12". 64 bytes holds any such output.
  std::snprintf(buf, sizeof buf, "%.12g", x);
  std::string out = buf;
  bool digits_only = true;
  // A minus sign is allowed only at index 0; any '.', 'e', '+' or letter, as in "inf", marks the
  // text as not digits-only.
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (!((c >= '0' && c <= '9') || (i == 0 && c == '-'))) {
      digits_only = false;
    }
  }
  // Appending "." marks an integral value as a float, so 2.0 prints "2." and -3.0 "-3."; exponent
  // and "inf" forms are left alone.
  if (digits_only) {
    out += ".";
  }
  return out;
}

std::string escape_string(std::string_view s) {
  std::string out;
  // Escaping only ever grows the text, so the input length is a lower bound for the output.
  out.reserve(s.size());
  for (char ch : s) {
    // Casting to unsigned char makes bytes from 128 up compare as 128..255 and print as three
    // positive digits, e.g. 0xC3 -> "\195".
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        // Printable ASCII from space to tilde passes through; every other byte, including 127 and
        // NUL, becomes a backslash and three zero-padded decimal digits, e.g. byte 1 -> "\001".
        if (c >= 32 && c <= 126) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
          out += buf;
        }
    }
  }
  return out;
}

}  // namespace language::printer
