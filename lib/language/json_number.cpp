// Number texts: the decimal value of a number as written, compared without
// building anything, so that the common numbers cost a scan of their few
// characters; and where a parsed document's numbers are written.
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "lib/language/json_internal.h"

namespace language::json::internal {

namespace {

// Exponents are read up to this size; anything larger is as far beyond the
// double range as it needs to be, and the sums below cannot overflow.
constexpr std::int64_t exponent_cap = std::int64_t{1} << 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether the nearest double surely holds the float f, with no need to print
// it: a decimal of at most 15 significant digits between 1e-307 and 1e308
// reads into a normal double whose shortest text has that same value, since
// no other decimal of 15 digits or fewer reads into the same double.
bool plainly_held(const Decimal& f) {
  return f.digits == 0 || (f.digits <= 15 && f.exponent >= -306 && f.exponent <= 308);
}

}  // namespace

bool number_syntax(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && is_digit(text[i])) {
      ++i;
    }
    return i > start;
  };
  if (i < n && text[i] == '-') {
    ++i;
  }
  if (i < n && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  return i == n;
}

Decimal decimal_of(std::string_view text) {
  Decimal d;
  d.text = text;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  // Digits are counted without the point: digit is the index of the next
  // one, and first_digit and last_digit those of d1 and dn.
  std::size_t digit = 0;
  std::size_t before_point = std::string_view::npos;
  std::size_t first = std::string_view::npos;
  std::size_t last = 0;
  std::size_t first_digit = 0;
  std::size_t last_digit = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '.') {
      before_point = digit;
      d.integer = false;
      continue;
    }
    if (c == 'e' || c == 'E') {
      break;
    }
    if (c != '0') {
      if (first == std::string_view::npos) {
        first = i;
        first_digit = digit;
      }
      last = i;
      last_digit = digit;
    }
    ++digit;
  }
  if (before_point == std::string_view::npos) {
    before_point = digit;
  }
  std::int64_t exponent = 0;
  if (i < n) {
    d.integer = false;
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
      negative = text[i] == '-';
      ++i;
    }
    for (; i < n; ++i) {
      if (exponent < exponent_cap) {
        exponent = exponent * 10 + (text[i] - '0');
      }
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  if (first == std::string_view::npos) {
    return d;
  }
  d.digits = last_digit - first_digit + 1;
  d.exponent =
      static_cast<std::int64_t>(before_point) - static_cast<std::int64_t>(first_digit) + exponent;
  d.significant = text.substr(first, last - first + 1);
  return d;
}

bool same_value(const Decimal& a, const Decimal& b) {
  if (a.digits == 0 || b.digits == 0) {
    return a.digits == b.digits;
  }
  if (a.negative != b.negative || a.exponent != b.exponent || a.digits != b.digits) {
    return false;
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.significant.size() && j < b.significant.size()) {
    if (a.significant[i] == '.') {
      ++i;
    } else if (b.significant[j] == '.') {
      ++j;
    } else if (a.significant[i++] != b.significant[j++]) {
      return false;
    }
  }
  return true;
}

bool double_holds(const Decimal& f, double d, std::optional<Shortest>& printed) {
  if (plainly_held(f)) {
    return true;
  }
  if (!std::isfinite(d)) {
    return false;
  }
  if (!printed) {
    printed.emplace(d);
  }
  const std::string_view shortest = printed->text();
  return shortest == f.text || same_value(f, decimal_of(shortest));
}

bool double_holds_text(std::string_view text, double d, std::optional<Shortest>& printed) {
  // Most long floats were written by a shortest-form printer, ours included,
  // so printing d tells at once. (Only a float prints as a text simdjson
  // reads as a double.)
  if (std::isfinite(d)) {
    printed.emplace(d);
    if (printed->text() == text) {
      return true;
    }
  }
  const Decimal dec = decimal_of(text);
  return !dec.integer && double_holds(dec, d, printed);
}

double nearest_double(std::string_view text) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    const Decimal dec = decimal_of(text);
    d = dec.exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return dec.negative ? -d : d;
  }
  return d;
}

bool kept_as_text(std::string_view text) {
  const Decimal dec = decimal_of(text);
  if (dec.integer) {
    std::int64_t ignored;
    return std::from_chars(text.data(), text.data() + text.size(), ignored).ec != std::errc();
  }
  std::optional<Shortest> printed;
  return !double_holds(dec, nearest_double(text), printed);
}

std::optional<std::int64_t> exact_int(const Decimal& number) {
  if (number.digits == 0) {
    return 0;
  }
  // Integral when every significant digit stands before the point; at most
  // 19 digits with the zeros after them may fit, and the sums below tell.
  if (number.exponent < static_cast<std::int64_t>(number.digits) || number.exponent > 19) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  for (char c : number.significant) {
    if (c != '.' &&
        (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
         __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude))) {
      return std::nullopt;
    }
  }
  for (std::int64_t zeros = number.exponent - static_cast<std::int64_t>(number.digits); zeros > 0;
       --zeros) {
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude)) {
      return std::nullopt;
    }
  }
  constexpr std::uint64_t int64_limit = std::uint64_t{1} << 63;
  if (number.negative) {
    if (magnitude > int64_limit) {
      return std::nullopt;
    }
    // -magnitude in two's complement, which for 2^63 is the minimum.
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  if (magnitude >= int64_limit) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> texts_as_zeros(std::string_view text) {
  std::optional<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          ++i;
        }
      }
      ++i;
    } else if (c == '-' || is_digit(c)) {
      const std::size_t start = i;
      while (i < text.size() && number_char(text[i]) != Number_char::none) {
        ++i;
      }
      const std::string_view number = text.substr(start, i - start);
      // Malformed numbers stay, for simdjson to refuse. Every number kept as
      // text has at least three characters.
      if (number.size() >= 3 && number_syntax(number) && kept_as_text(number)) {
        if (!out) {
          out.emplace(text);
        }
        char* zero = out->data() + start;
        std::memset(zero, '0', number.size());
        zero[1] = 'e';
      }
    } else {
      ++i;
    }
  }
  return out;
}

std::string_view Number_texts::next() {
  // Locals, written back once, so that the loop keeps them in registers.
  const char* text = text_.data();
  std::uint32_t at = at_;
  std::size_t found = found_;
  while (at < count_) {
    const std::size_t start = starts_[at++];
    const char c = text[start];
    if ((c == '-' || is_digit(c)) && found++ == passed_) {
      at_ = at;
      found_ = found;
      ++passed_;
      // In text that parsed, a number ends where the next value or
      // punctuation starts, or at the end, before any white space.
      std::size_t end = at < count_ ? starts_[at] : text_.size();
      while (is_space(text[end - 1])) {
        --end;
      }
      return {text + start, end - start};
    }
  }
  // simdjson parsed the text, so every number it returns has a start.
  assert(false);
  return {};
}

}  // namespace language::json::internal
