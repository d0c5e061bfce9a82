// Compact one-line rendering of syntax trees for the parser tests, so a
// test can state the tree it expects as text. Test-only; header-only so it
// stays out of the library.
#pragma once

#include <cstdio>
#include <string>

#include "lib/language/overloaded.h"
#include "lib/language/syntax.h"

namespace language::parser::test {

// These declarations let each overload's lambdas call dump on node kinds whose overloads appear
// further down, because the node kinds nest inside one another. For example, a typed port dumps a
// type, an impl dumps expressions, and a sluice body dumps bindings and wiring.
inline std::string dump(const syntax::Type_expr_ptr& t);
inline std::string dump(const syntax::Session_type_ptr& s);
inline std::string dump(const syntax::Config_value_ptr& c);
inline std::string dump(const syntax::Expr_ptr& e);
inline std::string dump(const syntax::Wiring_stmt& chain);
inline std::string dump(const syntax::Impl& impl);
inline std::string dump(const syntax::Binding& b);

// The separator goes before every part except the first, so an empty vector gives "" and a single
// part comes back unchanged. For example, {"a", "b", "c"} joined with ", " gives "a, b, c".
inline std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i ? sep : "") + parts[i];
  }
  return out;
}

inline std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Each type variant becomes a short textual form. Records print as "{name: type}", with optional
// fields written "name?: type". Lists print as "[elem]", streams as "!" followed by the inner
// type, and named types as the bare name. For example, a record with a required int field a and an
// optional string field b prints "{a: int, b?: string}".
inline std::string dump(const syntax::Type_expr_ptr& t) {
  using namespace syntax::type;
  return std::visit(
      overloaded{
          [](const Unit&) -> std::string { return "unit"; },
          [](const Prim& p) -> std::string {
            switch (p.prim) {
              case syntax::Prim::string: return "string";
              case syntax::Prim::int_: return "int";
              case syntax::Prim::number: return "number";
              case syntax::Prim::bool_: return "bool";
              case syntax::Prim::json: return "json";
            }
            // The switch has no default case, so this return is needed for a prim value outside
            // the listed enumerators.
            return "?";
          },
          [](const Record& r) {
            std::vector<std::string> fields;
            for (const auto& f : r.fields) {
              fields.push_back(f.name + (f.optional ? "?: " : ": ") + dump(f.type));
            }
            return "{" + join(fields, ", ") + "}";
          },
          [](const List& l) { return "[" + dump(l.element) + "]"; },
          [](const Stream& s) { return "!" + dump(s.inner); },
          [](const Named& n) { return n.name; },
          [](const Sum& s) {
            std::vector<std::string> v;
            for (const auto& x : s.variants) {
              v.push_back(dump(x));
            }
            return "sum(" + join(v, ", ") + ")";
          },
          [](const Product& p) {
            std::vector<std::string> v;
            for (const auto& x : p.factors) {
              v.push_back(dump(x));
            }
            return "prod(" + join(v, ", ") + ")";
          },
      },
      t->v);
}

// Select and Offer both use this helper. Select prints only the braces while Offer adds the "offer
// " prefix, so the two branch kinds stay distinct in expected text.
inline std::string dump_branches(
    const std::vector<std::pair<std::string, syntax::Session_type_ptr>>& branches) {
  std::vector<std::string> v;
  for (const auto& [label, s] : branches) {
    v.push_back(label + ": " + dump(s));
  }
  return "{" + join(v, ", ") + "}";
}

// Send and Recv print their message type and then recurse into the continuation, giving a
// right-nested chain. For example, sending an int, receiving a string and then ending prints "send
// int . recv string . end".
inline std::string dump(const syntax::Session_type_ptr& s) {
  using namespace syntax::session;
  return std::visit(overloaded{
                        [](const End&) -> std::string { return "end"; },
                        [](const Loop&) -> std::string { return "loop"; },
                        [](const Send& x) { return "send " + dump(x.message) + " . " + dump(x.next); },
                        [](const Recv& x) { return "recv " + dump(x.message) + " . " + dump(x.next); },
                        [](const Select& x) { return dump_branches(x.branches); },
                        [](const Offer& x) { return "offer " + dump_branches(x.branches); },
                    },
                    s->v);
}

// Pairs print in their stored order as "{k: v, ...}". Config dicts use this, and so do the agent,
// exec and tool impls.
inline std::string dump_pairs(const syntax::Config_pairs& pairs) {
  std::vector<std::string> v;
  for (const auto& [k, c] : pairs) {
    v.push_back(k + ": " + dump(c));
  }
  return "{" + join(v, ", ") + "}";
}

// Strings are wrapped in double quotes with no escaping. Identifiers print as ident(name), so a
// bare identifier never looks like a quoted string.
inline std::string dump(const syntax::Config_value_ptr& c) {
  using namespace syntax::config;
  return std::visit(overloaded{
                        [](const String& x) { return "\"" + x.text + "\""; },
                        [](const Number& x) { return number(x.value); },
                        [](const Bool& x) -> std::string { return x.value ? "true" : "false"; },
                        [](const List& x) {
                          std::vector<std::string> v;
                          for (const auto& i : x.items) {
                            v.push_back(dump(i));
                          }
                          return "[" + join(v, ", ") + "]";
                        },
                        [](const Dict& x) { return dump_pairs(x.pairs); },
                        [](const Ident& x) { return "ident(" + x.name + ")"; },
                    },
                    c->v);
}

inline std::string dump(const syntax::Expr_ptr& e) {
  using namespace syntax::expr;
  // The Binop's integer value is used as an index into this array. Its entries must therefore
  // follow the enumerator order of syntax::Binop, and a new operator needs its spelling added at
  // the same position.
  static const char* const ops[] = {"+", "-", "*", "=", "!=", "<", ">", "<=", ">=", "&&", "||",
                                    "in", "subset"};
  return std::visit(
      overloaded{
          [](const Null&) -> std::string { return "null"; },
          [](const Int& x) { return "int(" + std::to_string(x.value) + ")"; },
          [](const Number& x) { return "num(" + number(x.value) + ")"; },
          [](const String& x) { return "str(" + x.text + ")"; },
          [](const Bool& x) -> std::string { return x.value ? "true" : "false"; },
          [](const Path& x) { return "path(" + join(x.parts, ".") + ")"; },
          [](const Select& x) {
            // The base is printed first, then the selector: ".name" for a field or "[n]" for an
            // index. For example, indexing path a.b at 0 prints "sel(path(a.b), [0])".
            return "sel(" + dump(x.base) + ", " +
                   std::visit(overloaded{
                                  [](const Field_selector& f) { return "." + f.name; },
                                  [](const Index_selector& i) {
                                    return "[" + std::to_string(i.index) + "]";
                                  },
                              },
                              x.selector) +
                   ")";
          },
          [](const List& x) {
            std::vector<std::string> v;
            for (const auto& i : x.items) {
              v.push_back(dump(i));
            }
            return "list(" + join(v, ", ") + ")";
          },
          [](const Distinct& x) { return "distinct(" + dump(x.operand) + ")"; },
          [](const Cons& x) { return "cons(" + dump(x.head) + ", " + dump(x.tail) + ")"; },
          [](const Unary& x) {
            // Any operator other than neg prints as not(...), so only these two unary forms show
            // up.
            return std::string(x.op == syntax::Unop::neg ? "neg(" : "not(") + dump(x.operand) +
                   ")";
          },
          [](const Binary& x) {
            // Every binary node is fully parenthesized, so the tree shape the parser chose is
            // visible in the output. For example, 1 + 2 * 3 with the usual precedence prints
            // "(int(1) + (int(2) * int(3)))".
            return std::string("(") + dump(x.left) + " " + ops[static_cast<int>(x.op)] + " " +
                   dump(x.right) + ")";
          },
          [](const Object& x) {
            std::vector<std::string> v;
            for (const auto& [k, m] : x.members) {
              v.push_back(k + ": " + dump(m));
            }
            return "obj(" + join(v, ", ") + ")";
          },
      },
      e->v);
}

// Nodes in a chain are joined by " ; ". A parallel group recurses into each of its sub-chains and
// joins them with " * " inside parentheses, so nested parallelism nests its parentheses too.
inline std::string dump(const syntax::Wiring_stmt& chain) {
  std::vector<std::string> v;
  for (const auto& node : chain) {
    v.push_back(std::visit(
        overloaded{
            [](const syntax::wire::Process& p) {
              std::string s = p.name;
              // The port is optional. It prints as "@port" when untyped and as "@port(type)" when
              // a port type is attached, for example "worker@in(int)".
              if (p.port) {
                s += std::visit(overloaded{
                                    [](const syntax::Port& x) { return "@" + x.name; },
                                    [](const syntax::Typed_port& x) {
                                      return "@" + x.name + "(" + dump(x.type) + ")";
                                    },
                                },
                                *p.port);
              }
              return s;
            },
            [](const syntax::wire::Filter& f) { return "filter(" + dump(f.expr) + ")"; },
            [](const syntax::wire::Map& m) { return "map(" + dump(m.expr) + ")"; },
            [](const syntax::wire::Parallel& p) {
              std::vector<std::string> chains;
              for (const auto& c : p.chains) {
                chains.push_back(dump(c));
              }
              return "(" + join(chains, " * ") + ")";
            },
        },
        node->v));
  }
  return join(v, " ; ");
}

// Annotations come first, each followed by a space, then "let name". The signature is printed only
// when input is present, and in that case output is also dereferenced, so any binding with an
// input must also carry an output.
inline std::string dump(const syntax::Binding& b) {
  std::string s;
  for (const auto& [name, value] : b.annotations) {
    s += "@" + name + " " + dump(value) + " ";
  }
  s += "let " + b.name;
  if (b.input) {
    s += " : " + dump(*b.input) + " -> " + dump(*b.output);
  }
  return s + " = " + dump(b.impl);
}

inline std::string dump(const syntax::Impl& impl) {
  using namespace syntax::impl;
  // This array is indexed by the integer value of syntax::Structural, so its order must match that
  // enum's declaration.
  static const char* const structural[] = {"id",      "copy",         "merge",       "discard",
                                           "empty",   "barrier",      "_format_json",
                                           "_parse_json", "merge_any", "merge_all"};
  // This array is indexed by the Builtin op value. The tool-like names come first, followed by the
  // same names as the structural list, so the order must match the Builtin enum rather than
  // Structural.
  static const char* const builtins[] = {
      "read", "write", "edit", "grep", "list", "delete", "shell", "check", "call", "id",
      "copy", "merge", "discard", "empty", "barrier", "_format_json", "_parse_json",
      "merge_any", "merge_all"};
  // Tagger and Choice_tagger share this helper, which is why those two lambdas capture by
  // reference. It renders index vectors as "[0, 2]".
  auto indices = [](const std::vector<std::int64_t>& is) {
    std::vector<std::string> v;
    for (auto i : is) {
      v.push_back(std::to_string(i));
    }
    return "[" + join(v, ", ") + "]";
  };
  return std::visit(
      overloaded{
          [](const syntax::Structural& s) -> std::string {
            return structural[static_cast<int>(s)];
          },
          [](const Agent& x) { return "agent " + dump_pairs(x.config); },
          [](const Exec& x) { return "exec " + dump_pairs(x.config); },
          [](const Sluice& x) {
            // Sluice items are grouped by kind in a fixed order: bindings, channels, spawns,
            // wiring, session wires, then the seeded list, all joined by "; ". An expected string
            // must follow this grouping whatever order the items had in the source.
            std::vector<std::string> items;
            for (const auto& b : x.body->bindings) {
              items.push_back(dump(b));
            }
            for (const auto& c : x.body->channels) {
              items.push_back(std::string(c.seeded ? "seeded " : "") + "channel " + c.name +
                              " : " + dump(c.type));
            }
            for (const auto& s : x.body->spawns) {
              std::vector<std::string> args;
              // A positional argument prints only its channel name, and a keyword argument prints
              // as "port=channel".
              for (const auto& a : s.args) {
                args.push_back(std::visit(
                    overloaded{
                        [](const syntax::Positional& p) { return p.channel; },
                        [](const syntax::Keyword& k) { return k.port + "=" + k.channel; },
                    },
                    a));
              }
              items.push_back("spawn " + s.process + "(" + join(args, ", ") + ")");
            }
            for (const auto& w : x.body->wiring) {
              items.push_back("wire " + dump(w));
            }
            for (const auto& w : x.body->session_wires) {
              items.push_back("(" + w.channel1 + ", " + w.channel2 + ") <-> " + w.protocol +
                              " as " + w.bound);
            }
            // The seeded entry is added only when the list is non-empty, so sluices without seeded
            // channels get no stray "seeded " item.
            if (!x.body->seeded.empty()) {
              items.push_back("seeded " + join(x.body->seeded, ", "));
            }
            return "sluice(" + join(x.ports, ", ") + ") {" + join(items, "; ") + "}";
          },
          [](const Map& x) { return "map(" + dump(x.expr) + ")"; },
          [](const Filter& x) { return "filter(" + dump(x.expr) + ")"; },
          [](const Project& x) { return "project(" + std::to_string(x.index) + ")"; },
          [](const Narrow& x) { return "narrow(" + dump(x.target) + ")"; },
          [](const Tool& x) { return "tool " + dump_pairs(x.config); },
          [](const Lower& x) { return "lower(" + x.process + ")"; },
          [](const Builtin& x) {
            return std::string("builtin(") + builtins[static_cast<int>(x.op)] + ")";
          },
          [&](const Tagger& x) {
            // The label follows a comma only when it is present, so the output is either
            // "tagger([0, 2], ok)" or "tagger([0, 2])".
            return "tagger(" + indices(x.indices) + (x.label ? ", " + *x.label : "") + ")";
          },
          [&](const Choice_tagger& x) {
            std::vector<std::string> v;
            for (const auto& [label, is] : x.entries) {
              // Each entry prints as "label:[indices]", and entries are separated by "; " so that
              // the commas inside index lists stay unambiguous.
              v.push_back(label + ":" + indices(is));
            }
            return "choice_tagger(" + join(v, "; ") + ")";
          },
          [](const Log& x) { return "log(" + x.label + ")"; },
      },
      impl);
}

// All type aliases come first, then protocols, then bindings, one per line. The output is grouped
// by kind rather than following the source order.
inline std::string dump(const syntax::Program& p) {
  std::vector<std::string> v;
  for (const auto& t : p.types) {
    v.push_back("type " + t.name + " = " + dump(t.type));
  }
  for (const auto& pr : p.protocols) {
    v.push_back("protocol " + pr.name + " = " + dump(pr.session));
  }
  for (const auto& b : p.bindings) {
    v.push_back(dump(b));
  }
  return join(v, "\n");
}

}  // namespace language::parser::test
