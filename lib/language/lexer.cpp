/*
 * Turns source text into tokens one at a time. Lexer::next skips spaces, tabs, CR, newlines and
 * nested (* *) comments. It then reads a word, a quoted string, an unsigned number or an operator,
 * and records the line and column of its first byte. Words are checked against the keyword table,
 * with true and false becoming BOOL. Operators are matched in table order. tokenize calls next
 * until it gets an eof token and returns every token, eof included.
 */
#include "lib/language/lexer.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace language::lexer {
namespace {

// Pairs a reserved spelling with the token kind a word of exactly that text becomes.
struct Word {
  std::string_view text;
  Token_kind kind;
};

// Reserved words. "true" and "false" are BOOL and handled apart.
constexpr std::array<Word, 35> keywords{{
    {"type", Token_kind::type},
    {"let", Token_kind::let},
    {"use", Token_kind::use},
    {"module", Token_kind::module},
    {"protocol", Token_kind::protocol},
    {"sluice", Token_kind::sluice},
    {"agent", Token_kind::agent},
    {"exec", Token_kind::exec},
    {"tool", Token_kind::tool},
    {"builtin", Token_kind::builtin},
    {"spawn", Token_kind::spawn},
    {"channel", Token_kind::channel},
    {"seeded", Token_kind::seeded},
    {"as", Token_kind::as},
    {"string", Token_kind::prim_string},
    {"int", Token_kind::prim_int},
    {"number", Token_kind::prim_number},
    {"bool", Token_kind::prim_bool},
    {"json", Token_kind::prim_json},
    {"unit", Token_kind::unit},
    {"send", Token_kind::send},
    {"recv", Token_kind::recv},
    {"end", Token_kind::end},
    {"loop", Token_kind::loop},
    {"id", Token_kind::kw_id},
    {"copy", Token_kind::kw_copy},
    {"merge", Token_kind::kw_merge},
    {"discard", Token_kind::kw_discard},
    {"barrier", Token_kind::kw_barrier},
    {"narrow", Token_kind::kw_narrow},
    {"merge_any", Token_kind::kw_merge_any},
    {"_format_json", Token_kind::kw_format_json},
    {"_parse_json", Token_kind::kw_parse_json},
    {"null", Token_kind::null},
    {"not", Token_kind::not_},
}};

// Pairs an operator's text with its kind. Several spellings may share one kind, as with the two
// arrow forms.
struct Operator {
  std::string_view text;
  Token_kind kind;
};

// Longest first, so the first match is the longest one.
constexpr std::array<Operator, 31> operators{{
    {"<->", Token_kind::bidir},
    {"\xE2\x86\x92", Token_kind::arrow},
    {"\xE2\x86\x94", Token_kind::bidir},
    {"\xE2\x8A\x97", Token_kind::star},
    {"->", Token_kind::arrow},
    {"&&", Token_kind::ampamp},
    {"||", Token_kind::pipepipe},
    {"==", Token_kind::eqeq},
    {"!=", Token_kind::bangeq},
    {"<=", Token_kind::leq},
    {">=", Token_kind::geq},
    {"{", Token_kind::lbrace},
    {"}", Token_kind::rbrace},
    {"[", Token_kind::lbracket},
    {"]", Token_kind::rbracket},
    {"(", Token_kind::lparen},
    {")", Token_kind::rparen},
    {"<", Token_kind::langle},
    {">", Token_kind::rangle},
    {":", Token_kind::colon},
    {",", Token_kind::comma},
    {"=", Token_kind::equals},
    {"?", Token_kind::question},
    {"!", Token_kind::bang},
    {"|", Token_kind::bar},
    {"+", Token_kind::plus},
    {"-", Token_kind::minus},
    {"*", Token_kind::star},
    {".", Token_kind::dot},
    {"@", Token_kind::at},
    {";", Token_kind::semi},
}};

// Only ASCII letters and underscore count. A byte of 0x80 or above never starts a word, so
// non-ASCII text lexes only when it matches an operator spelling.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Maps each kind to its upper-case name. "?" is returned only for a value outside the listed
// kinds.
std::string_view token_name(Token_kind kind) {
  switch (kind) {
    case Token_kind::string: return "STRING";
    case Token_kind::num: return "NUM";
    case Token_kind::ident: return "IDENT";
    case Token_kind::bool_: return "BOOL";
    case Token_kind::type: return "TYPE";
    case Token_kind::let: return "LET";
    case Token_kind::use: return "USE";
    case Token_kind::module: return "MODULE";
    case Token_kind::protocol: return "PROTOCOL";
    case Token_kind::sluice: return "SLUICE";
    case Token_kind::agent: return "AGENT";
    case Token_kind::exec: return "EXEC";
    case Token_kind::tool: return "TOOL";
    case Token_kind::builtin: return "BUILTIN";
    case Token_kind::spawn: return "SPAWN";
    case Token_kind::channel: return "CHANNEL";
    case Token_kind::seeded: return "SEEDED";
    case Token_kind::as: return "AS";
    case Token_kind::prim_string: return "PRIM_STRING";
    case Token_kind::prim_int: return "PRIM_INT";
    case Token_kind::prim_number: return "PRIM_NUMBER";
    case Token_kind::prim_bool: return "PRIM_BOOL";
    case Token_kind::prim_json: return "PRIM_JSON";
    case Token_kind::unit: return "UNIT";
    case Token_kind::send: return "SEND";
    case Token_kind::recv: return "RECV";
    case Token_kind::end: return "END";
    case Token_kind::loop: return "LOOP";
    case Token_kind::kw_id: return "KW_ID";
    case Token_kind::kw_copy: return "KW_COPY";
    case Token_kind::kw_merge: return "KW_MERGE";
    case Token_kind::kw_discard: return "KW_DISCARD";
    case Token_kind::kw_barrier: return "KW_BARRIER";
    case Token_kind::kw_narrow: return "KW_NARROW";
    case Token_kind::kw_merge_any: return "KW_MERGE_ANY";
    case Token_kind::kw_format_json: return "KW_FORMAT_JSON";
    case Token_kind::kw_parse_json: return "KW_PARSE_JSON";
    case Token_kind::null: return "NULL";
    case Token_kind::not_: return "NOT";
    case Token_kind::arrow: return "ARROW";
    case Token_kind::bidir: return "BIDIR";
    case Token_kind::ampamp: return "AMPAMP";
    case Token_kind::pipepipe: return "PIPEPIPE";
    case Token_kind::eqeq: return "EQEQ";
    case Token_kind::bangeq: return "BANGEQ";
    case Token_kind::leq: return "LEQ";
    case Token_kind::geq: return "GEQ";
    case Token_kind::lbrace: return "LBRACE";
    case Token_kind::rbrace: return "RBRACE";
    case Token_kind::lbracket: return "LBRACKET";
    case Token_kind::rbracket: return "RBRACKET";
    case Token_kind::lparen: return "LPAREN";
    case Token_kind::rparen: return "RPAREN";
    case Token_kind::langle: return "LANGLE";
    case Token_kind::rangle: return "RANGLE";
    case Token_kind::colon: return "COLON";
    case Token_kind::comma: return "COMMA";
    case Token_kind::equals: return "EQUALS";
    case Token_kind::question: return "QUESTION";
    case Token_kind::bang: return "BANG";
    case Token_kind::bar: return "BAR";
    case Token_kind::plus: return "PLUS";
    case Token_kind::minus: return "MINUS";
    case Token_kind::star: return "STAR";
    case Token_kind::dot: return "DOT";
    case Token_kind::at: return "AT";
    case Token_kind::semi: return "SEMI";
    case Token_kind::eof: return "EOF";
  }
  return "?";
}

Lexer::Lexer(std::string_view text, std::string file_name)
    : text_(text), file_name_(std::move(file_name)) {}

// The column is 1-based and counted in bytes from line_start_. For example, a token at offset 10
// on a line starting at offset 7 is at column 4, and a multi-byte character takes more than one
// column.
void Lexer::mark_token_start() {
  token_line_ = line_;
  token_column_ = static_cast<int>(offset_ - line_start_ + 1);
}

// Comments nest. The depth counts openers against closers, so "(* (* *) *)" needs both closers.
// Newlines inside a comment still advance line_ and line_start_, so later tokens keep correct
// positions.
void Lexer::skip_comment() {
  // Called just after the opening "(*".
  int depth = 1;
  while (depth > 0) {
    if (offset_ >= text_.size()) {
      // The error points at the end of input: the token being read there.
      mark_token_start();
      throw Lexer_error("unterminated comment");
    }
    std::string_view rest = text_.substr(offset_);
    if (rest.starts_with("(*")) {
      ++depth;
      offset_ += 2;
    } else if (rest.starts_with("*)")) {
      --depth;
      offset_ += 2;
    } else {
      if (rest.front() == '\n') {
        ++line_;
        line_start_ = offset_ + 1;
      }
      ++offset_;
    }
  }
}

// The loop restarts after each skipped character or comment. mark_token_start runs at the top of
// each pass, so a token's position is that of its first byte, not of the whitespace before it.
Token Lexer::next() {
  for (;;) {
    mark_token_start();
    // At end of input, the token returned has only its position set. tokenize stops on a token of
    // kind eof.
    if (offset_ >= text_.size()) {
      Token token;
      token.line = token_line_;
      token.column = token_column_;
      return token;
    }
    std::string_view rest = text_.substr(offset_);
    char c = rest.front();
    // Only \n ends a line. \r is skipped like a space, so CRLF text counts each line once.
    if (c == '\n') {
      ++offset_;
      ++line_;
      line_start_ = offset_;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++offset_;
      continue;
    }
    if (rest.starts_with("(*")) {
      offset_ += 2;
      skip_comment();
      continue;
    }
    Token token;
    token.line = token_line_;
    token.column = token_column_;
    // A word runs through letters, digits and underscores, so "true1" is one IDENT and not BOOL.
    // True and false keep their text and set boolean. Other words are looked up in the keyword
    // table with a linear scan and stay IDENT when nothing matches.
    if (is_letter(c)) {
      std::size_t n = 1;
      while (n < rest.size() && (is_letter(rest[n]) || is_digit(rest[n]))) {
        ++n;
      }
      std::string_view word = rest.substr(0, n);
      offset_ += n;
      token.kind = Token_kind::ident;
      token.text = std::string(word);
      if (word == "true" || word == "false") {
        token.kind = Token_kind::bool_;
        token.boolean = word == "true";
        return token;
      }
      for (const Word& k : keywords) {
        if (k.text == word) {
          token.kind = k.kind;
          break;
        }
      }
      return token;
    }
    if (c == '"') {
      std::size_t n = 1;
      while (n < rest.size() && rest[n] != '"') {
        // A backslash steps over the next byte, so \" does not end the string. The step can move n
        // past the end, which the check below also catches.
        n += rest[n] == '\\' ? 2 : 1;
      }
      // The position reported is that of the opening quote, since no position was advanced.
      if (n >= rest.size()) {
        // No closing quote: the string rule does not match at all.
        throw Lexer_error("unexpected character: '\"'");
      }
      token.kind = Token_kind::string;
      // Only the bytes between the quotes are decoded, and the closing quote is consumed by the
      // step below.
      token.text = unescape(rest.substr(1, n - 1));
      offset_ += n + 1;
      return token;
    }
    // Numbers have no sign and no exponent, so "-1" lexes as MINUS then NUM. A fraction is taken
    // only when a digit follows the dot: "1.5" is one token, while "1." is NUM then DOT.
    if (is_digit(c)) {
      std::size_t n = 1;
      while (n < rest.size() && is_digit(rest[n])) {
        ++n;
      }
      if (n + 1 < rest.size() && rest[n] == '.' && is_digit(rest[n + 1])) {
        n += 2;
        while (n < rest.size() && is_digit(rest[n])) {
          ++n;
        }
      }
      token.kind = Token_kind::num;
      // from_chars ignores the locale; a value too large for a double is
      // reported as out of range and becomes infinity, as strtod would.
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + n, token.number);
      if (ec == std::errc::result_out_of_range) {
        token.number = std::numeric_limits<double>::infinity();
      }
      // The written text is kept next to the parsed double.
      token.text = std::string(rest.substr(0, n));
      offset_ += n;
      return token;
    }
    // Because operators are matched in table order, "<->" is tried before "<" and "->", so "a<->b"
    // yields a single BIDIR.
    for (const Operator& op : operators) {
      if (rest.starts_with(op.text)) {
        token.kind = op.kind;
        token.text = std::string(op.text);
        offset_ += op.text.size();
        return token;
      }
    }
    // Reached when no rule matches. Only the single byte at the position is named, even when it is
    // the first byte of a multi-byte character.
    throw Lexer_error(std::string("unexpected character: '") + c + "'");
  }
}

// The result always ends with exactly one eof token. A Lexer_error from next propagates and no
// partial list is returned.
std::vector<Token> tokenize(std::string_view text) {
  Lexer lexer(text);
  std::vector<Token> out;
  for (;;) {
    out.push_back(lexer.next());
    if (out.back().kind == Token_kind::eof) {
      return out;
    }
  }
}

// Decodes only \n, \t, \" and \\. Any other escape is kept as the backslash plus its character, so
// "\q" stays two bytes, and a final lone backslash is kept as is. The output is never longer than
// the body, hence the reserve.
std::string unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += e;
        break;
    }
  }
  return out;
}

}  // namespace language::lexer
