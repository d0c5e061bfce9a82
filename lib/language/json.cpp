#include "lib/language/json.h"

#include <simdjson.h>

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "lib/language/json_internal.h"

namespace language::json {

namespace dom = simdjson::dom;
using internal::Decimal;
using internal::decimal_of;
using internal::double_holds;
using internal::nearest_double;
using internal::number_syntax;
using internal::Number_texts;
using internal::same_value;
using internal::Shortest;

// The heap part of strings, numbers kept as text, arrays and objects. Shared
// by every copy of a value and never changed after construction.
struct Value::Heap {
  std::variant<std::string, std::vector<Value>, std::vector<Member>> v;
};

Value::Value(const Value& other) { copy_from(other); }

Value::Value(Value&& other) noexcept { move_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // other may live inside this value: copy it before letting go.
    Value copy(other);
    destroy();
    move_from(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    move_from(other);
  }
  return *this;
}

Value::~Value() { destroy(); }

void Value::copy_from(const Value& other) {
  kind_ = other.kind_;
  on_heap_ = other.on_heap_;
  if (on_heap_) {
    std::construct_at(&heap_, other.heap_);
    return;
  }
  switch (kind_) {
    case Kind::null:
      break;
    case Kind::boolean:
      b_ = other.b_;
      break;
    case Kind::integer:
      i_ = other.i_;
      break;
    case Kind::floating:
      d_ = other.d_;
      break;
    case Kind::string:
      std::construct_at(&s_, other.s_);
      break;
    case Kind::array:
    case Kind::object:
      assert(false);
      break;
  }
}

void Value::move_from(Value& other) noexcept {
  kind_ = other.kind_;
  on_heap_ = other.on_heap_;
  if (on_heap_) {
    std::construct_at(&heap_, std::move(other.heap_));
  } else if (kind_ == Kind::string) {
    std::construct_at(&s_, std::move(other.s_));
  } else {
    switch (kind_) {
      case Kind::boolean:
        b_ = other.b_;
        break;
      case Kind::integer:
        i_ = other.i_;
        break;
      case Kind::floating:
        d_ = other.d_;
        break;
      case Kind::null:
      case Kind::string:
      case Kind::array:
      case Kind::object:
        break;
    }
  }
  // A moved-from value is null.
  other.destroy();
}

void Value::destroy() noexcept {
  if (on_heap_) {
    std::destroy_at(&heap_);
  } else if (kind_ == Kind::string) {
    std::destroy_at(&s_);
  }
  kind_ = Kind::null;
  on_heap_ = false;
  i_ = 0;
}

Value Value::boolean(bool b) {
  Value r;
  r.kind_ = Kind::boolean;
  r.b_ = b;
  return r;
}

Value Value::integer(std::int64_t i) {
  Value r;
  r.kind_ = Kind::integer;
  r.i_ = i;
  return r;
}

Value Value::floating(double d) {
  Value r;
  r.kind_ = Kind::floating;
  r.d_ = d;
  return r;
}

Value Value::string(std::string s) {
  Value r;
  r.kind_ = Kind::string;
  if (s.size() <= short_string) {
    std::construct_at(&r.s_, std::move(s));
  } else {
    r.on_heap_ = true;
    std::construct_at(&r.heap_, std::make_shared<const Heap>(Heap{std::move(s)}));
  }
  return r;
}

Value Value::number(std::string_view text) {
  if (!number_syntax(text)) {
    throw Parse_error("not a JSON number: " + std::string(text.substr(0, 40)));
  }
  const Decimal dec = decimal_of(text);
  if (dec.integer) {
    std::int64_t i;
    if (std::from_chars(text.data(), text.data() + text.size(), i).ec == std::errc()) {
      return integer(i);
    }
  } else {
    const double d = nearest_double(text);
    std::optional<Shortest> printed;
    if (double_holds(dec, d, printed)) {
      return floating(d);
    }
  }
  // Such numbers are rare: the heap keeps the value small for all others.
  Value r;
  r.kind_ = dec.integer ? Kind::integer : Kind::floating;
  r.on_heap_ = true;
  std::construct_at(&r.heap_, std::make_shared<const Heap>(Heap{std::string(text)}));
  return r;
}

Value Value::array(std::vector<Value> items) {
  Value r;
  r.kind_ = Kind::array;
  r.on_heap_ = true;
  std::construct_at(&r.heap_, std::make_shared<const Heap>(Heap{std::move(items)}));
  return r;
}

Value Value::object(std::vector<Member> members) {
  Value r;
  r.kind_ = Kind::object;
  r.on_heap_ = true;
  std::construct_at(&r.heap_, std::make_shared<const Heap>(Heap{std::move(members)}));
  return r;
}

bool Value::as_bool() const {
  assert(kind_ == Kind::boolean);
  return b_;
}

std::int64_t Value::as_int() const {
  assert(is_int());
  return i_;
}

double Value::as_float() const {
  assert(is_float());
  return on_heap_ ? nearest_double(number_text()) : d_;
}

double Value::as_number() const {
  assert(is_number());
  return is_int() ? static_cast<double>(i_) : as_float();
}

std::string_view Value::number_text() const {
  assert(is_number_text());
  return std::get<std::string>(heap_->v);
}

std::optional<std::int64_t> Value::exact_int() const {
  if (is_int()) {
    return i_;
  }
  if (kind_ != Kind::floating) {
    // Not a number, or an integer outside the 64-bit range.
    return std::nullopt;
  }
  if (!on_heap_) {
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    constexpr double lo = -9223372036854775808.0;
    constexpr double hi = 9223372036854775808.0;
    if (!std::isfinite(d_) || std::trunc(d_) != d_ || d_ < lo || d_ >= hi) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d_);
  }
  return internal::exact_int(decimal_of(number_text()));
}

const std::string& Value::as_string() const {
  assert(kind_ == Kind::string);
  return on_heap_ ? std::get<std::string>(heap_->v) : s_;
}

const std::vector<Value>& Value::items() const {
  assert(kind_ == Kind::array);
  return std::get<std::vector<Value>>(heap_->v);
}

const std::vector<Member>& Value::members() const {
  assert(kind_ == Kind::object);
  return std::get<std::vector<Member>>(heap_->v);
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::object) {
    return nullptr;
  }
  for (const Member& m : members()) {
    if (m.key == key) {
      return &m.value;
    }
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) {
    return false;
  }
  switch (a.kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.b_ == b.b_;
    case Kind::integer:
    case Kind::floating:
      if (a.on_heap_ || b.on_heap_) {
        return a.on_heap_ && b.on_heap_ &&
               same_value(decimal_of(a.number_text()), decimal_of(b.number_text()));
      }
      return a.kind_ == Kind::integer ? a.i_ == b.i_ : a.d_ == b.d_;
    case Kind::string:
      return a.as_string() == b.as_string();
    case Kind::array:
      return a.heap_ == b.heap_ || a.items() == b.items();
    case Kind::object:
      return a.heap_ == b.heap_ || a.members() == b.members();
  }
  return false;
}

namespace {

// simdjson counts the top-level value as one level of depth.
constexpr std::size_t simdjson_depth = max_depth + 1;

// The value of the number text, which simdjson read as the double d (or,
// past the int64 range, as a uint64: then d is nothing), when the quick test
// could not tell.
Value number_of_text(std::string_view text, std::optional<double> d) {
  std::optional<Shortest> printed;
  if (d && internal::double_holds_text(text, *d, printed)) {
    return Value::floating(*d);
  }
  // Kept as text. Rare, so it goes through the one place that decides how
  // numbers are held.
  return Value::number(text);
}

// The value of e, a number simdjson read as a double or, when it is past the
// int64 range, as a uint64. Kept out of from_dom, which stays small enough
// for the compiler to inline what it calls for every value.
Value number_value(dom::element e, Number_texts& numbers) {
  const std::string_view text = numbers.next();
  if (e.type() == dom::element_type::DOUBLE) {
    const double d = e.get_double().value_unsafe();
    if (internal::double_plainly_holds(text, d)) {
      return Value::floating(d);
    }
    return number_of_text(text, d);
  }
  return number_of_text(text, std::nullopt);
}

// depth counts the arrays and objects around e.
Value from_dom(dom::element e, int depth, Number_texts& numbers) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      // simdjson does not count an empty innermost array or object.
      if (depth == max_depth) {
        internal::fail_depth();
      }
      dom::array a = e.get_array().value_unsafe();
      std::vector<Value> items;
      items.reserve(a.size());
      for (dom::element x : a) {
        items.push_back(from_dom(x, depth + 1, numbers));
      }
      return Value::array(std::move(items));
    }
    case dom::element_type::OBJECT: {
      if (depth == max_depth) {
        internal::fail_depth();
      }
      dom::object o = e.get_object().value_unsafe();
      std::vector<Member> members;
      members.reserve(o.size());
      for (dom::key_value_pair field : o) {
        members.emplace_back(std::string(field.key), from_dom(field.value, depth + 1, numbers));
      }
      return Value::object(std::move(members));
    }
    case dom::element_type::INT64:
      numbers.skip();
      return Value::integer(e.get_int64().value_unsafe());
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return number_value(e, numbers);
    case dom::element_type::STRING:
      return Value::string(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return Value::boolean(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      return Value();
  }
  return Value();
}

[[noreturn]] void fail(simdjson::error_code error) {
  if (error == simdjson::DEPTH_ERROR) {
    internal::fail_depth();
  }
  throw Parse_error(simdjson::error_message(error));
}

Value parse_with(dom::parser& parser, std::string_view text) {
  const dom::element root = internal::parse_dom(parser, text);
  Number_texts numbers(parser, text);
  return from_dom(root, 0, numbers);
}

}  // namespace

namespace internal {

[[noreturn]] void fail_depth() {
  throw Parse_error("JSON nested deeper than " + std::to_string(max_depth) + " levels");
}

dom::parser make_parser() {
  dom::parser parser;
  simdjson::error_code error =
      parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, simdjson_depth);
  if (error) {
    fail(error);
  }
  return parser;
}

dom::element parse_dom(dom::parser& parser, std::string_view text) {
  dom::element root;
  simdjson::error_code error = parser.parse(text.data(), text.size()).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    if (std::optional<std::string> zeroed = texts_as_zeros(text)) {
      error = parser.parse(zeroed->data(), zeroed->size()).get(root);
    }
  }
  if (error) {
    fail(error);
  }
  return root;
}

void write_int(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_shortest(std::string& out, const Shortest& s) {
  out.append(s.text());
  if (std::memchr(s.buf, '.', s.size) == nullptr && std::memchr(s.buf, 'e', s.size) == nullptr) {
    out.append(".0");
  }
}

void write_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  write_shortest(out, Shortest(d));
}

}  // namespace internal

Value parse(std::string_view text) {
  return internal::with_parser(text.size(),
                               [&](dom::parser& parser) { return parse_with(parser, text); });
}

namespace {

// Length of the well-formed UTF-8 sequence that starts at p (n bytes left,
// p[0] >= 0x80), or 0 when p[0] cannot begin one there: overlong forms,
// surrogates and code points above U+10FFFF are not well-formed.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n) {
  auto tail = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xc2 && c <= 0xdf) {
    return tail(1, 0x80, 0xbf) ? 2 : 0;
  }
  if (c >= 0xe0 && c <= 0xef) {
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return tail(1, lo, hi) && tail(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    return tail(1, lo, hi) && tail(2, 0x80, 0xbf) && tail(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// Bytes that print as themselves inside a string literal: printable ASCII
// other than '"' and '\\'. A table, since every byte written goes through it.
constexpr std::array<bool, 256> plain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\';
  }
  return t;
}();

}  // namespace

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  // Runs of bytes that need no change are appended in one go.
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(p + i, n - i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + copied, i - copied);
    ++i;
    copied = i;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c >= 0x80) {
          // JSON text is UTF-8 and our parser refuses anything else.
          out.append("\xef\xbf\xbd");
        } else {
          char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
          out.append(escape, sizeof escape);
        }
        break;
    }
  }
  out.append(s.data() + copied, n - copied);
  out.push_back('"');
}

void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      out.append("null");
      return;
    case Kind::boolean:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Kind::integer:
    case Kind::floating:
      if (v.is_number_text()) {
        out.append(v.number_text());
      } else if (v.is_int()) {
        internal::write_int(out, v.as_int());
      } else {
        internal::write_float(out, v.as_float());
      }
      return;
    case Kind::string:
      write_string(out, v.as_string());
      return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_string(const Value& v) {
  // Growing a fresh string costs several allocations; writing into a buffer
  // kept by the thread and copying the result costs one of the right size.
  thread_local std::string buffer;
  buffer.clear();
  write(buffer, v);
  std::string out(buffer);
  if (buffer.capacity() > internal::reuse_limit) {
    buffer = std::string();
  }
  return out;
}

}  // namespace language::json
