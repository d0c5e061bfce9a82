/*
 * Connects the hand-written lexer to the generated grammar and exposes the four parse entry
 * points. yylex is called by the grammar for each token: it records the token position for error
 * reports, tracks bracket depth to reject overly deep nesting, and maps the token kind to a
 * grammar symbol. parse_text runs the grammar over a shared Parse_context, collects the
 * declarations into a raw program, and runs inference when core form is requested. Lexer and other
 * runtime errors are turned into Parse_error with a position.
 */
#include "lib/language/parser.h"

#include <utility>

#include "lib/language/grammar.h"
#include "lib/language/infer.h"
#include "lib/language/lexer.h"
#include "lib/language/parser_internal.h"

namespace language::parser {
namespace detail {

// Updates last_line and last_column before anything can throw, so syntax and later errors are
// reported at the most recent token.
Grammar::symbol_type yylex(Parse_context& ctx) {
  using lexer::Token_kind;
  lexer::Token t = ctx.lexer.next();
  ctx.last_line = t.line;
  ctx.last_column = t.column;
  if (t.kind == Token_kind::lparen || t.kind == Token_kind::lbracket ||
      t.kind == Token_kind::lbrace) {
    // Depth counts every kind of opening bracket together, so mixed nesting like ([{ adds 3 toward
    // max_bracket_depth.
    if (++ctx.bracket_depth > max_bracket_depth) {
      throw Check_error("nesting too deep");
    }
  } else if ((t.kind == Token_kind::rparen || t.kind == Token_kind::rbracket ||
              t.kind == Token_kind::rbrace) &&
             ctx.bracket_depth > 0) {
    --ctx.bracket_depth;
  }
  // Only literal and identifier tokens carry a value. Their text is moved out of the token, since
  // the token is not used afterwards.
  switch (t.kind) {
    case Token_kind::string: return Grammar::make_STRING(std::move(t.text));
    case Token_kind::num: return Grammar::make_NUM(t.number);
    case Token_kind::ident: return Grammar::make_IDENT(std::move(t.text));
    case Token_kind::bool_: return Grammar::make_BOOL(t.boolean);
    case Token_kind::type: return Grammar::make_TYPE();
    case Token_kind::let: return Grammar::make_LET();
    case Token_kind::use: return Grammar::make_USE();
    case Token_kind::module: return Grammar::make_MODULE();
    case Token_kind::protocol: return Grammar::make_PROTOCOL();
    case Token_kind::sluice: return Grammar::make_SLUICE();
    case Token_kind::agent: return Grammar::make_AGENT();
    case Token_kind::exec: return Grammar::make_EXEC();
    case Token_kind::tool: return Grammar::make_TOOL();
    case Token_kind::builtin: return Grammar::make_BUILTIN();
    case Token_kind::spawn: return Grammar::make_SPAWN();
    case Token_kind::channel: return Grammar::make_CHANNEL();
    case Token_kind::seeded: return Grammar::make_SEEDED();
    case Token_kind::as: return Grammar::make_AS();
    case Token_kind::prim_string: return Grammar::make_PRIM_STRING();
    case Token_kind::prim_int: return Grammar::make_PRIM_INT();
    case Token_kind::prim_number: return Grammar::make_PRIM_NUMBER();
    case Token_kind::prim_bool: return Grammar::make_PRIM_BOOL();
    case Token_kind::prim_json: return Grammar::make_PRIM_JSON();
    case Token_kind::unit: return Grammar::make_UNIT();
    case Token_kind::send: return Grammar::make_SEND();
    case Token_kind::recv: return Grammar::make_RECV();
    case Token_kind::end: return Grammar::make_END();
    case Token_kind::loop: return Grammar::make_LOOP();
    case Token_kind::kw_id: return Grammar::make_KW_ID();
    case Token_kind::kw_copy: return Grammar::make_KW_COPY();
    case Token_kind::kw_merge: return Grammar::make_KW_MERGE();
    case Token_kind::kw_discard: return Grammar::make_KW_DISCARD();
    case Token_kind::kw_barrier: return Grammar::make_KW_BARRIER();
    case Token_kind::kw_narrow: return Grammar::make_KW_NARROW();
    case Token_kind::kw_merge_any: return Grammar::make_KW_MERGE_ANY();
    case Token_kind::kw_format_json: return Grammar::make_KW_FORMAT_JSON();
    case Token_kind::kw_parse_json: return Grammar::make_KW_PARSE_JSON();
    case Token_kind::null: return Grammar::make_NULL();
    case Token_kind::not_: return Grammar::make_NOT();
    case Token_kind::arrow: return Grammar::make_ARROW();
    case Token_kind::bidir: return Grammar::make_BIDIR();
    case Token_kind::ampamp: return Grammar::make_AMPAMP();
    case Token_kind::pipepipe: return Grammar::make_PIPEPIPE();
    case Token_kind::eqeq: return Grammar::make_EQEQ();
    case Token_kind::bangeq: return Grammar::make_BANGEQ();
    case Token_kind::leq: return Grammar::make_LEQ();
    case Token_kind::geq: return Grammar::make_GEQ();
    case Token_kind::lbrace: return Grammar::make_LBRACE();
    case Token_kind::rbrace: return Grammar::make_RBRACE();
    case Token_kind::lbracket: return Grammar::make_LBRACKET();
    case Token_kind::rbracket: return Grammar::make_RBRACKET();
    case Token_kind::lparen: return Grammar::make_LPAREN();
    case Token_kind::rparen: return Grammar::make_RPAREN();
    case Token_kind::langle: return Grammar::make_LANGLE();
    case Token_kind::rangle: return Grammar::make_RANGLE();
    case Token_kind::colon: return Grammar::make_COLON();
    case Token_kind::comma: return Grammar::make_COMMA();
    case Token_kind::equals: return Grammar::make_EQUALS();
    case Token_kind::question: return Grammar::make_QUESTION();
    case Token_kind::bang: return Grammar::make_BANG();
    case Token_kind::bar: return Grammar::make_BAR();
    case Token_kind::plus: return Grammar::make_PLUS();
    case Token_kind::minus: return Grammar::make_MINUS();
    case Token_kind::star: return Grammar::make_STAR();
    case Token_kind::dot: return Grammar::make_DOT();
    case Token_kind::at: return Grammar::make_AT();
    case Token_kind::semi: return Grammar::make_SEMI();
    case Token_kind::eof: return Grammar::make_YYEOF();
  }
  // Reached only for a value outside the listed kinds, which is then treated as end of input.
  return Grammar::make_YYEOF();
}

}  // namespace detail

namespace {

enum class Form { surface, core };

// Parses and collects `text` into a raw program, in core form when asked,
// turning every failure into a Parse_error at the last token read (the end
// of input for failures found after the whole file is read).
syntax::Raw_program parse_text(std::string_view text, Form form) {
  detail::Parse_context ctx(text);
  try {
    detail::Grammar grammar(ctx);
    // A nonzero result from parse means the grammar rejected the input, so the error is placed at
    // the last token read.
    if (grammar.parse() != 0) {
      throw Parse_error("syntax error", ctx.last_line, ctx.last_column);
    }
    syntax::Raw_program raw = detail::collect(std::move(ctx.decls));
    if (form == Form::core) {
      // Core form runs inference over the collected program. Surface form returns it unchanged.
      return infer::infer_raw_program_exn(raw);
    }
    return raw;
  } catch (const Parse_error&) {
    throw;
  } catch (const lexer::Lexer_error& e) {
    // Lexer failures use the lexer's own token position, because the failing token was never
    // returned and last_line still points at the previous token.
    throw Parse_error(e.message(), ctx.lexer.token_line(), ctx.lexer.token_column());
  } catch (const std::runtime_error& e) {
    throw Parse_error(e.what(), ctx.last_line, ctx.last_column);
  }
}

}  // namespace

// Both surface entry points skip inference. This one returns only the program part of the raw
// result.
syntax::Program parse_surface(std::string_view text) {
  return parse_text(text, Form::surface).program;
}

syntax::Raw_program parse_surface_raw(std::string_view text) {
  return parse_text(text, Form::surface);
}

// Core-form entry points run inference first, so inference errors also surface as Parse_error.
syntax::Program parse(std::string_view text) { return parse_text(text, Form::core).program; }

syntax::Raw_program parse_raw(std::string_view text) { return parse_text(text, Form::core); }

}  // namespace language::parser
