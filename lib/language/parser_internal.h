// Shared between the generated grammar, the call-form checks and the
// collection of a program: the declarations as parsed, before value names
// and references are resolved. Not part of the parser's interface.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lib/language/lexer.h"
#include "lib/language/syntax.h"

namespace language::parser::detail {

// A failure raised by a check while parsing; the driver adds the position
// of the last token read.
class Check_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `name` or `agent name` as an impl: an agent configured by a value.
struct Value_ref {
  std::string name;
};
// `tool name`: a tool configured by a value, or a lowered process binding.
struct Tool_ref {
  std::string name;
};

struct Pre_sluice;
using Pre_sluice_ptr = std::shared_ptr<const Pre_sluice>;
// An impl as parsed: final impls, or references resolved when the program is
// collected. Agent and Tool configurations are still unresolved here.
using Pre_impl = std::variant<syntax::Impl, Value_ref, Tool_ref, Pre_sluice_ptr>;

struct Pre_binding {
  std::string name;
  std::vector<syntax::Annotation> annotations;
  std::optional<syntax::Type_expr_ptr> input;
  std::optional<syntax::Type_expr_ptr> output;
  Pre_impl impl;
};

// `sluice(ports) { ... }` with its items grouped by kind.
struct Pre_sluice {
  std::vector<std::string> ports;
  std::vector<Pre_binding> bindings;
  std::vector<syntax::Channel_decl> channels;
  std::vector<syntax::Spawn_stmt> spawns;
  std::vector<syntax::Wiring_stmt> wiring;
  std::vector<syntax::Session_wire> session_wires;
};

// `let name [: T] = value`.
struct Value_binding {
  std::string name;
  std::optional<syntax::Type_expr_ptr> type;
  syntax::Config_value_ptr value;
};

struct Module_decl {
  std::string name;
};

using Top_decl = std::variant<syntax::Use_decl, Module_decl, syntax::Type_decl,
                              syntax::Protocol_decl, Pre_binding, Value_binding>;

using Body_item = std::variant<Pre_binding, syntax::Channel_decl, syntax::Spawn_stmt,
                               syntax::Wiring_stmt, syntax::Session_wire>;

// Pairs built by the grammar.
using Branch = std::pair<std::string, syntax::Session_type_ptr>;
using Member = std::pair<std::string, syntax::Expr_ptr>;

// Whether a call form follows a typed binding's `=` or an untyped one's.
enum class Call_site { typed, inferred };

// Deepest nesting of brackets accepted, and deepest expression, type or
// session tree. Trees are walked recursively by every later pass, so input
// must not make them arbitrarily deep.
inline constexpr int max_bracket_depth = 256;
inline constexpr int max_tree_depth = 1000;

// Measures the trees that operators, `!` and `send`/`recv` chains can make
// deep without brackets, and stops the parse with "nesting too deep" past
// max_tree_depth. Remembers every node it measured (and keeps it alive, so
// no address is reused during the parse).
class Depth_guard {
 public:
  syntax::Expr_ptr check(syntax::Expr_ptr e);
  syntax::Type_expr_ptr check(syntax::Type_expr_ptr t);
  syntax::Session_type_ptr check(syntax::Session_type_ptr s);

 private:
  int depth(const syntax::Expr_ptr& e);
  int depth(const syntax::Type_expr_ptr& t);
  int depth(const syntax::Session_type_ptr& s);
  int remember(std::shared_ptr<const void> node, int depth);

  std::unordered_map<const void*, std::pair<std::shared_ptr<const void>, int>> known_;
};

// State shared by the generated parser and its token source.
struct Parse_context {
  explicit Parse_context(std::string_view text) : lexer(text) {}

  lexer::Lexer lexer;
  // Start of the last token handed to the parser.
  int last_line = 1;
  int last_column = 1;
  // Brackets opened and not yet closed.
  int bracket_depth = 0;
  Depth_guard depth;
  std::vector<Top_decl> decls;
};

// ---- checks made by grammar actions (parser_checks.cpp); each throws
// Check_error with the message callers expect.

// `name(args)` as an impl.
syntax::Impl call_form(const std::string& name, const std::vector<syntax::Expr_ptr>& args,
                       Call_site site);
// `builtin(name)`.
syntax::Impl builtin_form(const std::string& name);
// `name(e)` inline in wiring: filter or map.
syntax::Wire_node_ptr inline_operation(const std::string& name, syntax::Expr_ptr arg);
// The comparison operator written as an identifier: "in" or "subset".
syntax::Binop word_operator(const std::string& word);
// `name(e)` and `name(e1, e2)` in expressions.
syntax::Expr_ptr intrinsic1(const std::string& name, syntax::Expr_ptr arg);
syntax::Expr_ptr intrinsic2(const std::string& name, syntax::Expr_ptr head, syntax::Expr_ptr tail);
// A numeric literal in an expression: Int when integral, else Number.
syntax::Expr_ptr number_literal(double value);
// `e[n]`: n must be integral.
syntax::Expr_ptr index_selector(syntax::Expr_ptr base, double index);
// Adds one body item to its group.
void add_body_item(Pre_sluice& body, Body_item item);

// Groups the declarations of a parsed file into a surface raw program,
// checks types, typed values and protocols, and resolves value names and
// references. Throws Check_error, and the validation module's Schema_error.
syntax::Raw_program collect(std::vector<Top_decl> decls);

}  // namespace language::parser::detail
