// Lexer of the sluice language: turns source bytes into tokens, skipping
// blanks and nested (* comments *), and tracks the line and column of every
// token. Accepts any byte string: bad input ends in a Lexer_error, never in
// undefined behaviour. A Lexer reads a view of text that must outlive it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace language::lexer {

// The 68 tokens. Keyword and operator enumerators are named after their
// token; `eof` ends every token stream.
enum class Token_kind : std::uint8_t {
  // with a value
  string,
  num,
  ident,
  bool_,
  // declaration keywords
  type,
  let,
  use,
  module,
  protocol,
  sluice,
  agent,
  exec,
  tool,
  builtin,
  spawn,
  channel,
  seeded,
  as,
  // type keywords
  prim_string,
  prim_int,
  prim_number,
  prim_bool,
  prim_json,
  unit,
  // session keywords
  send,
  recv,
  end,
  loop,
  // structural keywords
  kw_id,
  kw_copy,
  kw_merge,
  kw_discard,
  kw_barrier,
  kw_narrow,
  kw_merge_any,
  kw_format_json,
  kw_parse_json,
  // expression keywords
  null,
  not_,
  // two-character operators (and the three-character "<->")
  arrow,
  bidir,
  ampamp,
  pipepipe,
  eqeq,
  bangeq,
  leq,
  geq,
  // one-character tokens
  lbrace,
  rbrace,
  lbracket,
  rbracket,
  lparen,
  rparen,
  langle,
  rangle,
  colon,
  comma,
  equals,
  question,
  bang,
  bar,
  plus,
  minus,
  star,
  dot,
  at,
  semi,
  // end of input
  eof,
};

// The upper-case name of a token kind ("IDENT", "KW_MERGE_ANY", "EOF").
std::string_view token_name(Token_kind kind);

// One token. `text` holds the identifier, the unescaped string, or the
// keyword's word; `number` the value of a NUM; `boolean` that of a BOOL.
// `line` counts from 1; `column` is the 1-based byte column of the first
// character (offset minus line start plus 1).
struct Token {
  Token_kind kind = Token_kind::eof;
  std::string text;
  double number = 0;
  bool boolean = false;
  int line = 1;
  int column = 1;

  bool operator==(const Token&) const = default;
};

// Bad input: "unexpected character: '%c'" or "unterminated comment". Carries
// no position; Lexer::token_line/token_column give the start of the token
// being read when it was thrown.
class Lexer_error : public std::runtime_error {
 public:
  explicit Lexer_error(const std::string& message)
      : std::runtime_error(message), message_(message) {}

  // The whole message, including a NUL byte quoted from the input, which
  // what() would cut off.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Pull lexer over a text that must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view text, std::string file_name = "");

  // The next token, skipping blanks and comments; `eof` at the end, and
  // again on every later call. Throws Lexer_error on bad input.
  Token next();

  // Start of the token most recently read (or being read when next()
  // threw): the position callers attach to errors.
  int token_line() const { return token_line_; }
  int token_column() const { return token_column_; }
  const std::string& file_name() const { return file_name_; }

 private:
  void mark_token_start();
  void skip_comment();

  std::string_view text_;
  std::string file_name_;
  // Position record: current line (from 1), offset at which it begins, and
  // the current absolute offset.
  int line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t offset_ = 0;
  int token_line_ = 1;
  int token_column_ = 1;
};

// Every token of `text` up to and including `eof`. Throws Lexer_error.
std::vector<Token> tokenize(std::string_view text);

// The unescaped content of a string literal's body (without quotes):
// \n, \t, \" and \\ are replaced; any other backslash pair is kept as is.
std::string unescape(std::string_view body);

}  // namespace language::lexer
