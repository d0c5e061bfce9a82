// Pieces shared by the sources of the JSON value: reading number texts
// (json_number.cpp), the simdjson parsing and the scalar writers that parse
// and rewrite both use (json.cpp), and the walk of rewrite
// (json_rewrite.cpp). Pure functions, except for the thread's parser that
// with_parser keeps; views point into the text they were made from.
#pragma once

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace language::json::internal {

namespace dom = simdjson::dom;

// Number texts -----------------------------------------------------------

// What a character of a JSON number is; a table, since every character of
// every float is looked up.
enum class Number_char : std::uint8_t { none, digit, point, exponent, sign };
inline constexpr std::array<Number_char, 256> number_chars = [] {
  std::array<Number_char, 256> t{};
  for (char c = '0'; c <= '9'; ++c) {
    t[static_cast<unsigned char>(c)] = Number_char::digit;
  }
  t['.'] = Number_char::point;
  t['e'] = Number_char::exponent;
  t['E'] = Number_char::exponent;
  t['+'] = Number_char::sign;
  t['-'] = Number_char::sign;
  return t;
}();

inline Number_char number_char(char c) { return number_chars[static_cast<unsigned char>(c)]; }

// Whether text is exactly one number in JSON syntax:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool number_syntax(std::string_view text);

// The decimal value of a number text, as 0.d1d2...dn x 10^exponent with d1
// and dn not zero.
struct Decimal {
  bool negative = false;
  // Written without a fraction and without an exponent.
  bool integer = true;
  // n, the count of significant digits; 0 for zero.
  std::size_t digits = 0;
  std::int64_t exponent = 0;
  // From d1 to dn in the text (a '.' may sit in between).
  std::string_view significant;
  // The whole text.
  std::string_view text;
};

// The decimal value of text, which must be in JSON number syntax (or be
// what std::to_chars prints for a finite double). Exponents too large for
// any double are cut to a size that still is.
Decimal decimal_of(std::string_view text);

// Whether a and b have the same value. Zeros are equal whatever their sign.
bool same_value(const Decimal& a, const Decimal& b);

// The shortest text that reads back as the finite double d.
struct Shortest {
  explicit Shortest(double d)
      : size(static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, d).ptr - buf)) {}
  std::string_view text() const { return {buf, size}; }

  char buf[32];
  std::size_t size;
};

// Whether d, the nearest double to the float f (a number written with a
// fraction or an exponent), holds it: whether the shortest text of d has
// f's value. When d had to be printed to tell, its shortest text is left in
// printed (which may hold it already).
bool double_holds(const Decimal& f, double d, std::optional<Shortest>& printed);

// The double nearest to the number text, infinite or zero when beyond the
// double range.
double nearest_double(std::string_view text);

// Whether the number text is kept as text rather than held in binary: an
// integer outside the 64-bit range, or a float no double holds.
bool kept_as_text(std::string_view text);

// The 64-bit integer equal to number, when its value is integral and in
// range.
std::optional<std::int64_t> exact_int(const Decimal& number);

// simdjson refuses integers past the uint64 range and floats past the double
// range. This returns text where every number kept as text is replaced by a
// zero of the same length ("0e000"), which simdjson reads, so that the
// positions of all numbers stay those of text; or nothing when text has no
// such number.
std::optional<std::string> texts_as_zeros(std::string_view text);

// A quick test, for the double d that simdjson read from the number text,
// that d surely holds it, and that most floats met in practice pass: a text
// of at most 16 characters, one of them a '.' or an exponent, has at most 15
// digits, and when d is between 1e-300 and 1e300 so is the text's value. A
// decimal of at most 15 significant digits there reads into a normal double
// whose shortest text has the same value, since no other decimal of 15
// digits or fewer reads into that double. (Integer literals that simdjson
// reads as doubles are past the uint64 range, so longer, or stand in for
// such a number and read as 0.)
inline bool double_plainly_holds(std::string_view text, double d) {
  const double magnitude = d < 0 ? -d : d;
  return text.size() <= 16 && magnitude >= 1e-300 && magnitude <= 1e300;
}

// Whether the double d, which simdjson read from the number text, holds it
// (see Value::number), for a text that fails double_plainly_holds. An
// integer literal is read as a double only past the uint64 range (or when
// it stands in for such a number), so it is never held. Leaves the shortest
// text of d in printed when it made it.
bool double_holds_text(std::string_view text, double d, std::optional<Shortest>& printed);

// The texts of the numbers of the document a parser holds, in document
// order, for the walks that build or print it: simdjson's document keeps
// numbers only in binary.
//
// simdjson's first stage records where every value starts, in document
// order, and a number is the only value that starts with '-' or a digit. The
// walk counts the numbers it passes and looks up only those it needs the
// text of (floats and integers past the int64 range), so an integer costs it
// one increment, and the search never goes back. simdjson keeps those starts
// in its parser's implementation member, public but undocumented: an upgrade
// of simdjson must keep it (the tests of numbers among strings and keys
// would catch a change).
class Number_texts {
 public:
  // text is the text the parser's document came from; the parser may have
  // read a copy of it in which some numbers were replaced by others of the
  // same length (texts_as_zeros). The parser's document and text must
  // outlive this.
  Number_texts(const dom::parser& parser, std::string_view text)
      : text_(text),
        starts_(parser.implementation->structural_indexes.get()),
        count_(parser.implementation->n_structural_indexes) {}

  // Passes a number whose text is not needed.
  void skip() { ++passed_; }

  // The text of the next number.
  std::string_view next();

 private:
  std::string_view text_;
  const std::uint32_t* starts_;
  std::uint32_t count_;
  // The next value start to look at.
  std::uint32_t at_ = 0;
  // Numbers the walk has passed, and numbers the search has passed.
  std::size_t passed_ = 0;
  std::size_t found_ = 0;
};

// Parsing ----------------------------------------------------------------

// Texts up to this size reuse the thread's parser; larger ones get a parser
// of their own so that one big message does not pin its buffers (about 15
// bytes per byte of text) for the lifetime of the thread. Every message of
// a pipeline is parsed, so the small ones must not allocate.
constexpr std::size_t reuse_limit = std::size_t{64} << 10;

// A parser for texts nested up to max_depth. Throws Parse_error.
dom::parser make_parser();

// Runs f with a parser for text of the given size: the thread's own, or for
// a big text one of its own.
template <typename F>
auto with_parser(std::size_t size, F f) {
  if (size > reuse_limit) {
    dom::parser parser = make_parser();
    return f(parser);
  }
  thread_local dom::parser parser = make_parser();
  return f(parser);
}

// The document of text in parser (which copies the text, so the document
// does not depend on it). The walks take the texts of its numbers from text
// itself, through Number_texts. Throws Parse_error.
dom::element parse_dom(dom::parser& parser, std::string_view text);

// Throws the Parse_error for text nested deeper than max_depth.
[[noreturn]] void fail_depth();

// Writing ----------------------------------------------------------------

void write_int(std::string& out, std::int64_t i);

// The shortest text of a finite double, with ".0" when it has neither a '.'
// nor an exponent, so that it reads back as a float.
void write_shortest(std::string& out, const Shortest& s);

// write_shortest for a double; JSON has no infinities or NaN: those print as
// null.
void write_float(std::string& out, double d);

}  // namespace language::json::internal
