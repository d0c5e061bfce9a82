// Parser of the sluice language: source text to a program. Runs the lexer and
// the generated grammar, then collects the declarations into a program and
// resolves value names and references. Pure functions; safe to call from any
// thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/language/syntax.h"

namespace language::parser {

// Any failure of parsing: "syntax error", a lexer error, or the message of a
// check, with the line (from 1) and 1-based column of the start of the last
// token read when it happened (for a check on a complete construct, as a
// rule the token after it; for errors found once the whole file is read,
// the end of input).
class Parse_error : public std::runtime_error {
 public:
  Parse_error(const std::string& message, int line, int column)
      : std::runtime_error(message), message_(message), line_(line), column_(column) {}

  // The whole message; unlike what(), keeps a NUL byte that an
  // "unexpected character" message may quote.
  const std::string& message() const { return message_; }

  int line() const { return line_; }
  int column() const { return column_; }

 private:
  std::string message_;
  int line_;
  int column_;
};

// The program in surface form: a binding written `let name = impl` has no
// input or output type. Throws Parse_error.
syntax::Program parse_surface(std::string_view text);

// parse_surface plus what the module loader needs: the module name and the
// `use` declarations. Throws Parse_error.
syntax::Raw_program parse_surface_raw(std::string_view text);

// The program in core form: the surface program with every binding's
// boundary checked or inferred. Throws Parse_error, also for a failure of
// inference (positioned at the end of input).
syntax::Program parse(std::string_view text);
syntax::Raw_program parse_raw(std::string_view text);

}  // namespace language::parser
