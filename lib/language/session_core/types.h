// The core's own small value types: the payload types a session can carry,
// protocols, round modes, linear rounds and flat choices. Plain immutable
// values compared structurally; nothing here depends on the rest of the system.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace session_core {

// ---------------------------------------------------------------- payload types

enum class Primitive_kind { unit, string, int_, number, bool_, json, record, list, product };

struct Primitive_field;

// A payload type: unit, one of the five primitives, a record (ordered fields),
// a list (one element type) or a product (two or more factors). Only the
// member that belongs to the kind is used: `fields` for a record, `elements`
// for a list (exactly one) and a product (the factors); both are empty
// otherwise. Build values with the make functions below.
struct Primitive_type {
  Primitive_kind kind = Primitive_kind::unit;
  std::vector<Primitive_field> fields{};
  std::vector<Primitive_type> elements{};
};

struct Primitive_field {
  std::string name{};
  Primitive_type type{};
  bool optional = false;
};

Primitive_type unit_type();
Primitive_type string_type();
Primitive_type int_type();
Primitive_type number_type();
Primitive_type bool_type();
Primitive_type json_type();
Primitive_type record_type(std::vector<Primitive_field> fields);
Primitive_type list_type(Primitive_type element);
// The caller gives two or more factors.
Primitive_type product_type(std::vector<Primitive_type> factors);

// Structural equality: same kind and pairwise equal components; field names
// compared as strings, field order and optional flags significant.
bool primitive_type_eqb(const Primitive_type& a, const Primitive_type& b);

// A total structural order (kind first, then components left to right):
// negative, zero (exactly when primitive_type_eqb) or positive.
int primitive_type_compare(const Primitive_type& a, const Primitive_type& b);

bool operator==(const Primitive_type& a, const Primitive_type& b);
bool operator==(const Primitive_field& a, const Primitive_field& b);

// A short readable text for messages and test output: "unit", "string",
// "{a: int, b?: string}", "[int]", "(int, string)".
std::string primitive_type_text(const Primitive_type& t);

// ---------------------------------------------------------------- protocols

enum class Direction { send, recv };

// One step of a protocol as written: its direction and payload.
struct Action {
  Direction direction = Direction::send;
  Primitive_type payload{};

  friend bool operator==(const Action& a, const Action& b) = default;
};

// A protocol: the empty protocol (no actions) or Send(P, rest) / Recv(P, rest),
// held as the list of its actions in order.
struct Protocol {
  std::vector<Action> actions{};

  friend bool operator==(const Protocol& a, const Protocol& b) = default;
};

Protocol empty_protocol();
Protocol send(Primitive_type payload, Protocol rest);
Protocol recv(Primitive_type payload, Protocol rest);

// How a round ends: `Terminating` after End, `Looping` after Loop.
enum class Round_mode { terminating, looping };

struct Linear_round {
  Protocol protocol{};
  Round_mode mode = Round_mode::terminating;

  friend bool operator==(const Linear_round& a, const Linear_round& b) = default;
};

Linear_round terminating_linear_round(Protocol p);
Linear_round looping_linear_round(Protocol p);

// Who makes the choice: `select` this side, `offer` the peer.
enum class Choice_kind { select, offer };

struct Choice_branch {
  std::string label{};
  Linear_round round{};

  friend bool operator==(const Choice_branch& a, const Choice_branch& b) = default;
};

// A choice at the top of a protocol whose every branch is a linear round.
struct Flat_choice {
  Choice_kind kind = Choice_kind::select;
  std::vector<Choice_branch> branches{};

  friend bool operator==(const Flat_choice& a, const Flat_choice& b) = default;
};

// A protocol the compiler can classify: a linear round or a flat choice.
using Source_object = std::variant<Linear_round, Flat_choice>;

}  // namespace session_core
