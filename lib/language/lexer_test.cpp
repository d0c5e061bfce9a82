/*
 * Tests the lexer through its public entry points. Table-driven cases feed text to tokenize,
 * either directly or through the kinds helper that joins token names, or to a Lexer, and compare
 * token kinds, values, line/column positions and error messages. Each table loop wraps its case in
 * SCOPED_TRACE so that a failure names its input. The error test reads token_line and token_column
 * after next() has thrown, so it relies on the Lexer keeping the start of the token it was
 * reading.
 */
#include "lib/language/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace language::lexer {
namespace {

// The token names of `text`, space separated, without the final EOF.
std::string kinds(std::string_view text) {
  std::string out;
  for (const Token& t : tokenize(text)) {
    // EOF is dropped, so empty or blank input gives the empty string, which is what the last two
    // table cases expect.
    if (t.kind != Token_kind::eof) {
      // The separator goes in only once out is non-empty, so there is never a leading space: "a b"
      // gives "IDENT IDENT".
      out += (out.empty() ? "" : " ") + std::string(token_name(t.kind));
    }
  }
  return out;
}

// Each case pins one rule of longest match or keyword priority. "merge_anything" stays one IDENT
// instead of KW_MERGE_ANY plus a tail, "<=>" splits as LEQ then RANGLE, and "1e5" is NUM then
// IDENT because exponents are not part of a number.
TEST(Lexer, LongestMatchAndRulePriority) {
  struct Case {
    std::string text;
    std::string kinds;
  };
  const std::vector<Case> cases = {
      {"merge_any", "KW_MERGE_ANY"},
      {"merge_anything merge_ merge", "IDENT IDENT KW_MERGE"},
      {"agents type_of _x _format_json _parse_json", "IDENT IDENT IDENT KW_FORMAT_JSON KW_PARSE_JSON"},
      {"type let use module protocol sluice agent exec tool builtin spawn channel seeded as",
       "TYPE LET USE MODULE PROTOCOL SLUICE AGENT EXEC TOOL BUILTIN SPAWN CHANNEL SEEDED AS"},
      {"string int number bool json unit send recv end loop",
       "PRIM_STRING PRIM_INT PRIM_NUMBER PRIM_BOOL PRIM_JSON UNIT SEND RECV END LOOP"},
      {"id copy discard barrier narrow null not true false",
       "KW_ID KW_COPY KW_DISCARD KW_BARRIER KW_NARROW NULL NOT BOOL BOOL"},
      {"map filter project tagger log distinct cons in subset read",
       "IDENT IDENT IDENT IDENT IDENT IDENT IDENT IDENT IDENT IDENT"},
      {"a->b", "IDENT ARROW IDENT"},
      {"<-", "LANGLE MINUS"},
      {"<->", "BIDIR"},
      {"<=> >= <", "LEQ RANGLE GEQ LANGLE"},
      {"1.5", "NUM"},
      {"1.x", "NUM DOT IDENT"},
      {"1.", "NUM DOT"},
      {".5", "DOT NUM"},
      {"-3", "MINUS NUM"},
      {"1e5", "NUM IDENT"},
      {"= == ! != =>", "EQUALS EQEQ BANG BANGEQ EQUALS RANGLE"},
      {"&& || |||", "AMPAMP PIPEPIPE PIPEPIPE BAR"},
      {"{}[]():,?@;+*.", "LBRACE RBRACE LBRACKET RBRACKET LPAREN RPAREN COLON COMMA QUESTION AT "
                         "SEMI PLUS STAR DOT"},
      {"\xE2\x86\x92 \xE2\x86\x94 \xE2\x8A\x97", "ARROW BIDIR STAR"},
      {"a (* x (* y *) z *) b", "IDENT IDENT"},
      {"(*)*) x", "IDENT"},
      {"*)", "STAR RPAREN"},
      {"( *", "LPAREN STAR"},
      {"\"a\" \"\"", "STRING STRING"},
      {"", ""},
      {" \t\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kinds(c.text), c.kinds);
  }
}

TEST(Lexer, TokenValues) {
  // Nine tokens with EOF. They cover string escapes, integer, fractional and leading-zero numbers
  // (007 reads as 7), both booleans and identifier text.
  auto tokens = tokenize("\"a\\qb\" \"l\\n\\t\\\"\\\\x\" 42 0.25 007 true false name");
  ASSERT_EQ(tokens.size(), 9u);
  EXPECT_EQ(tokens[0].text, "a\\qb");
  // The unknown escape \q keeps both of its bytes, so the text is a, backslash, q, b: four bytes,
  // not three.
  EXPECT_EQ(tokens[0].text.size(), 4u);
  EXPECT_EQ(tokens[1].text, "l\n\t\"\\x");
  EXPECT_EQ(tokens[2].number, 42);
  EXPECT_EQ(tokens[3].number, 0.25);
  EXPECT_EQ(tokens[4].number, 7);
  EXPECT_TRUE(tokens[5].boolean);
  EXPECT_FALSE(tokens[6].boolean);
  EXPECT_EQ(tokens[7].kind, Token_kind::ident);
  EXPECT_EQ(tokens[7].text, "name");
  EXPECT_EQ(tokens[8].kind, Token_kind::eof);
}

TEST(Lexer, UnescapeKeepsUnknownPairs) {
  EXPECT_EQ(unescape("a\\qb"), "a\\qb");
  EXPECT_EQ(unescape("\\n\\t\\\"\\\\"), "\n\t\"\\");
  // A lone trailing backslash is kept as it is, with nothing read past the end of the body.
  EXPECT_EQ(unescape("x\\"), "x\\");
}

TEST(Lexer, HugeNumbersDoNotFail) {
  // Four hundred nines exceed the range of a double. The lexer gives infinity instead of throwing,
  // and the input is still exactly one NUM plus EOF.
  auto tokens = tokenize(std::string(400, '9'));
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(std::isinf(tokens[0].number));
}

TEST(Lexer, LinesAndColumns) {
  struct Case {
    std::string text;
    // line:column of every token, EOF included.
    std::vector<std::pair<int, int>> positions;
  };
  const std::vector<Case> cases = {
      {"a b", {{1, 1}, {1, 3}, {1, 4}}},
      {"a\n  b\n", {{1, 1}, {2, 3}, {3, 1}}},
      {"\tx\r\ny", {{1, 2}, {2, 1}, {2, 2}}},
      // A line break inside a string does not start a new line: the column
      // keeps counting from the start of the line the string began on.
      {"\"x\ny\" z\nw", {{1, 1}, {1, 7}, {2, 1}, {2, 2}}},
      // Line breaks inside comments do.
      {"(* a\n b *) c", {{2, 7}, {2, 8}}},
      {"a (* \n\n *)\n", {{1, 1}, {4, 1}}},
      {"\xE2\x86\x92x", {{1, 1}, {1, 4}, {1, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<int, int>> got;
    for (const Token& t : tokenize(c.text)) {
      got.emplace_back(t.line, t.column);
    }
    EXPECT_EQ(got, c.positions);
  }
}

TEST(Lexer, Errors) {
  struct Case {
    std::string text;
    std::string message;
    int line;
    int column;
  };
  // An unterminated string is reported as an unexpected quote at the string's own start. An
  // unterminated comment is reported where the input runs out: "(* (* *)" is eight bytes, hence
  // column 9.
  const std::vector<Case> cases = {
      {"a & b", "unexpected character: '&'", 1, 3},
      {"#", "unexpected character: '#'", 1, 1},
      {"x /", "unexpected character: '/'", 1, 3},
      {"'", "unexpected character: '''", 1, 1},
      {"\n\"abc", "unexpected character: '\"'", 2, 1},
      {"\"abc\\\"", "unexpected character: '\"'", 1, 1},
      {"\"abc\\", "unexpected character: '\"'", 1, 1},
      {"\xC3\xA9", "unexpected character: '\xC3'", 1, 1},
      {"\xE2\x86\x93", "unexpected character: '\xE2'", 1, 1},
      {"\x7F", "unexpected character: '\x7F'", 1, 1},
      {std::string("\0", 1), std::string("unexpected character: '\0'", 25), 1, 1},
      {"(*", "unterminated comment", 1, 3},
      {"(* (* *)", "unterminated comment", 1, 9},
      {"a\n(* x\n y", "unterminated comment", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The Lexer holds a view of c.text, which lives for the whole iteration.
    Lexer lexer(c.text);
    try {
      while (lexer.next().kind != Token_kind::eof) {
      }
      ADD_FAILURE() << "no error";
    } catch (const Lexer_error& e) {
      EXPECT_EQ(e.message(), c.message);
      // The position read here is the start of the token that was being read when next() threw,
      // not a position stored in the exception.
      EXPECT_EQ(lexer.token_line(), c.line);
      EXPECT_EQ(lexer.token_column(), c.column);
    }
  }
}

TEST(Lexer, EofRepeats) {
  // After the single identifier, every further call gives eof again rather than throwing or
  // reading past the end.
  Lexer lexer("x");
  EXPECT_EQ(lexer.next().kind, Token_kind::ident);
  EXPECT_EQ(lexer.next().kind, Token_kind::eof);
  EXPECT_EQ(lexer.next().kind, Token_kind::eof);
}

}  // namespace
}  // namespace language::lexer
