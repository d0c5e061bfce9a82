// Meaning of types over JSON data: the type environment, checking JSON values
// against types (applied to every message at run time and to typed value
// bindings while parsing), name resolution, port splitting, sum disjointness,
// JSON Schema for tool interfaces and protocol checks.
// Every function is pure over immutable trees; any thread may call them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/language/json.h"
#include "lib/language/syntax.h"

namespace language::validation {

// Declared types in declaration order. Names are unique (build_type_env
// refuses duplicates), so the order only matters for printing.
using Type_env = std::vector<std::pair<std::string, syntax::Type_expr_ptr>>;

// A problem with the types themselves (unknown or duplicate names, streams in
// data positions, overlapping sum variants, bad port counts, bad protocols).
class Schema_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One problem of a value: where (record field names and decimal list or tuple
// indices from the root) and what.
struct Validation_error {
  std::vector<std::string> path;
  std::string message;

  friend bool operator==(const Validation_error& a, const Validation_error& b) = default;
};

// Either success (errors empty, value holds the checked and normalised value)
// or failure (errors non-empty, in the order found; value is null).
struct Validation_result {
  json::Value value;
  std::vector<Validation_error> errors;

  bool ok() const { return errors.empty(); }
};

// The environment of the given declarations, in order. Throws Schema_error
// "duplicate type declaration: %s" for a second declaration of a name.
Type_env build_type_env(const std::vector<syntax::Type_decl>& decls);

// The definition of name, or nullptr when the environment has none. The
// pointer lives as long as env.
const syntax::Type_expr_ptr* find_type(const Type_env& env, std::string_view name);

// Checks v against t, reporting errors under path. The result value is v
// normalised to t: integral floats become integers where t wants int,
// integers become floats where t wants number, record members come out in
// field order. When nothing changes the result shares v's storage.
// Throws Schema_error for a stream in t or a name unknown to env.
Validation_result validate(const Type_env& env, const syntax::Type_expr_ptr& t,
                           const json::Value& v, const std::vector<std::string>& path);

// validate with the empty path.
Validation_result check(const Type_env& env, const syntax::Type_expr_ptr& t, const json::Value& v);

// One line "  - <path>: <message>" per error, the path joined by "." or
// "(root)" when empty; lines joined by a line feed (none after the last).
std::string error_string(const std::vector<Validation_error>& errors);

// Strings and identifiers become strings, integral numbers integers, other
// numbers floats, lists arrays and dictionaries objects (pairs in order).
json::Value config_to_json(const syntax::Config_value& c);

// Follows Named references while the name is in env; an unknown name comes
// back unchanged. Only the outermost node is resolved.
syntax::Type_expr_ptr resolve(const Type_env& env, const syntax::Type_expr_ptr& t);

// Structural equality after resolving names (see type_eq in the .cpp for the
// rules on records, sums and unknown names).
bool type_eq(const Type_env& env, const syntax::Type_expr_ptr& a, const syntax::Type_expr_ptr& b);

// The inner type of a Stream. Throws Schema_error
// "expected stream type !T, got %s" otherwise.
syntax::Type_expr_ptr unwrap_stream(const syntax::Type_expr_ptr& t);

// The element types of a port type: one per factor of a product of streams,
// or the single element of a stream. Throws Schema_error as unwrap_stream.
std::vector<syntax::Type_expr_ptr> port_element_types(const Type_env& env,
                                                      const syntax::Type_expr_ptr& t);

// The input and output port names of a composite process: the first names go
// to the input ports, the rest to the output ports. Throws Schema_error
// "expected %d boundary ports (%d input, %d output), got %d" when the count of
// names is not the count of ports.
std::pair<std::vector<std::string>, std::vector<std::string>> split_port_names(
    const Type_env& env, const syntax::Type_expr_ptr& input, const syntax::Type_expr_ptr& output,
    const std::vector<std::string>& names);

// Whether no JSON value matches both a and b.
bool disjoint(const Type_env& env, const syntax::Type_expr_ptr& a, const syntax::Type_expr_ptr& b);

// The non-sum alternatives of a (nested) sum, names resolved at every level;
// [t] for a type that is not a sum.
std::vector<syntax::Type_expr_ptr> flatten_sum(const Type_env& env, const syntax::Type_expr_ptr& t);

// Throws Schema_error "sum type variants overlap: %s and %s" for the first
// pair of variants of some sum in t that are not disjoint. Names are not
// followed.
void check_sums(const Type_env& env, const syntax::Type_expr_ptr& t);

// The JSON Schema of t, with names inlined. Throws Schema_error for a stream
// or an unknown name.
json::Value type_to_json_schema(const Type_env& env, const syntax::Type_expr_ptr& t);

// Whether the binding can be offered as a tool: a tool, lowered tool or
// builtin; one annotated @tool; or one whose input and output are not streams.
bool is_tool_binding(const syntax::Binding& b);

// {"name", "description", "input_schema"} describing the binding as a tool.
// Throws Schema_error as type_to_json_schema for the input type (a binding
// without an input type is described with the schema of json).
json::Value tool_schema(const Type_env& env, const syntax::Binding& b);

// Checks a message type of protocol `protocol` at `position` ("send" or
// "recv"): no streams anywhere, and every name declared. Throws Schema_error.
void check_message_type(const Type_env& env, std::string_view protocol, std::string_view position,
                        const syntax::Type_expr_ptr& t);

// Checks every message type and branch label set of a session type.
// Throws Schema_error.
void check_session_type(const Type_env& env, std::string_view protocol,
                        const syntax::Session_type_ptr& s);

// check_session_type of the protocol's session under its name.
void check_protocol(const Type_env& env, const syntax::Protocol_decl& p);

// Throws Schema_error "duplicate protocol declaration: %s" for a second
// declaration of a name.
void check_protocol_names(const std::vector<syntax::Protocol_decl>& protocols);

}  // namespace language::validation
