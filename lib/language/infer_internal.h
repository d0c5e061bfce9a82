// Expression typing over inference types, shared by the annotation check and
// omitted-annotation inference of the surface-to-core pass.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "lib/language/infer.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace language::infer::internal {

// A typing rule that does not hold; what() says which.
class Typing_failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether e can be typed here: it has no index selector with a negative index.
bool in_fragment(const syntax::Expr_ptr& e);

// The expression typing rules over inference types. Field and index steps on
// a type that is not known to be a record or tuple constrain it through the
// solver; list elements are combined by a trial unification that fixes only
// the element type. solver and env must outlive the typer.
class Expr_typer {
 public:
  Expr_typer(Solver& solver, const validation::Type_env& env) : solver_(solver), env_(env) {}

  // The type of e reading a message of type input; expected is a hint.
  // Throws Typing_failure.
  Ty_ptr type_of(const std::optional<Ty_ptr>& expected, const Ty_ptr& input,
                 const syntax::Expr_ptr& e);

  // t with outer bound variables and declared names followed.
  Ty_ptr resolve(const Ty_ptr& t);

 private:
  Ty_ptr lookup_field(const Ty_ptr& t, const std::string& name);
  Ty_ptr lookup_index(const Ty_ptr& t, std::int64_t index);
  Ty_ptr common_element(const Ty_ptr& a, const Ty_ptr& b);
  std::optional<Ty_ptr> element_hint(const std::optional<Ty_ptr>& expected);
  Ty_ptr type_binary(const syntax::expr::Binary& b, const Ty_ptr& input);

  Solver& solver_;
  const validation::Type_env& env_;
  // Declared types already converted, by name.
  std::unordered_map<std::string, Ty_ptr> declared_;
};

}  // namespace language::infer::internal
