/*
 * Builds the text pieces of session port and channel names: identifier-safe rewrites, hex
 * encodings and type keys. session_port_type_key chooses a message type's key. A bare name uses
 * its named key, a type with no record or name uses its printed form, and any other type uses the
 * hex of the canonical shape from supported_record_session_shape, falling back to the printed
 * form. The port builders prepend send__, recv__ or done__ to a key, and channel_name joins an
 * alias and a port with "__". Every function depends only on its arguments.
 */
#include "lib/language/session_names.h"

#include <variant>

#include "lib/language/overloaded.h"
#include "lib/language/printer.h"

namespace language::session_names {

namespace {

namespace type = syntax::type;
using syntax::Type_expr_ptr;

// Tests explicit ASCII ranges, so the result does not depend on the locale and every byte at or
// above 0x80 is unsafe.
bool safe_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether t contains a node for which `hit` holds.
template <class Hit>
bool contains_node(const Type_expr_ptr& t, const Hit& hit) {
  // Tests the node before its children, so a match at the root ends the walk at once.
  if (hit(*t)) {
    return true;
  }
  // Shared by sums and products: it returns true as soon as any item's subtree matches.
  auto any = [&](const auto& items) {
    for (const auto& x : items) {
      if (contains_node(x, hit)) {
        return true;
      }
    }
    return false;
  };
  // A Named node is a leaf here: the type it names is not looked up, so only the hit test on the
  // node itself can match.
  return std::visit(overloaded{
                        [](const type::Unit&) { return false; },
                        [](const type::Prim&) { return false; },
                        [&](const type::Record& r) {
                          for (const auto& f : r.fields) {
                            if (contains_node(f.type, hit)) {
                              return true;
                            }
                          }
                          return false;
                        },
                        [&](const type::List& l) { return contains_node(l.element, hit); },
                        [&](const type::Stream& s) { return contains_node(s.inner, hit); },
                        [](const type::Named&) { return false; },
                        [&](const type::Sum& s) { return any(s.variants); },
                        [&](const type::Product& p) { return any(p.factors); },
                    },
                    t->v);
}

bool has_record(const Type_expr_ptr& t) {
  return contains_node(t, [](const syntax::Type_expr& n) {
    return std::holds_alternative<type::Record>(n.v);
  });
}

bool has_named(const Type_expr_ptr& t) {
  return contains_node(
      t, [](const syntax::Type_expr& n) { return std::holds_alternative<type::Named>(n.v); });
}

}  // namespace

// Replaces each unsafe byte with one underscore, so the length is unchanged. Distinct inputs can
// give the same result; "a.b" and "a-b" both give "a_b".
std::string ident_safe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (!safe_byte(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return out;
}

std::string hex_of_string(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Reserves two output characters for each input byte.
  out.reserve(s.size() * 2);
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Writes the high nibble, then the low one, so a byte with nibbles 2 and e gives "2e". The
    // unsigned cast keeps bytes at 0x80 and above from shifting as negative values.
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string named_session_key(std::string_view n) {
  // A safe name is kept as it is. Any other name is hex-encoded behind a prefix, so its bytes can
  // be recovered from the key.
  if (ident_safe(n) == n) {
    return std::string(n);
  }
  return "named_" + hex_of_string(n);
}

std::optional<std::string> supported_record_session_shape(const Type_expr_ptr& t) {
  using Shape = std::optional<std::string>;
  // Joins the shapes of items with sep, and returns nothing as soon as one item has no shape.
  auto joined = [](const std::vector<Type_expr_ptr>& items, std::string_view sep) -> Shape {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Shape s = supported_record_session_shape(items[i]);
      if (!s) {
        return std::nullopt;
      }
      if (i > 0) {
        out += sep;
      }
      out += *s;
    }
    return out;
  };
  return std::visit(
      overloaded{
          [](const type::Unit&) -> Shape { return "unit"; },
          [](const type::Prim& p) -> Shape { return printer::pp_prim(p.prim); },
          [&](const type::Record& r) -> Shape {
            // Field names are hex-encoded, so no character in a name can clash with the shape's
            // own punctuation.
            std::string out = "record{";
            for (std::size_t i = 0; i < r.fields.size(); ++i) {
              const auto& f = r.fields[i];
              Shape s = supported_record_session_shape(f.type);
              if (!s) {
                return std::nullopt;
              }
              if (i > 0) {
                out += ";";
              }
              out += "field(" + hex_of_string(f.name) + "," + (f.optional ? "opt" : "req") + "," +
                     *s + ")";
            }
            return out + "}";
          },
          [](const type::List& l) -> Shape {
            Shape s = supported_record_session_shape(l.element);
            if (!s) {
              return std::nullopt;
            }
            return "list(" + *s + ")";
          },
          [](const type::Stream&) -> Shape { return std::nullopt; },
          [](const type::Named& n) -> Shape { return "named(" + hex_of_string(n.name) + ")"; },
          [](const type::Sum&) -> Shape { return std::nullopt; },
          [&](const type::Product& p) -> Shape {
            // Two factors use ',' and "pair("; any other count uses ';' and "product(". For
            // example, (int, string, bool) gives "product(int;string;bool)".
            Shape inner = joined(p.factors, p.factors.size() == 2 ? "," : ";");
            if (!inner) {
              return std::nullopt;
            }
            return (p.factors.size() == 2 ? "pair(" : "product(") + *inner + ")";
          },
      },
      t->v);
}

std::string session_port_type_key(const Type_expr_ptr& t) {
  // A bare name is keyed by named_session_key rather than by its shape, so `Ticket` gives
  // "Ticket".
  if (const auto* n = std::get_if<type::Named>(&t->v)) {
    return named_session_key(n->name);
  }
  // A type with no record and no name keeps its readable printed form; for example, "[string]"
  // gives "_string_".
  if (!has_record(t) && !has_named(t)) {
    return ident_safe(printer::pp_type_expr(t));
  }
  // A type with a record or a name nested inside uses the hex of its canonical shape, which keeps
  // field names and optional flags distinct.
  if (auto shape = supported_record_session_shape(t)) {
    return hex_of_string(*shape);
  }
  // A record or name combined with a stream or a sum has no shape, so the printed form is used
  // instead.
  return ident_safe(printer::pp_type_expr(t));
}

std::string send_port(std::string_view x) { return "send__" + ident_safe(x); }
std::string recv_port(std::string_view x) { return "recv__" + ident_safe(x); }
std::string done_step_port(std::string_view x) { return "done__" + ident_safe(x); }

std::string send_port_of_type(const Type_expr_ptr& t) {
  return "send__" + session_port_type_key(t);
}
std::string recv_port_of_type(const Type_expr_ptr& t) {
  return "recv__" + session_port_type_key(t);
}
std::string done_step_port_of_type(const Type_expr_ptr& t) {
  return "done__" + session_port_type_key(t);
}

// A typed port send(string) gives "send__string", the same name as the plain port send__string.
std::string port_spec_name(const syntax::Port_spec& p) {
  return std::visit(overloaded{
                        [](const syntax::Port& x) { return x.name; },
                        [](const syntax::Typed_port& x) {
                          return x.name + "__" + session_port_type_key(x.type);
                        },
                    },
                    p);
}

std::string channel_name(std::string_view alias, std::string_view port) {
  return std::string(alias) + "__" + std::string(port);
}

}  // namespace language::session_names
