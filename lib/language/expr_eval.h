// Evaluation of the expression language of `map` and `filter` over one JSON
// message. Runs once per message on the pipeline's hot path, so path and
// selector steps return references into the input instead of copies, and
// comparisons never allocate. Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "lib/language/json.h"
#include "lib/language/syntax.h"

namespace language::expr_eval {

// Raised when an expression cannot be evaluated on a value (missing field,
// wrong kind of operand, ...). what() is the message.
class Eval_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of e with `input` as the whole message. Both operands of every
// binary operator are evaluated, left first (`&&` and `||` included).
// Throws Eval_error.
json::Value eval(const json::Value& input, const syntax::Expr& e);

// The boolean held by v; Eval_error "expected boolean, got ..." otherwise.
bool to_bool(const json::Value& v);

// Equality across kinds: an integer equals the float of the same value,
// objects compare regardless of member order, a NaN equals nothing.
bool json_eq(const json::Value& a, const json::Value& b);

// Negative, zero or positive as a orders before, with or after b. Numbers
// (integers and floats mixed, a NaN below every other number) and strings
// (byte by byte) only; Eval_error "cannot compare ..." for any other pairing.
int json_compare(const json::Value& a, const json::Value& b);

// The value reached from v by one field step per name; v itself for no
// names. The result refers into v and lives as long as v. Throws Eval_error.
const json::Value& resolve_path(const json::Value& v, const std::vector<std::string>& names);

// The first member of the object v named `name`; Eval_error when v is not an
// object or has no such member. The result refers into v.
const json::Value& resolve_field(const json::Value& v, std::string_view name);

// Element `index` (from 0) of the array v; Eval_error when v is not an array
// or the index is out of range. The result refers into v.
const json::Value& resolve_index(const json::Value& v, std::int64_t index);

// True when no element is json_eq to a later one.
bool list_distinct(const std::vector<json::Value>& items);

}  // namespace language::expr_eval
