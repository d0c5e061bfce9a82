// Grammar of the sluice language. Generates the LR parser behind
// language::parser (parser.h); the actions build the declarations of
// parser_internal.h and run the checks of parser_checks.cpp.
//
// Every reduction waits for its lookahead token (no default reductions), and
// the tables are canonical LR(1), so a syntax error is reported at the
// offending token and a check that runs when a construct is complete sees
// the token after it as the last token read.
//
// Conflicts: none are left to Bison's defaults (%expect 0). Three kinds are
// resolved on purpose by precedence, always in favour of reading on:
//   - an identifier before "(" starts a call form, not a bare name followed
//     by a parenthesised item: `IDENT` as an impl, `IDENT` and
//     `name@port` as a wire atom, and `narrow` as a wire atom (BARE < LPAREN);
//   - "@" after a process name at the end of a wiring statement names a
//     port; it does not start the annotation of the next binding (BARE < AT);
//   - in an expression, an identifier after an operand is a comparison
//     operator ("in", "subset"), not the name of the next member of an object
//     literal written without a comma (BARE < IDENT).

%require "3.8"
%language "c++"
%skeleton "lalr1.cc"

%define api.namespace {language::parser::detail}
%define api.parser.class {Grammar}
%define api.value.type variant
%define api.token.constructor
%define api.token.prefix {TOK_}
%define lr.type canonical-lr
%define lr.default-reduction accepting
%define parse.assert

%expect 0
%param {Parse_context& ctx}

%code requires {
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/language/parser_internal.h"
}

%code {
namespace language::parser::detail {

// Hands the next token to the parser and remembers where it starts.
Grammar::symbol_type yylex(Parse_context& ctx);

namespace {

syntax::Expr_ptr mk(syntax::Expr e) { return syntax::make_expr(std::move(e)); }

syntax::Expr_ptr binary(Parse_context& ctx, syntax::Binop op, syntax::Expr_ptr l,
                        syntax::Expr_ptr r) {
  return ctx.depth.check(mk({syntax::expr::Binary{op, std::move(l), std::move(r)}}));
}

syntax::Wire_node_ptr process_node(std::string name, std::optional<syntax::Port_spec> port) {
  return syntax::make_wire_node({syntax::wire::Process{std::move(name), std::move(port)}});
}

template <class T>
std::vector<T> append(std::vector<T> list, T item) {
  list.push_back(std::move(item));
  return list;
}

}  // namespace
}  // namespace language::parser::detail
}

%token <std::string> STRING IDENT
%token <double> NUM
%token <bool> BOOL
%token TYPE LET USE MODULE PROTOCOL SLUICE AGENT EXEC TOOL BUILTIN SPAWN CHANNEL SEEDED AS
%token PRIM_STRING PRIM_INT PRIM_NUMBER PRIM_BOOL PRIM_JSON UNIT
%token SEND RECV END LOOP
%token KW_ID KW_COPY KW_MERGE KW_DISCARD KW_BARRIER KW_NARROW KW_MERGE_ANY
%token KW_FORMAT_JSON KW_PARSE_JSON
%token NULL NOT
%token ARROW BIDIR AMPAMP PIPEPIPE EQEQ BANGEQ LEQ GEQ
%token LBRACE RBRACE LBRACKET RBRACKET LPAREN RPAREN LANGLE RANGLE COLON COMMA EQUALS
%token QUESTION BANG BAR PLUS MINUS STAR DOT AT SEMI

%precedence BARE
%precedence LPAREN IDENT AT

%type <Top_decl> top_decl
%type <Pre_binding> process_binding
%type <syntax::Config_pairs> annotations
%type <syntax::Annotation> annotation config_item
%type <std::string> process_name qualified_name port_name field_name keyword_name
%type <std::vector<std::string>> dotted_ident port_list expr_path
%type <syntax::Type_expr_ptr> type_expr type_atom session_msg_type
%type <std::vector<syntax::Type_expr_ptr>> type_sum product_rest
%type <std::vector<syntax::Field>> field_items field_seq
%type <syntax::Field> field
%type <syntax::Session_type_ptr> session_type session_seq
%type <std::vector<Branch>> branches
%type <Branch> branch
%type <syntax::Config_value_ptr> config_value
%type <std::vector<syntax::Config_value_ptr>> config_list config_seq
%type <syntax::Config_pairs> config_items opt_config_items config_item_seq

%type <Pre_impl> impl inferred_process_impl common_impl
%type <syntax::Structural> structural
%type <Pre_sluice> body_items
%type <Body_item> body_item
%type <std::vector<syntax::Spawn_arg>> spawn_args
%type <syntax::Spawn_arg> spawn_arg
%type <syntax::Wiring_stmt> wire_element wire_chain
%type <syntax::Wire_node_ptr> wire_atom
%type <std::vector<syntax::Wiring_stmt>> parallel_chains
%type <std::string> wire_keyword
%type <syntax::Expr_ptr> expr expr_or expr_and expr_cmp expr_add expr_mul expr_unary
%type <syntax::Expr_ptr> expr_postfix expr_other expr_atom
%type <std::vector<syntax::Expr_ptr>> expr_list opt_expr_list
%type <syntax::Binop> cmp_op
%type <std::vector<Member>> members member_seq
%type <Member> member

%start file

%%

file:
  %empty
| file top_decl { ctx.decls.push_back(std::move($2)); }
;

top_decl:
  USE IDENT { $$ = syntax::Use_decl{syntax::Use_module{std::move($2)}}; }
| USE STRING { $$ = syntax::Use_decl{syntax::Use_file{std::move($2)}}; }
| MODULE IDENT { $$ = Module_decl{std::move($2)}; }
| annotations TYPE qualified_name EQUALS type_expr {
    $$ = syntax::Type_decl{std::move($3), std::move($5)};
  }
| annotations PROTOCOL IDENT EQUALS session_type {
    $$ = syntax::Protocol_decl{std::move($3), std::move($5)};
  }
| process_binding { $$ = std::move($1); }
| annotations LET qualified_name COLON type_expr EQUALS config_value {
    $$ = Value_binding{std::move($3), std::move($5), std::move($7)};
  }
| annotations LET qualified_name EQUALS config_value {
    $$ = Value_binding{std::move($3), std::nullopt, std::move($5)};
  }
;

process_binding:
  annotations LET qualified_name COLON type_expr ARROW type_expr EQUALS impl {
    $$ = Pre_binding{std::move($3), std::move($1), std::move($5), std::move($7), std::move($9)};
  }
| annotations LET qualified_name EQUALS inferred_process_impl {
    $$ = Pre_binding{std::move($3), std::move($1), std::nullopt, std::nullopt, std::move($5)};
  }
;

annotations:
  %empty { }
| annotations annotation { $$ = append(std::move($1), std::move($2)); }
;

annotation:
  AT IDENT config_value { $$ = syntax::Annotation{std::move($2), std::move($3)}; }
;

/* ---------------------------------------------------------------- names */

process_name:
  IDENT { $$ = std::move($1); }
| KW_ID { $$ = "id"; }
| KW_COPY { $$ = "copy"; }
| KW_MERGE { $$ = "merge"; }
| KW_DISCARD { $$ = "discard"; }
| KW_BARRIER { $$ = "barrier"; }
| KW_NARROW { $$ = "narrow"; }
| KW_MERGE_ANY { $$ = "merge_any"; }
;

qualified_name:
  process_name { $$ = std::move($1); }
| qualified_name DOT process_name { $$ = std::move($1) + "." + $3; }
;

port_name:
  IDENT { $$ = std::move($1); }
| SEND { $$ = "send"; }
| RECV { $$ = "recv"; }
| END { $$ = "end"; }
| KW_ID { $$ = "id"; }
| KW_COPY { $$ = "copy"; }
| KW_MERGE { $$ = "merge"; }
| KW_DISCARD { $$ = "discard"; }
| KW_BARRIER { $$ = "barrier"; }
| KW_MERGE_ANY { $$ = "merge_any"; }
;

dotted_ident:
  IDENT { $$ = {std::move($1)}; }
| dotted_ident DOT IDENT { $$ = append(std::move($1), std::move($3)); }
;

// A field of a record type or an object, a path component, or a projected
// field in wiring: an identifier or any keyword but null, not, true, false.
field_name:
  IDENT { $$ = std::move($1); }
| keyword_name { $$ = std::move($1); }
;

keyword_name:
  TYPE { $$ = "type"; }
| LET { $$ = "let"; }
| USE { $$ = "use"; }
| MODULE { $$ = "module"; }
| PROTOCOL { $$ = "protocol"; }
| SLUICE { $$ = "sluice"; }
| AGENT { $$ = "agent"; }
| EXEC { $$ = "exec"; }
| TOOL { $$ = "tool"; }
| BUILTIN { $$ = "builtin"; }
| SPAWN { $$ = "spawn"; }
| CHANNEL { $$ = "channel"; }
| SEEDED { $$ = "seeded"; }
| AS { $$ = "as"; }
| PRIM_STRING { $$ = "string"; }
| PRIM_INT { $$ = "int"; }
| PRIM_NUMBER { $$ = "number"; }
| PRIM_BOOL { $$ = "bool"; }
| PRIM_JSON { $$ = "json"; }
| UNIT { $$ = "unit"; }
| SEND { $$ = "send"; }
| RECV { $$ = "recv"; }
| END { $$ = "end"; }
| LOOP { $$ = "loop"; }
| KW_ID { $$ = "id"; }
| KW_COPY { $$ = "copy"; }
| KW_MERGE { $$ = "merge"; }
| KW_DISCARD { $$ = "discard"; }
| KW_BARRIER { $$ = "barrier"; }
| KW_NARROW { $$ = "narrow"; }
| KW_MERGE_ANY { $$ = "merge_any"; }
| KW_FORMAT_JSON { $$ = "_format_json"; }
| KW_PARSE_JSON { $$ = "_parse_json"; }
;

/* ---------------------------------------------------------------- types */

type_expr:
  type_sum {
    if ($1.size() == 1) {
      $$ = std::move($1.front());
    } else {
      $$ = syntax::make_sum(std::move($1));
    }
  }
;

type_sum:
  type_atom { $$ = {std::move($1)}; }
| type_sum BAR type_atom { $$ = append(std::move($1), std::move($3)); }
;

type_atom:
  UNIT { $$ = syntax::make_unit(); }
| PRIM_STRING { $$ = syntax::make_prim(syntax::Prim::string); }
| PRIM_INT { $$ = syntax::make_prim(syntax::Prim::int_); }
| PRIM_NUMBER { $$ = syntax::make_prim(syntax::Prim::number); }
| PRIM_BOOL { $$ = syntax::make_prim(syntax::Prim::bool_); }
| PRIM_JSON { $$ = syntax::make_prim(syntax::Prim::json); }
| qualified_name { $$ = syntax::make_named(std::move($1)); }
| LBRACKET type_expr RBRACKET { $$ = syntax::make_list(std::move($2)); }
| LBRACE field_items RBRACE { $$ = syntax::make_record(std::move($2)); }
| BANG type_atom { $$ = ctx.depth.check(syntax::make_stream(std::move($2))); }
| LPAREN type_expr RPAREN { $$ = std::move($2); }
| LPAREN type_expr COMMA product_rest RPAREN {
    $4.insert($4.begin(), std::move($2));
    $$ = syntax::make_product(std::move($4));
  }
;

product_rest:
  type_expr { $$ = {std::move($1)}; }
| product_rest COMMA type_expr { $$ = append(std::move($1), std::move($3)); }
;

// Items separated by a comma or by nothing, with one optional trailing comma.
field_items:
  %empty { }
| field_seq { $$ = std::move($1); }
| field_seq COMMA { $$ = std::move($1); }
;

field_seq:
  field { $$ = {std::move($1)}; }
| field_seq field { $$ = append(std::move($1), std::move($2)); }
| field_seq COMMA field { $$ = append(std::move($1), std::move($3)); }
;

field:
  field_name COLON type_expr { $$ = syntax::Field{std::move($1), std::move($3), false}; }
| field_name QUESTION COLON type_expr {
    $$ = syntax::Field{std::move($1), std::move($4), true};
  }
;

/* ---------------------------------------------------------------- session types */

session_type:
  session_seq { $$ = std::move($1); }
| LBRACE branches RBRACE { $$ = syntax::make_session({syntax::session::Select{std::move($2)}}); }
;

branches:
  branch { $$ = {std::move($1)}; }
| branches COMMA branch { $$ = append(std::move($1), std::move($3)); }
;

branch:
  IDENT COLON session_seq { $$ = Branch{std::move($1), std::move($3)}; }
;

session_seq:
  SEND session_msg_type DOT session_type {
    $$ = ctx.depth.check(
        syntax::make_session({syntax::session::Send{std::move($2), std::move($4)}}));
  }
| RECV session_msg_type DOT session_type {
    $$ = ctx.depth.check(
        syntax::make_session({syntax::session::Recv{std::move($2), std::move($4)}}));
  }
| LOOP { $$ = syntax::make_session({syntax::session::Loop{}}); }
| END { $$ = syntax::make_session({syntax::session::End{}}); }
;

session_msg_type:
  UNIT { $$ = syntax::make_unit(); }
| PRIM_STRING { $$ = syntax::make_prim(syntax::Prim::string); }
| PRIM_INT { $$ = syntax::make_prim(syntax::Prim::int_); }
| PRIM_NUMBER { $$ = syntax::make_prim(syntax::Prim::number); }
| PRIM_BOOL { $$ = syntax::make_prim(syntax::Prim::bool_); }
| PRIM_JSON { $$ = syntax::make_prim(syntax::Prim::json); }
| IDENT { $$ = syntax::make_named(std::move($1)); }
| LBRACKET type_expr RBRACKET { $$ = syntax::make_list(std::move($2)); }
| LBRACE field_items RBRACE { $$ = syntax::make_record(std::move($2)); }
| BANG session_msg_type { $$ = ctx.depth.check(syntax::make_stream(std::move($2))); }
| LPAREN type_expr RPAREN { $$ = std::move($2); }
| LPAREN type_expr COMMA product_rest RPAREN {
    $4.insert($4.begin(), std::move($2));
    $$ = syntax::make_product(std::move($4));
  }
;

/* ---------------------------------------------------------------- configuration values */

config_value:
  STRING { $$ = syntax::make_config({syntax::config::String{std::move($1)}}); }
| NUM { $$ = syntax::make_config({syntax::config::Number{$1}}); }
| BOOL { $$ = syntax::make_config({syntax::config::Bool{$1}}); }
| LBRACKET config_list RBRACKET {
    $$ = syntax::make_config({syntax::config::List{std::move($2)}});
  }
| LBRACE opt_config_items RBRACE {
    $$ = syntax::make_config({syntax::config::Dict{std::move($2)}});
  }
| dotted_ident {
    std::string name = $1.front();
    for (std::size_t i = 1; i < $1.size(); ++i) {
      name += "." + $1[i];
    }
    $$ = syntax::make_config({syntax::config::Ident{std::move(name)}});
  }
;

config_list:
  %empty { }
| config_seq { $$ = std::move($1); }
| config_seq COMMA { $$ = std::move($1); }
;

config_seq:
  config_value { $$ = {std::move($1)}; }
| config_seq config_value { $$ = append(std::move($1), std::move($2)); }
| config_seq COMMA config_value { $$ = append(std::move($1), std::move($3)); }
;

opt_config_items:
  %empty { }
| config_items { $$ = std::move($1); }
;

config_items:
  config_item_seq { $$ = std::move($1); }
| config_item_seq COMMA { $$ = std::move($1); }
;

config_item_seq:
  config_item { $$ = {std::move($1)}; }
| config_item_seq config_item { $$ = append(std::move($1), std::move($2)); }
| config_item_seq COMMA config_item { $$ = append(std::move($1), std::move($3)); }
;

config_item:
  IDENT COLON config_value { $$ = syntax::Annotation{std::move($1), std::move($3)}; }
;

/* ---------------------------------------------------------------- implementations */

impl:
  common_impl { $$ = std::move($1); }
| IDENT %prec BARE { $$ = Value_ref{std::move($1)}; }
| IDENT LPAREN expr_list RPAREN { $$ = call_form($1, $3, Call_site::typed); }
;

inferred_process_impl:
  common_impl { $$ = std::move($1); }
| IDENT LPAREN expr_list RPAREN { $$ = call_form($1, $3, Call_site::inferred); }
;

common_impl:
  AGENT LBRACE config_items RBRACE { $$ = syntax::Impl{syntax::impl::Agent{std::move($3)}}; }
| AGENT qualified_name { $$ = Value_ref{std::move($2)}; }
| EXEC LBRACE config_items RBRACE { $$ = syntax::Impl{syntax::impl::Exec{std::move($3)}}; }
| TOOL LBRACE config_items RBRACE { $$ = syntax::Impl{syntax::impl::Tool{std::move($3)}}; }
| TOOL qualified_name { $$ = Tool_ref{std::move($2)}; }
| BUILTIN LPAREN IDENT RPAREN { $$ = builtin_form($3); }
| KW_NARROW LPAREN type_expr RPAREN { $$ = syntax::Impl{syntax::impl::Narrow{std::move($3)}}; }
| structural { $$ = syntax::Impl{$1}; }
| SLUICE LPAREN port_list RPAREN LBRACE body_items RBRACE {
    $6.ports = std::move($3);
    $$ = std::make_shared<const Pre_sluice>(std::move($6));
  }
;

structural:
  KW_ID { $$ = syntax::Structural::id; }
| KW_COPY { $$ = syntax::Structural::copy; }
| KW_MERGE { $$ = syntax::Structural::merge; }
| KW_DISCARD { $$ = syntax::Structural::discard; }
| KW_BARRIER { $$ = syntax::Structural::barrier; }
| KW_MERGE_ANY { $$ = syntax::Structural::merge_any; }
| KW_FORMAT_JSON { $$ = syntax::Structural::format_json; }
| KW_PARSE_JSON { $$ = syntax::Structural::parse_json; }
;

port_list:
  IDENT { $$ = {std::move($1)}; }
| port_list COMMA IDENT { $$ = append(std::move($1), std::move($3)); }
;

/* ---------------------------------------------------------------- process bodies */

body_items:
  %empty { }
| body_items body_item {
    $$ = std::move($1);
    add_body_item($$, std::move($2));
  }
;

body_item:
  process_binding { $$ = std::move($1); }
| annotations LET qualified_name COLON BANG type_atom EQUALS CHANNEL {
    $$ = syntax::Channel_decl{std::move($3), std::move($6), false};
  }
| annotations LET qualified_name COLON BANG type_atom EQUALS SEEDED CHANNEL {
    $$ = syntax::Channel_decl{std::move($3), std::move($6), true};
  }
| SPAWN qualified_name LPAREN spawn_args RPAREN {
    $$ = syntax::Spawn_stmt{std::move($2), std::move($4)};
  }
| LPAREN IDENT COMMA IDENT RPAREN BIDIR qualified_name AS IDENT {
    $$ = syntax::Session_wire{std::move($2), std::move($4), std::move($7), std::move($9)};
  }
| wire_element SEMI wire_chain {
    $1.insert($1.end(), $3.begin(), $3.end());
    $$ = std::move($1);
  }
;

spawn_args:
  spawn_arg { $$ = {std::move($1)}; }
| spawn_args COMMA spawn_arg { $$ = append(std::move($1), std::move($3)); }
;

spawn_arg:
  IDENT { $$ = syntax::Positional{std::move($1)}; }
| IDENT EQUALS IDENT { $$ = syntax::Keyword{std::move($1), std::move($3)}; }
;

/* ---------------------------------------------------------------- wiring */

wire_chain:
  wire_element { $$ = std::move($1); }
| wire_chain SEMI wire_element {
    $1.insert($1.end(), $3.begin(), $3.end());
    $$ = std::move($1);
  }
;

// `.f` after a node projects the field f.
wire_element:
  wire_atom { $$ = {std::move($1)}; }
| wire_element DOT field_name {
    $$ = append(std::move($1), syntax::make_wire_node({syntax::wire::Map{
        mk({syntax::expr::Path{{std::move($3)}}})}}));
  }
;

wire_atom:
  IDENT %prec BARE { $$ = process_node(std::move($1), std::nullopt); }
| IDENT AT port_name %prec BARE {
    $$ = process_node(std::move($1), syntax::Port{std::move($3)});
  }
| IDENT AT port_name LPAREN type_expr RPAREN {
    $$ = process_node(std::move($1), syntax::Typed_port{std::move($3), std::move($5)});
  }
| wire_keyword %prec BARE { $$ = process_node(std::move($1), std::nullopt); }
| wire_keyword AT port_name %prec BARE {
    $$ = process_node(std::move($1), syntax::Port{std::move($3)});
  }
| wire_keyword AT port_name LPAREN type_expr RPAREN {
    $$ = process_node(std::move($1), syntax::Typed_port{std::move($3), std::move($5)});
  }
| KW_NARROW %prec BARE { $$ = process_node("narrow", std::nullopt); }
| KW_NARROW AT port_name %prec BARE {
    $$ = process_node("narrow", syntax::Port{std::move($3)});
  }
| KW_NARROW AT port_name LPAREN type_expr RPAREN {
    $$ = process_node("narrow", syntax::Typed_port{std::move($3), std::move($5)});
  }
| IDENT LPAREN expr RPAREN { $$ = inline_operation($1, std::move($3)); }
| KW_NARROW LPAREN type_expr RPAREN {
    throw Check_error("narrow() is only allowed in bindings, not inline wiring");
  }
| LPAREN wire_chain STAR parallel_chains RPAREN {
    $4.insert($4.begin(), std::move($2));
    $$ = syntax::make_wire_node({syntax::wire::Parallel{std::move($4)}});
  }
;

wire_keyword:
  KW_ID { $$ = "id"; }
| KW_COPY { $$ = "copy"; }
| KW_MERGE { $$ = "merge"; }
| KW_DISCARD { $$ = "discard"; }
| KW_BARRIER { $$ = "barrier"; }
| KW_MERGE_ANY { $$ = "merge_any"; }
;

parallel_chains:
  wire_chain { $$ = {std::move($1)}; }
| parallel_chains STAR wire_chain { $$ = append(std::move($1), std::move($3)); }
;

/* ---------------------------------------------------------------- expressions */

expr:
  expr_or { $$ = std::move($1); }
;

expr_or:
  expr_and { $$ = std::move($1); }
| expr_or PIPEPIPE expr_and { $$ = binary(ctx, syntax::Binop::or_, std::move($1), std::move($3)); }
;

expr_and:
  expr_cmp { $$ = std::move($1); }
| expr_and AMPAMP expr_cmp { $$ = binary(ctx, syntax::Binop::and_, std::move($1), std::move($3)); }
;

expr_cmp:
  expr_add %prec BARE { $$ = std::move($1); }
| expr_add cmp_op expr_add { $$ = binary(ctx, $2, std::move($1), std::move($3)); }
;

cmp_op:
  EQEQ { $$ = syntax::Binop::eq; }
| EQUALS { $$ = syntax::Binop::eq; }
| BANGEQ { $$ = syntax::Binop::neq; }
| LANGLE { $$ = syntax::Binop::lt; }
| RANGLE { $$ = syntax::Binop::gt; }
| LEQ { $$ = syntax::Binop::le; }
| GEQ { $$ = syntax::Binop::ge; }
| IDENT { $$ = word_operator($1); }
;

expr_add:
  expr_mul { $$ = std::move($1); }
| expr_add PLUS expr_mul { $$ = binary(ctx, syntax::Binop::add, std::move($1), std::move($3)); }
| expr_add MINUS expr_mul { $$ = binary(ctx, syntax::Binop::sub, std::move($1), std::move($3)); }
;

expr_mul:
  expr_unary { $$ = std::move($1); }
| expr_mul STAR expr_unary { $$ = binary(ctx, syntax::Binop::mul, std::move($1), std::move($3)); }
;

expr_unary:
  MINUS expr_unary { $$ = ctx.depth.check(mk({syntax::expr::Unary{syntax::Unop::neg, std::move($2)}})); }
| NOT expr_unary { $$ = ctx.depth.check(mk({syntax::expr::Unary{syntax::Unop::not_, std::move($2)}})); }
| expr_postfix { $$ = std::move($1); }
;

// A dot after a path extends the path; after anything else it selects a
// field.
expr_postfix:
  expr_path { $$ = mk({syntax::expr::Path{std::move($1)}}); }
| expr_other { $$ = std::move($1); }
;

expr_path:
  field_name { $$ = {std::move($1)}; }
| expr_path DOT field_name { $$ = append(std::move($1), std::move($3)); }
;

expr_other:
  expr_atom { $$ = std::move($1); }
| expr_path LBRACKET NUM RBRACKET {
    $$ = ctx.depth.check(index_selector(mk({syntax::expr::Path{std::move($1)}}), $3));
  }
| expr_other DOT field_name {
    $$ = ctx.depth.check(
        mk({syntax::expr::Select{std::move($1), syntax::expr::Field_selector{std::move($3)}}}));
  }
| expr_other LBRACKET NUM RBRACKET { $$ = ctx.depth.check(index_selector(std::move($1), $3)); }
;

expr_atom:
  NULL { $$ = mk({syntax::expr::Null{}}); }
| NUM { $$ = number_literal($1); }
| STRING { $$ = mk({syntax::expr::String{std::move($1)}}); }
| BOOL { $$ = mk({syntax::expr::Bool{$1}}); }
| DOT { $$ = mk({syntax::expr::Path{}}); }
| LPAREN expr RPAREN { $$ = std::move($2); }
| LBRACKET opt_expr_list RBRACKET { $$ = mk({syntax::expr::List{std::move($2)}}); }
| LBRACE members RBRACE { $$ = mk({syntax::expr::Object{std::move($2)}}); }
| IDENT LPAREN expr RPAREN { $$ = intrinsic1($1, std::move($3)); }
| IDENT LPAREN expr COMMA expr RPAREN { $$ = intrinsic2($1, std::move($3), std::move($5)); }
;

opt_expr_list:
  %empty { }
| expr_list { $$ = std::move($1); }
;

expr_list:
  expr { $$ = {std::move($1)}; }
| expr_list COMMA expr { $$ = append(std::move($1), std::move($3)); }
;

members:
  %empty { }
| member_seq { $$ = std::move($1); }
| member_seq COMMA { $$ = std::move($1); }
;

member_seq:
  member { $$ = {std::move($1)}; }
| member_seq member { $$ = append(std::move($1), std::move($2)); }
| member_seq COMMA member { $$ = append(std::move($1), std::move($3)); }
;

member:
  field_name COLON expr { $$ = Member{std::move($1), std::move($3)}; }
;

%%

namespace language::parser::detail {

// The driver reports "syntax error" at the last token read when parse()
// fails; nothing more to record here.
void Grammar::error(const std::string&) {}

}  // namespace language::parser::detail
