// The surface-to-core pass: gives every process binding a boundary (input and
// output type). A written boundary is checked against what the binding's
// implementation can do; an omitted one is inferred by Hindley-Milner
// unification over type, row and tuple-shape variables, and accepted only when
// closed. Pure functions over immutable trees; a Solver is single-threaded.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace language::infer {

// ---------------------------------------------------------------- inference types

struct Ty;
// Never null.
using Ty_ptr = std::shared_ptr<const Ty>;

struct Ty_field {
  std::string name;
  Ty_ptr type;
  bool optional = false;
};

namespace ty {
struct Unit {};
// A type variable, printed "t<id>".
struct Var {
  int id = 0;
};
struct Prim {
  syntax::Prim prim;
};
// Closed when row is absent; otherwise the row variable ("r<id>") stands for
// the fields after these.
struct Record {
  std::vector<Ty_field> fields;
  std::optional<int> row;
};
struct List {
  Ty_ptr element;
};
struct Stream {
  Ty_ptr inner;
};
struct Named {
  std::string name;
};
struct Sum {
  std::vector<Ty_ptr> variants;
};
// Closed when shape is absent; otherwise the tuple-shape variable ("p<id>")
// stands for the factors after these.
struct Tuple {
  std::vector<Ty_ptr> factors;
  std::optional<int> shape;
};
}  // namespace ty

struct Ty {
  std::variant<ty::Unit, ty::Var, ty::Prim, ty::Record, ty::List, ty::Stream, ty::Named, ty::Sum,
               ty::Tuple>
      v;
};

Ty_ptr make_ty(Ty t);

// The inference type of a written type (records and products closed).
Ty_ptr ty_of_type_expr(const syntax::Type_expr_ptr& t);

// The written type of a closed inference type. Throws Surface_error with the
// bare reason "unresolved HM type variable t%d" or "non-closed HM type %s".
syntax::Type_expr_ptr type_expr_of_ty(const Ty_ptr& t);

// The text of an inference type: "t3", "{ a: int, ..r0 }", "(t0, ..p1)", ...
std::string pp_ty(const Ty_ptr& t);

// ---------------------------------------------------------------- boundaries and schemes

// A process boundary over written types.
struct Boundary {
  syntax::Type_expr_ptr input;
  syntax::Type_expr_ptr output;
};

// A boundary over inference types with its quantified variables, each list in
// ascending order.
struct Scheme {
  std::vector<int> type_vars;
  std::vector<int> row_vars;
  std::vector<int> shape_vars;
  Ty_ptr input;
  Ty_ptr output;
};

// "%s -> %s", or "forall t0 r1 p2. %s -> %s" when something is quantified.
std::string pp_scheme(const Scheme& s);

// True when the scheme quantifies nothing and its boundary has no variable.
bool is_closed(const Scheme& s);

// ---------------------------------------------------------------- unification

// A substitution under construction: fresh variables numbered from 0 per kind,
// bindings kept in union-find form (a variable points at what it was unified
// with; lookups compress chains) so applying the substitution is never
// repeated over whole types. Every write is logged so a failed or trial
// unification can be undone.
class Solver {
 public:
  Ty_ptr fresh_type();
  int fresh_row();
  int fresh_shape();

  // Makes a and b equal, or leaves the substitution untouched and returns why
  // not: mismatched heads, an occurs check, record fields or tuple factors
  // that do not line up, or the step budget (a multiple of the size of a and
  // b, counted through bound variables) running out.
  std::optional<std::string> unify(const Ty_ptr& a, const Ty_ptr& b);

  // t with every bound variable replaced, open records and tuples whose tail
  // is bound flattened.
  Ty_ptr apply(const Ty_ptr& t);

  // t with its outermost bound variables followed (one level only).
  Ty_ptr head(const Ty_ptr& t);

  // Undo support: a mark, and rolling back every binding made after it.
  std::size_t mark() const { return trail_.size(); }
  void undo(std::size_t mark);

  // The generalisation of (input, output): both with the substitution
  // applied, and every variable left in them quantified.
  Scheme generalise(const Ty_ptr& input, const Ty_ptr& output);

 private:
  enum class Kind { type, row, shape };
  // What a bound row or tuple-shape variable stands for: more fields (or
  // factors), then possibly another variable of the same kind.
  struct Row_tail {
    std::vector<Ty_field> fields;
    std::optional<int> rest;
  };
  struct Shape_tail {
    std::vector<Ty_ptr> factors;
    std::optional<int> rest;
  };
  // The previous value of one binding slot.
  struct Undo_type {
    int id = 0;
    std::optional<Ty_ptr> old;
  };
  struct Undo_row {
    int id = 0;
    std::optional<Row_tail> old;
  };
  struct Undo_shape {
    int id = 0;
    std::optional<Shape_tail> old;
  };

  bool unify_inner(const Ty_ptr& a, const Ty_ptr& b, std::string& why);
  bool unify_records(const ty::Record& a, const ty::Record& b, std::string& why);
  bool unify_tuples(const ty::Tuple& a, const ty::Tuple& b, std::string& why);
  bool bind_type(int id, const Ty_ptr& t, std::string& why);
  bool bind_row(int id, Row_tail tail, std::string& why);
  bool bind_shape(int id, Shape_tail tail, std::string& why);
  // Whether the variable occurs in t (or in what t's variables are bound to).
  bool occurs(Kind kind, int id, const Ty_ptr& t, std::string& why);
  bool occurs_in_row(Kind kind, int id, const Row_tail& tail, std::string& why);
  bool occurs_in_shape(Kind kind, int id, const Shape_tail& tail, std::string& why);
  // Charges one step; false (with why set) once the budget is spent.
  bool step(std::string& why);
  std::size_t size_of(const Ty_ptr& t, std::size_t cap);
  // All known fields of a record, following bound row variables.
  Row_tail fields_of(const ty::Record& r);
  Shape_tail factors_of(const ty::Tuple& t);
  void set_type(int id, std::optional<Ty_ptr> t);
  void set_row(int id, std::optional<Row_tail> tail);
  void set_shape(int id, std::optional<Shape_tail> tail);
  void collect(const Ty_ptr& t, Scheme& s);

  std::vector<std::optional<Ty_ptr>> types_;
  std::vector<std::optional<Row_tail>> rows_;
  std::vector<std::optional<Shape_tail>> shapes_;
  std::vector<std::variant<Undo_type, Undo_row, Undo_shape>> trail_;
  std::size_t steps_left_ = 0;
  // Nodes the running occurs check has searched.
  std::unordered_set<const Ty*> cleared_;
};

// ---------------------------------------------------------------- the pass

// The failure of the raising entry points; what() is the message.
class Surface_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The failure of the non-raising entry points.
struct Failure {
  std::string message;
  bool operator==(const Failure&) const = default;
};

template <typename T>
using Result = std::variant<T, Failure>;

// The reason a written boundary is not valid for impl, or nothing when it is.
std::optional<std::string> check_explicit_annotation_contract(const validation::Type_env& env,
                                                              const syntax::Impl& impl,
                                                              const Boundary& boundary);

// Whether a map (is_filter false) or filter expression fits the written
// boundary, read at the stream level.
bool check_expr_contract(const validation::Type_env& env, bool is_filter,
                         const syntax::Expr_ptr& e, const Boundary& boundary);

// The principal scheme of impl, or the full message for the binding named
// name when it has none (or impl is outside what inference handles).
Result<Scheme> principal_scheme(const validation::Type_env& env, const std::string& name,
                                const syntax::Impl& impl);

// The closed boundary inferred for a binding written without one, or the
// full message naming it.
Result<Boundary> infer_omitted_binding_boundary(const validation::Type_env& env,
                                                const syntax::Binding& binding);

// The implementation names used in messages: "id", "agent", "merge_all", ...
std::string impl_name(const syntax::Impl& impl);

// The core form of a surface program: every binding (local bindings of
// sluice bodies included) with its boundary checked or inferred. Stops at
// the first failing binding.
Result<syntax::Program> infer_program(const syntax::Program& program);
Result<syntax::Raw_program> infer_raw_program(const syntax::Raw_program& program);

// As above; throw Surface_error with the message instead.
syntax::Program infer_program_exn(const syntax::Program& program);
syntax::Raw_program infer_raw_program_exn(const syntax::Raw_program& program);

}  // namespace language::infer
