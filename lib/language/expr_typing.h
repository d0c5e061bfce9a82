// Typing of the expression language of `map` and `filter`: the type of an
// expression given the type of the message it reads. Failures are
// validation::Schema_error with a message naming the offending types, each
// printed after one resolve. Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace language::expr_typing {

// The type of e when the message has type `input` (its stream layer already
// removed). Same as infer_type_expected with no expected type.
// Throws validation::Schema_error.
syntax::Type_expr_ptr infer_type(const validation::Type_env& env,
                                 const syntax::Type_expr_ptr& input, const syntax::Expr& e);

// The type of e, with `expected` as a hint consulted only by list literals,
// `cons` and object literals; it never causes an error by itself, so the
// caller compares the result with what it needs.
// Throws validation::Schema_error.
syntax::Type_expr_ptr infer_type_expected(const std::optional<syntax::Type_expr_ptr>& expected,
                                          const validation::Type_env& env,
                                          const syntax::Type_expr_ptr& input,
                                          const syntax::Expr& e);

// The declared type of the first field named `field` of the record t, or json
// for json. Throws validation::Schema_error for other types or no such field.
syntax::Type_expr_ptr lookup_field(const validation::Type_env& env, const syntax::Type_expr_ptr& t,
                                   std::string_view field);

// Factor `index` (from 0) of the product t. Throws validation::Schema_error
// for other types or an index out of range.
syntax::Type_expr_ptr lookup_index(const validation::Type_env& env, const syntax::Type_expr_ptr& t,
                                   std::int64_t index);

// The element type that collections of a and b can share: a (resolved) when
// a and b are equal, number for int with number. Throws
// validation::Schema_error otherwise.
syntax::Type_expr_ptr common_collection_elem_type(const validation::Type_env& env,
                                                  const syntax::Type_expr_ptr& a,
                                                  const syntax::Type_expr_ptr& b);

}  // namespace language::expr_typing
