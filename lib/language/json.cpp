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

namespace language::json {

// The heap part of strings, arrays and objects. Shared by every copy of a
// value and never changed after construction.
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
  assert(kind_ == Kind::integer);
  return i_;
}

double Value::as_float() const {
  assert(kind_ == Kind::floating);
  return d_;
}

double Value::as_number() const {
  assert(is_number());
  return kind_ == Kind::integer ? static_cast<double>(i_) : d_;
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
      return a.i_ == b.i_;
    case Kind::floating:
      return a.d_ == b.d_;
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

namespace dom = simdjson::dom;

// simdjson counts the top-level value as one level of depth.
constexpr std::size_t simdjson_depth = max_depth + 1;

// Texts up to this size reuse the thread's parser; larger ones get a parser
// of their own so that one big message does not pin its buffers (about 15
// bytes per byte of text) for the lifetime of the thread. Every message of
// a pipeline is parsed, so the small ones must not allocate.
constexpr std::size_t reuse_limit = std::size_t{64} << 10;

[[noreturn]] void fail_depth() {
  throw Parse_error("JSON nested deeper than " + std::to_string(max_depth) + " levels");
}

// depth counts the arrays and objects around e.
Value from_dom(dom::element e, int depth) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      // simdjson does not count an empty innermost array or object.
      if (depth == max_depth) {
        fail_depth();
      }
      dom::array a = e.get_array().value_unsafe();
      std::vector<Value> items;
      items.reserve(a.size());
      for (dom::element x : a) {
        items.push_back(from_dom(x, depth + 1));
      }
      return Value::array(std::move(items));
    }
    case dom::element_type::OBJECT: {
      if (depth == max_depth) {
        fail_depth();
      }
      dom::object o = e.get_object().value_unsafe();
      std::vector<Member> members;
      members.reserve(o.size());
      for (dom::key_value_pair field : o) {
        members.emplace_back(std::string(field.key), from_dom(field.value, depth + 1));
      }
      return Value::object(std::move(members));
    }
    case dom::element_type::INT64:
      return Value::integer(e.get_int64().value_unsafe());
    case dom::element_type::UINT64:
      // Only integers above the int64 range arrive here.
      return Value::floating(static_cast<double>(e.get_uint64().value_unsafe()));
    case dom::element_type::DOUBLE:
      return Value::floating(e.get_double().value_unsafe());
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
    fail_depth();
  }
  throw Parse_error(simdjson::error_message(error));
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// simdjson refuses integers outside the 64-bit range. Such a number is read
// as a float: this returns text where each of them has ".0" appended, or
// nothing when the text has none.
std::optional<std::string> integers_as_floats(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  std::size_t copied = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          ++i;
        }
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i;
      bool integral = true;
      for (; i < text.size() && is_number_char(text[i]); ++i) {
        if (text[i] == '.' || text[i] == 'e' || text[i] == 'E' || text[i] == '+' ||
            (text[i] == '-' && i != start)) {
          integral = false;
        }
      }
      if (!integral) {
        continue;
      }
      std::int64_t ignored;
      auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, ignored);
      if (ec == std::errc::result_out_of_range && ptr == text.data() + i) {
        out.append(text.substr(copied, i - copied));
        out.append(".0");
        copied = i;
        changed = true;
      }
    } else {
      ++i;
    }
  }
  if (!changed) {
    return std::nullopt;
  }
  out.append(text.substr(copied));
  return out;
}

// The document of text in parser (which copies the text, so the document
// does not depend on it). Throws Parse_error.
dom::element parse_dom(dom::parser& parser, std::string_view text) {
  dom::element root;
  simdjson::error_code error = parser.parse(text.data(), text.size()).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    if (std::optional<std::string> widened = integers_as_floats(text)) {
      error = parser.parse(widened->data(), widened->size()).get(root);
    }
  }
  if (error) {
    fail(error);
  }
  return root;
}

Value parse_with(dom::parser& parser, std::string_view text) {
  return from_dom(parse_dom(parser, text), 0);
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

void write_int(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same double, always with a '.' or an
// exponent so that it reads back as a float. JSON has no infinities or NaN:
// those print as null.
void write_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
  if (std::memchr(buf, '.', r.ptr - buf) == nullptr &&
      std::memchr(buf, 'e', r.ptr - buf) == nullptr) {
    out.append(".0");
  }
}

}  // namespace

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

Value parse(std::string_view text) {
  return with_parser(text.size(), [&](dom::parser& parser) { return parse_with(parser, text); });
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
      write_int(out, v.as_int());
      return;
    case Kind::floating:
      write_float(out, v.as_float());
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

namespace {

// write(out, from_dom(e, depth)), with its depth errors, without building the
// value.
void write_dom(std::string& out, dom::element e, int depth) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      if (depth == max_depth) {
        fail_depth();
      }
      out.push_back('[');
      bool first = true;
      // Held here: the result that value_unsafe reads from is a temporary.
      const dom::array a = e.get_array().value_unsafe();
      for (dom::element x : a) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write_dom(out, x, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case dom::element_type::OBJECT: {
      if (depth == max_depth) {
        fail_depth();
      }
      out.push_back('{');
      bool first = true;
      const dom::object o = e.get_object().value_unsafe();
      for (dom::key_value_pair field : o) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write_string(out, field.key);
        out.push_back(':');
        write_dom(out, field.value, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case dom::element_type::INT64:
      write_int(out, e.get_int64().value_unsafe());
      return;
    case dom::element_type::UINT64:
      write_float(out, static_cast<double>(e.get_uint64().value_unsafe()));
      return;
    case dom::element_type::DOUBLE:
      write_float(out, e.get_double().value_unsafe());
      return;
    case dom::element_type::STRING:
      write_string(out, e.get_string().value_unsafe());
      return;
    case dom::element_type::BOOL:
      out.append(e.get_bool().value_unsafe() ? "true" : "false");
      return;
    case dom::element_type::NULL_VALUE:
      out.append("null");
      return;
  }
}

}  // namespace

void rewrite(std::string& out, std::string_view text) {
  with_parser(text.size(),
              [&](dom::parser& parser) { write_dom(out, parse_dom(parser, text), 0); });
}

std::string to_string(const Value& v) {
  // Growing a fresh string costs several allocations; writing into a buffer
  // kept by the thread and copying the result costs one of the right size.
  thread_local std::string buffer;
  buffer.clear();
  write(buffer, v);
  std::string out(buffer);
  if (buffer.capacity() > reuse_limit) {
    buffer = std::string();
  }
  return out;
}

}  // namespace language::json
