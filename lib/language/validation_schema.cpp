// Checks on the types themselves: ports, sum overlap, JSON Schema and tool
// descriptions, and protocol declarations.
#include <set>
#include <string_view>

#include "lib/language/overloaded.h"
#include "lib/language/printer.h"
#include "lib/language/validation.h"

namespace language::validation {

using json::Value;
using syntax::Type_expr_ptr;
namespace type = syntax::type;

namespace {

// Every primitive schema and the unit schema are built here as a one-member object whose "type" is
// the given JSON Schema type name.
Value schema_type(const char* name) {
  return Value::object({json::Member{.key = "type", .value = Value::string(name)}});
}

// Turns one type tree into a JSON Schema object by recursion, inlining each named type from env_.
// expanding_ holds the names being inlined on the current path from the root, so after a
// successful build it is empty again.
class Schema_builder {
 public:
  explicit Schema_builder(const Type_env& env) : env_(env) {}

  // Each alternative of t->v maps to one schema shape. Streams, undefined names and names that
  // reach themselves throw Schema_error, and the error propagates out of the whole build.
  Value build(const Type_expr_ptr& t) {
    return std::visit(
        overloaded{
            [](const type::Unit&) { return schema_type("null"); },
            [](const type::Prim& p) {
              switch (p.prim) {
                case syntax::Prim::string:
                  return schema_type("string");
                case syntax::Prim::int_:
                  return schema_type("integer");
                case syntax::Prim::number:
                  return schema_type("number");
                case syntax::Prim::bool_:
                  return schema_type("boolean");
                case syntax::Prim::json:
                  break;
              }
              // The json primitive falls through to the empty object, a schema that accepts any
              // value.
              return Value::object({});
            },
            [&](const type::Record& r) {
              // Properties follow field order and every field gets a schema, but only fields
              // without the optional flag are listed as required. For example, { a: int, b?:
              // string } gives required ["a"], and additionalProperties false makes the object
              // closed.
              std::vector<json::Member> properties;
              std::vector<Value> required;
              properties.reserve(r.fields.size());
              for (const syntax::Field& f : r.fields) {
                properties.push_back(json::Member{.key = f.name, .value = build(f.type)});
                if (!f.optional) {
                  required.push_back(Value::string(f.name));
                }
              }
              return Value::object({
                  {.key = "type", .value = Value::string("object")},
                  {.key = "properties", .value = Value::object(std::move(properties))},
                  {.key = "required", .value = Value::array(std::move(required))},
                  {.key = "additionalProperties", .value = Value::boolean(false)},
              });
            },
            [&](const type::List& l) {
              return Value::object({
                  {.key = "type", .value = Value::string("array")},
                  {.key = "items", .value = build(l.element)},
              });
            },
            [](const type::Stream&) -> Value {
              throw Schema_error("stream type cannot be converted to JSON Schema");
            },
            [&](const type::Named& n) {
              // find_type yields a pointer to the definition, or null when the name is not
              // declared.
              const Type_expr_ptr* def = find_type(env_, n.name);
              if (def == nullptr) {
                throw Schema_error("undefined type: " + n.name);
              }
              // Names are inlined, so a type that contains itself has no
              // finite schema.
              if (!expanding_.insert(n.name).second) {
                throw Schema_error("recursive type cannot be converted to JSON Schema: " + n.name);
              }
              Value schema = build(*def);
              // The name is removed once its subtree is done, so a name used twice side by side,
              // as in (Either, Either), is inlined both times. When the inner build throws, this
              // erase is skipped, but the exception leaves the builder behind.
              expanding_.erase(n.name);
              return schema;
            },
            [&](const type::Sum& s) {
              // A sum becomes anyOf in variant order. Overlap between variants is not looked at
              // here; check_sums does that.
              std::vector<Value> any_of;
              any_of.reserve(s.variants.size());
              for (const Type_expr_ptr& v : s.variants) {
                any_of.push_back(build(v));
              }
              return Value::object({{.key = "anyOf", .value = Value::array(std::move(any_of))}});
            },
            [&](const type::Product& p) {
              // A product becomes a fixed-length array with one schema per position. For example,
              // (int, string) gives two prefixItems with minItems and maxItems both 2.
              std::vector<Value> prefix;
              prefix.reserve(p.factors.size());
              for (const Type_expr_ptr& f : p.factors) {
                prefix.push_back(build(f));
              }
              const auto n = static_cast<std::int64_t>(p.factors.size());
              return Value::object({
                  {.key = "type", .value = Value::string("array")},
                  {.key = "prefixItems", .value = Value::array(std::move(prefix))},
                  {.key = "minItems", .value = Value::integer(n)},
                  {.key = "maxItems", .value = Value::integer(n)},
              });
            },
        },
        t->v);
  }

 private:
  // The environment is held by reference, so it must outlive the builder.
  const Type_env& env_;
  // The views point at the name strings inside the Named nodes being expanded, and those stay
  // alive while the type tree does. Lookups compare contents, so two separate nodes with the same
  // name collide.
  std::set<std::string_view> expanding_;
};

// The string of the first pair named key, when there is one and it is a
// string.
const std::string* string_value(
    const std::vector<std::pair<std::string, syntax::Config_value_ptr>>& pairs,
    std::string_view key) {
  // Only the first pair whose key matches counts. If its value is not a String, the result is null
  // even when a later pair with that key holds a string.
  for (const auto& [k, v] : pairs) {
    if (k == key) {
      const auto* s = std::get_if<syntax::config::String>(&v->v);
      return s != nullptr ? &s->text : nullptr;
    }
  }
  return nullptr;
}

// A missing type counts as not a stream.
bool is_stream(const std::optional<Type_expr_ptr>& t) {
  return t.has_value() && std::holds_alternative<type::Stream>((*t)->v);
}

// Throws on the first label seen a second time. Only labels are compared, and the branches
// themselves are not visited here.
void check_labels(std::string_view protocol,
                  const std::vector<std::pair<std::string, syntax::Session_type_ptr>>& branches) {
  std::set<std::string_view> seen;
  for (const auto& [label, next] : branches) {
    if (!seen.insert(label).second) {
      throw Schema_error(std::string(protocol) + ": duplicate branch label '" + label + "'");
    }
  }
}

}  // namespace

// t is not resolved first, so a name whose definition is a stream is rejected like any other
// non-stream type.
Type_expr_ptr unwrap_stream(const Type_expr_ptr& t) {
  if (const auto* s = std::get_if<type::Stream>(&t->v)) {
    return s->inner;
  }
  throw Schema_error("expected stream type !T, got " + printer::pp_type_expr(t));
}

// Only the outermost names are resolved. A product stands for one port per factor, and each factor
// must itself be written as a stream. For example, (!int, !Point) gives [int, Point], while a bare
// !string gives [string].
std::vector<Type_expr_ptr> port_element_types(const Type_env& env, const Type_expr_ptr& t) {
  const Type_expr_ptr r = resolve(env, t);
  std::vector<Type_expr_ptr> out;
  if (const auto* p = std::get_if<type::Product>(&r->v)) {
    out.reserve(p->factors.size());
    for (const Type_expr_ptr& f : p->factors) {
      out.push_back(unwrap_stream(f));
    }
  } else {
    out.push_back(unwrap_stream(r));
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_port_names(
    const Type_env& env, const Type_expr_ptr& input, const Type_expr_ptr& output,
    const std::vector<std::string>& names) {
  // A port type that is not a stream throws from port_element_types before the counts are
  // compared.
  const std::size_t i = port_element_types(env, input).size();
  const std::size_t o = port_element_types(env, output).size();
  if (names.size() != i + o) {
    throw Schema_error("expected " + std::to_string(i + o) + " boundary ports (" +
                       std::to_string(i) + " input, " + std::to_string(o) + " output), got " +
                       std::to_string(names.size()));
  }
  // The first i names belong to the inputs and the rest to the outputs. For example, inputs (!A,
  // !B), output !C and names a, b, c give {a, b} and {c}.
  const auto split = names.begin() + static_cast<std::ptrdiff_t>(i);
  return {std::vector<std::string>(names.begin(), split),
          std::vector<std::string>(split, names.end())};
}

// Every sum found in the tree must have pairwise disjoint variants. Named types are not followed,
// so a sum inside a name's definition is not reached from here.
void check_sums(const Type_env& env, const Type_expr_ptr& t) {
  std::visit(overloaded{
                 [](const type::Unit&) {},
                 [](const type::Prim&) {},
                 [&](const type::Record& r) {
                   for (const syntax::Field& f : r.fields) {
                     check_sums(env, f.type);
                   }
                 },
                 [&](const type::List& l) { check_sums(env, l.element); },
                 [&](const type::Stream& s) { check_sums(env, s.inner); },
                 [](const type::Named&) {},
                 [&](const type::Sum& s) {
                   // Pairs are tried with i < j in order, and the first overlapping pair throws.
                   // The variants are printed as written, without expanding their names.
                   for (std::size_t i = 0; i < s.variants.size(); ++i) {
                     for (std::size_t j = i + 1; j < s.variants.size(); ++j) {
                       if (!disjoint(env, s.variants[i], s.variants[j])) {
                         throw Schema_error(
                             "sum type variants overlap: " + printer::pp_type_expr(s.variants[i]) +
                             " and " + printer::pp_type_expr(s.variants[j]));
                       }
                     }
                   }
                   // Sums nested inside the variants are checked only after every pair at this
                   // level has passed.
                   for (const Type_expr_ptr& v : s.variants) {
                     check_sums(env, v);
                   }
                 },
                 [&](const type::Product& p) {
                   for (const Type_expr_ptr& f : p.factors) {
                     check_sums(env, f);
                   }
                 },
             },
             t->v);
}

// A fresh builder is made for each call, so its set of expanding names starts empty.
Value type_to_json_schema(const Type_env& env, const Type_expr_ptr& t) {
  return Schema_builder(env).build(t);
}

// The Tool, Lower and Builtin impls count as tools whatever their types. So does a binding with a
// "tool" annotation, and the annotation's value is never read.
bool is_tool_binding(const syntax::Binding& b) {
  if (std::holds_alternative<syntax::impl::Tool>(b.impl) ||
      std::holds_alternative<syntax::impl::Lower>(b.impl) ||
      std::holds_alternative<syntax::impl::Builtin>(b.impl)) {
    return true;
  }
  for (const syntax::Annotation& a : b.annotations) {
    if (a.first == "tool") {
      return true;
    }
  }
  // Otherwise the binding counts as a tool only when neither side is a stream, so a binding with
  // no types at all counts.
  return !is_stream(b.input) && !is_stream(b.output);
}

Value tool_schema(const Type_env& env, const syntax::Binding& b) {
  // The description annotation comes first. The impl's configuration is consulted only for the
  // Tool impl, so an Agent's configuration is ignored.
  const std::string* description = string_value(b.annotations, "description");
  if (description == nullptr) {
    if (const auto* tool = std::get_if<syntax::impl::Tool>(&b.impl)) {
      description = string_value(tool->config, "description");
    }
  }
  // A missing input gives the empty, accept-anything schema. Schema errors from the input type
  // propagate to the caller.
  return Value::object({
      {.key = "name", .value = Value::string(syntax::short_name(b.name))},
      {.key = "description",
       .value = Value::string(description != nullptr ? *description : b.name)},
      {.key = "input_schema",
       .value = b.input ? type_to_json_schema(env, *b.input) : Value::object({})},
  });
}

// A message type may hold no stream at any depth, and every name in it must be declared. A name's
// definition is not inspected, only its existence. position is the word used in error messages.
void check_message_type(const Type_env& env, std::string_view protocol, std::string_view position,
                        const Type_expr_ptr& t) {
  std::visit(
      overloaded{
          [](const type::Unit&) {},
          [](const type::Prim&) {},
          [&](const type::Record& r) {
            for (const syntax::Field& f : r.fields) {
              check_message_type(env, protocol, position, f.type);
            }
          },
          [&](const type::List& l) { check_message_type(env, protocol, position, l.element); },
          [&](const type::Stream&) {
            throw Schema_error(std::string(protocol) + ": stream type " + printer::pp_type_expr(t) +
                               " not allowed in " + std::string(position) +
                               " position (session delegation is future work)");
          },
          [&](const type::Named& n) {
            if (find_type(env, n.name) == nullptr) {
              throw Schema_error(std::string(protocol) + ": undefined message type '" + n.name +
                                 "' in " + std::string(position) + " position");
            }
          },
          [&](const type::Sum& s) {
            for (const Type_expr_ptr& v : s.variants) {
              check_message_type(env, protocol, position, v);
            }
          },
          [&](const type::Product& p) {
            for (const Type_expr_ptr& f : p.factors) {
              check_message_type(env, protocol, position, f);
            }
          },
      },
      t->v);
}

// Loop and End stop the walk. For a choice, all labels are checked before any branch, so a
// duplicate label is reported even when a branch would fail first.
void check_session_type(const Type_env& env, std::string_view protocol,
                        const syntax::Session_type_ptr& s) {
  std::visit(overloaded{
                 [](const syntax::session::End&) {},
                 [](const syntax::session::Loop&) {},
                 [&](const syntax::session::Send& m) {
                   check_message_type(env, protocol, "send", m.message);
                   check_session_type(env, protocol, m.next);
                 },
                 [&](const syntax::session::Recv& m) {
                   check_message_type(env, protocol, "recv", m.message);
                   check_session_type(env, protocol, m.next);
                 },
                 [&](const syntax::session::Select& c) {
                   check_labels(protocol, c.branches);
                   for (const auto& [label, next] : c.branches) {
                     check_session_type(env, protocol, next);
                   }
                 },
                 [&](const syntax::session::Offer& c) {
                   check_labels(protocol, c.branches);
                   for (const auto& [label, next] : c.branches) {
                     check_session_type(env, protocol, next);
                   }
                 },
             },
             s->v);
}

// The protocol name prefixes every error message this walk raises.
void check_protocol(const Type_env& env, const syntax::Protocol_decl& p) {
  check_session_type(env, p.name, p.session);
}

// The first repeated name throws. The views refer to names in protocols and are used only during
// the loop.
void check_protocol_names(const std::vector<syntax::Protocol_decl>& protocols) {
  std::set<std::string_view> seen;
  for (const syntax::Protocol_decl& p : protocols) {
    if (!seen.insert(p.name).second) {
      throw Schema_error("duplicate protocol declaration: " + p.name);
    }
  }
}

}  // namespace language::validation
