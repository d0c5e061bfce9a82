/*
 * Builds payload types and protocols and gives payload types a total structural order and a
 * readable text. primitive_type_compare is the core of the order: primitive_type_eqb and
 * operator== for types are defined through it, while field equality checks name, flag and type
 * directly. send and recv build a protocol by putting one action in front of a copy of the rest's
 * actions.
 */
#include "lib/language/session_core/types.h"

#include <utility>

namespace session_core {

// Kind-only types leave both fields and elements empty, so they compare equal exactly when their
// kinds match.
Primitive_type unit_type() { return Primitive_type{.kind = Primitive_kind::unit}; }
Primitive_type string_type() { return Primitive_type{.kind = Primitive_kind::string}; }
Primitive_type int_type() { return Primitive_type{.kind = Primitive_kind::int_}; }
Primitive_type number_type() { return Primitive_type{.kind = Primitive_kind::number}; }
Primitive_type bool_type() { return Primitive_type{.kind = Primitive_kind::bool_}; }
Primitive_type json_type() { return Primitive_type{.kind = Primitive_kind::json}; }

Primitive_type record_type(std::vector<Primitive_field> fields) {
  return Primitive_type{.kind = Primitive_kind::record, .fields = std::move(fields)};
}

// A list keeps its single element type as the first and only entry of elements.
Primitive_type list_type(Primitive_type element) {
  Primitive_type t{.kind = Primitive_kind::list};
  t.elements.push_back(std::move(element));
  return t;
}

// The factor count is not checked here.
Primitive_type product_type(std::vector<Primitive_type> factors) {
  return Primitive_type{.kind = Primitive_kind::product, .elements = std::move(factors)};
}

namespace {

// Three-way size comparison giving -1, 0 or 1, used so that longer component lists sort after
// shorter ones.
int compare_sizes(std::size_t a, std::size_t b) {
  if (a < b) {
    return -1;
  }
  return a > b ? 1 : 0;
}

}  // namespace

// Compares kind, then field count, then each field by name, optional flag and type, then element
// count, then each element. Example: {a: int} against {a?: int} has the same kind, count and name,
// but the optional flags differ, so the non-optional first record gives -1.
int primitive_type_compare(const Primitive_type& a, const Primitive_type& b) {
  if (a.kind != b.kind) {
    // Kinds order as declared in the enum, so unit < string < int_ < ... < product.
    return static_cast<int>(a.kind) < static_cast<int>(b.kind) ? -1 : 1;
  }
  if (int c = compare_sizes(a.fields.size(), b.fields.size()); c != 0) {
    return c;
  }
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    const auto& x = a.fields[i];
    const auto& y = b.fields[i];
    if (int c = x.name.compare(y.name); c != 0) {
      // The string comparison result is normalised to -1 or 1, so callers only see those values or
      // zero.
      return c < 0 ? -1 : 1;
    }
    if (x.optional != y.optional) {
      // A required field sorts before an optional one of the same name.
      return x.optional ? 1 : -1;
    }
    if (int c = primitive_type_compare(x.type, y.type); c != 0) {
      return c;
    }
  }
  if (int c = compare_sizes(a.elements.size(), b.elements.size()); c != 0) {
    return c;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (int c = primitive_type_compare(a.elements[i], b.elements[i]); c != 0) {
      return c;
    }
  }
  return 0;
}

bool primitive_type_eqb(const Primitive_type& a, const Primitive_type& b) {
  return primitive_type_compare(a, b) == 0;
}

bool operator==(const Primitive_type& a, const Primitive_type& b) {
  return primitive_type_eqb(a, b);
}

bool operator==(const Primitive_field& a, const Primitive_field& b) {
  // Compares the same three components that the type order checks for each field.
  return a.name == b.name && a.optional == b.optional && primitive_type_eqb(a.type, b.type);
}

std::string primitive_type_text(const Primitive_type& t) {
  switch (t.kind) {
    case Primitive_kind::unit:
      return "unit";
    case Primitive_kind::string:
      return "string";
    case Primitive_kind::int_:
      return "int";
    case Primitive_kind::number:
      return "number";
    case Primitive_kind::bool_:
      return "bool";
    case Primitive_kind::json:
      return "json";
    case Primitive_kind::record: {
      std::string out = "{";
      for (std::size_t i = 0; i < t.fields.size(); ++i) {
        if (i > 0) {
          out += ", ";
        }
        out += t.fields[i].name + (t.fields[i].optional ? "?: " : ": ") +
               primitive_type_text(t.fields[i].type);
      }
      // Fields appear in their stored order, with optional ones marked "?:", e.g. "{a: int, b?:
      // string}".
      return out + "}";
    }
    case Primitive_kind::list:
      // A list with no element prints as "[]" instead of reading a missing entry.
      return "[" + (t.elements.empty() ? std::string() : primitive_type_text(t.elements[0])) + "]";
    case Primitive_kind::product: {
      std::string out = "(";
      for (std::size_t i = 0; i < t.elements.size(); ++i) {
        if (i > 0) {
          out += ", ";
        }
        out += primitive_type_text(t.elements[i]);
      }
      return out + ")";
    }
  }
  // Reached only for a kind value outside the named enumerators.
  return "?";
}

Protocol empty_protocol() { return Protocol{}; }

// The new action comes first and rest keeps its order: send(int, recv(string, empty)) gives [send
// int, recv string].
Protocol send(Primitive_type payload, Protocol rest) {
  Protocol p;
  p.actions.push_back(Action{.direction = Direction::send, .payload = std::move(payload)});
  p.actions.insert(p.actions.end(), rest.actions.begin(), rest.actions.end());
  return p;
}

Protocol recv(Primitive_type payload, Protocol rest) {
  Protocol p;
  p.actions.push_back(Action{.direction = Direction::recv, .payload = std::move(payload)});
  p.actions.insert(p.actions.end(), rest.actions.begin(), rest.actions.end());
  return p;
}

Linear_round terminating_linear_round(Protocol p) {
  return Linear_round{.protocol = std::move(p), .mode = Round_mode::terminating};
}

Linear_round looping_linear_round(Protocol p) {
  return Linear_round{.protocol = std::move(p), .mode = Round_mode::looping};
}

}  // namespace session_core
