// Syntax tree of the sluice language: types, session types, configuration
// values, expressions, wiring, process bodies, bindings and programs.
// Every node is immutable once built and shared through shared_ptr<const T>,
// so copies are O(1) and any thread may read a tree. A qualified name is one
// string containing dots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace language::syntax {

// ---------------------------------------------------------------- types

struct Type_expr;
// Never null; absence is std::optional<Type_expr_ptr>.
using Type_expr_ptr = std::shared_ptr<const Type_expr>;

enum class Prim { string, int_, number, bool_, json };

struct Field {
  std::string name;
  Type_expr_ptr type;
  bool optional = false;
};

namespace type {
struct Unit {};
struct Prim {
  syntax::Prim prim;
};
struct Record {
  std::vector<Field> fields;
};
struct List {
  Type_expr_ptr element;
};
struct Stream {
  Type_expr_ptr inner;
};
struct Named {
  std::string name;
};
struct Sum {
  std::vector<Type_expr_ptr> variants;
};
struct Product {
  std::vector<Type_expr_ptr> factors;
};
}  // namespace type

struct Type_expr {
  std::variant<type::Unit, type::Prim, type::Record, type::List, type::Stream, type::Named,
               type::Sum, type::Product>
      v;
};

Type_expr_ptr make_unit();
Type_expr_ptr make_prim(Prim p);
Type_expr_ptr make_record(std::vector<Field> fields);
Type_expr_ptr make_list(Type_expr_ptr element);
Type_expr_ptr make_stream(Type_expr_ptr inner);
Type_expr_ptr make_named(std::string name);
Type_expr_ptr make_sum(std::vector<Type_expr_ptr> variants);
Type_expr_ptr make_product(std::vector<Type_expr_ptr> factors);

// ---------------------------------------------------------------- session types

struct Session_type;
using Session_type_ptr = std::shared_ptr<const Session_type>;

namespace session {
struct End {};
struct Loop {};
struct Send {
  Type_expr_ptr message;
  Session_type_ptr next;
};
struct Recv {
  Type_expr_ptr message;
  Session_type_ptr next;
};
struct Select {
  std::vector<std::pair<std::string, Session_type_ptr>> branches;
};
// Produced only by dual(); never written in source.
struct Offer {
  std::vector<std::pair<std::string, Session_type_ptr>> branches;
};
}  // namespace session

struct Session_type {
  std::variant<session::End, session::Loop, session::Send, session::Recv, session::Select,
               session::Offer>
      v;
};

Session_type_ptr make_session(Session_type s);

// The other endpoint's view: Send <-> Recv, Select <-> Offer, labels kept.
Session_type_ptr dual(const Session_type_ptr& s);

struct Protocol_decl {
  std::string name;
  Session_type_ptr session;
};

// ---------------------------------------------------------------- configuration values

struct Config_value;
using Config_value_ptr = std::shared_ptr<const Config_value>;
using Config_pairs = std::vector<std::pair<std::string, Config_value_ptr>>;

namespace config {
struct String {
  std::string text;
};
struct Number {
  double value = 0;
};
struct Bool {
  bool value = false;
};
struct List {
  std::vector<Config_value_ptr> items;
};
struct Dict {
  Config_pairs pairs;
};
// A bare (possibly dotted) name, resolved against value bindings while a
// program is collected.
struct Ident {
  std::string name;
};
}  // namespace config

struct Config_value {
  std::variant<config::String, config::Number, config::Bool, config::List, config::Dict,
               config::Ident>
      v;
};

Config_value_ptr make_config(Config_value c);

// ---------------------------------------------------------------- expressions

struct Expr;
using Expr_ptr = std::shared_ptr<const Expr>;

enum class Unop { neg, not_ };
enum class Binop { add, sub, mul, eq, neq, lt, gt, le, ge, and_, or_, in, subset };

namespace expr {
struct Null {};
struct Int {
  std::int64_t value = 0;
};
struct Number {
  double value = 0;
};
struct String {
  std::string text;
};
struct Bool {
  bool value = false;
};
// The empty path is the whole input, written ".".
struct Path {
  std::vector<std::string> parts;
};
struct Field_selector {
  std::string name;
};
struct Index_selector {
  std::int64_t index = 0;
};
using Selector = std::variant<Field_selector, Index_selector>;
struct Select {
  Expr_ptr base;
  Selector selector;
};
struct List {
  std::vector<Expr_ptr> items;
};
struct Distinct {
  Expr_ptr operand;
};
struct Cons {
  Expr_ptr head;
  Expr_ptr tail;
};
struct Unary {
  Unop op;
  Expr_ptr operand;
};
struct Binary {
  Binop op;
  Expr_ptr left;
  Expr_ptr right;
};
struct Object {
  std::vector<std::pair<std::string, Expr_ptr>> members;
};
}  // namespace expr

struct Expr {
  std::variant<expr::Null, expr::Int, expr::Number, expr::String, expr::Bool, expr::Path,
               expr::Select, expr::List, expr::Distinct, expr::Cons, expr::Unary, expr::Binary,
               expr::Object>
      v;
};

Expr_ptr make_expr(Expr e);

// ---------------------------------------------------------------- wiring

struct Port {
  std::string name;
};
struct Typed_port {
  std::string name;
  Type_expr_ptr type;
};
using Port_spec = std::variant<Port, Typed_port>;

struct Wire_node;
using Wire_node_ptr = std::shared_ptr<const Wire_node>;
// A non-empty ordered list of nodes, each feeding the next.
using Wiring_stmt = std::vector<Wire_node_ptr>;

namespace wire {
struct Process {
  std::string name;
  std::optional<Port_spec> port;
};
struct Filter {
  Expr_ptr expr;
};
struct Map {
  Expr_ptr expr;
};
struct Parallel {
  std::vector<Wiring_stmt> chains;
};
}  // namespace wire

struct Wire_node {
  std::variant<wire::Process, wire::Filter, wire::Map, wire::Parallel> v;
};

Wire_node_ptr make_wire_node(Wire_node n);

// ---------------------------------------------------------------- process bodies

struct Channel_decl {
  std::string name;
  // The element type T; the channel itself has type !T.
  Type_expr_ptr type;
  bool seeded = false;
};

struct Positional {
  std::string channel;
};
struct Keyword {
  std::string port;
  std::string channel;
};
using Spawn_arg = std::variant<Positional, Keyword>;

struct Spawn_stmt {
  std::string process;
  std::vector<Spawn_arg> args;
};

// Written `(channel1, channel2) <-> protocol as bound`.
struct Session_wire {
  std::string channel1;
  std::string channel2;
  std::string protocol;
  std::string bound;
};

struct Binding;

struct Sluice_body {
  std::vector<Binding> bindings;
  std::vector<Channel_decl> channels;
  std::vector<Spawn_stmt> spawns;
  std::vector<Wiring_stmt> wiring;
  std::vector<Session_wire> session_wires;
  // Names of the channels declared seeded, in declaration order; filled by
  // name resolution after parsing.
  std::vector<std::string> seeded;
};

// ---------------------------------------------------------------- implementations

// The nineteen builtin operations; the first nine can be named after
// `builtin`, the rest are used by later stages.
enum class Builtin_op {
  read,
  write,
  edit,
  grep,
  list,
  delete_,
  shell,
  check,
  call,
  id,
  copy,
  merge,
  discard,
  empty,
  barrier,
  format_json,
  parse_json,
  merge_any,
  merge_all,
};

// The ten implementation constants.
enum class Structural {
  id,
  copy,
  merge,
  discard,
  empty,
  barrier,
  format_json,
  parse_json,
  merge_any,
  merge_all,
};

namespace impl {
struct Agent {
  Config_pairs config;
};
struct Exec {
  Config_pairs config;
};
struct Sluice {
  std::vector<std::string> ports;
  std::shared_ptr<const Sluice_body> body;
};
struct Map {
  Expr_ptr expr;
};
struct Filter {
  Expr_ptr expr;
};
struct Project {
  std::int64_t index = 0;
};
struct Narrow {
  Type_expr_ptr target;
};
struct Tool {
  Config_pairs config;
};
// `tool name` where name is a process binding.
struct Lower {
  std::string process;
};
struct Builtin {
  Builtin_op op;
};
struct Tagger {
  std::vector<std::int64_t> indices;
  std::optional<std::string> label;
};
// Produced by later stages only; never in a surface tree.
struct Choice_tagger {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> entries;
};
struct Log {
  std::string label;
};
}  // namespace impl

using Impl = std::variant<Structural, impl::Agent, impl::Exec, impl::Sluice, impl::Map,
                          impl::Filter, impl::Project, impl::Narrow, impl::Tool, impl::Lower,
                          impl::Builtin, impl::Tagger, impl::Choice_tagger, impl::Log>;

// ---------------------------------------------------------------- bindings and programs

using Annotation = std::pair<std::string, Config_value_ptr>;

// `let name : input -> output = impl`. In a surface tree both types are
// absent when the source omits the annotation; in a core tree both are
// always present.
struct Binding {
  std::string name;
  std::vector<Annotation> annotations;
  std::optional<Type_expr_ptr> input;
  std::optional<Type_expr_ptr> output;
  Impl impl;
};

struct Type_decl {
  std::string name;
  Type_expr_ptr type;
};

struct Use_module {
  std::string name;
};
struct Use_file {
  std::string path;
};
using Use_decl = std::variant<Use_module, Use_file>;

struct Program {
  std::vector<Type_decl> types;
  std::vector<Protocol_decl> protocols;
  std::vector<Binding> bindings;
};

struct Raw_program {
  std::optional<std::string> module_name;
  std::vector<Use_decl> uses;
  Program program;
};

// The text after the last "." of a qualified name, or the whole name.
std::string short_name(std::string_view name);

}  // namespace language::syntax
