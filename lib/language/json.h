// The JSON value passed around the whole system: null, boolean, 64-bit
// integer, float, string, array and object. Integer and float are distinct
// kinds; object members keep their order and duplicate keys are kept (lookups
// take the first). Values are immutable: copies share the heap part, so
// copying is O(1) and any thread may read a value.
//
// Text is parsed with simdjson and printed by a compact writer (no spaces);
// a float always prints so that it reads back as a float.
//
// Numbers pass through unchanged. A number is held as a 64-bit integer or a
// double when that loses nothing, and otherwise kept as the text it was
// written in (see Value::number for the rule), which is printed as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace language::json {

class Value;
struct Member;

enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

// Raised by parse on malformed text or text nested deeper than max_depth,
// and by Value::number on text that is not one JSON number.
class Parse_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nesting limit of parse: text with arrays and objects nested deeper is
// refused with Parse_error.
constexpr int max_depth = 512;

class Value {
 public:
  // null
  Value() : i_(0) {}
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  // The number written as text (JSON number syntax, nothing around it), as
  // parse reads it. Its kind is integer when the text has no fraction and no
  // exponent, else floating. It is held in binary when that keeps its value:
  //  - an integer that fits in 64 bits is held as one;
  //  - a float is held as the nearest double when the shortest text that
  //    reads back as that double has the same decimal value as the text
  //    (0.1, 1.5, 2.5e-3, 1e10, 5e-324, -0.0 print as "0.1", "1.5",
  //    "0.0025", "1e+10", "5e-324", "-0.0").
  // Any other number keeps the text and prints it unchanged: integers outside
  // the 64-bit range (12345678901234567891), floats beyond the double range
  // (1e400), too close to zero for a double (1e-400, which would become 0) or
  // with more digits than a double keeps (0.1234567890123456789).
  // Throws Parse_error when text is not one number.
  static Value number(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  // is_int and is_float split the numbers by how arithmetic sees them.
  // is_int: an integer held in 64 bits, which as_int gives exactly.
  bool is_int() const { return kind_ == Kind::integer && !on_heap_; }
  // is_float: every other number, which as_float gives as a double. That is
  // exact for a float held in binary and the nearest double (possibly
  // infinite or zero) for a number kept as text, including an integer
  // outside the 64-bit range, whose kind() is still Kind::integer.
  bool is_float() const { return is_number() && !is_int(); }
  // Integer or float.
  bool is_number() const { return kind_ == Kind::integer || kind_ == Kind::floating; }
  // A number kept as the text it was written in (see number).
  bool is_number_text() const { return is_number() && on_heap_; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // Each accessor requires the matching predicate (checked by assert).
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;
  // A number as a double (as_int or as_float).
  double as_number() const;
  // The text of a number kept as text; lives as long as this value.
  std::string_view number_text() const;
  // The 64-bit integer equal to this number, when its value is integral and
  // in range: an integer held in 64 bits, or a float such as 3.0 or
  // 9007199254740993.0 (kept as text, so not rounded to ...992). Nothing for
  // other numbers and for values that are not numbers.
  std::optional<std::int64_t> exact_int() const;
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;

  // The value of the first member named key, or nullptr when this is not an
  // object or has no such member. The pointer lives as long as this value.
  const Value* find(std::string_view key) const;

  // Structural equality: same kinds (1 and 1.0 differ), same member order.
  // Floats compare as numbers: 0.0 equals -0.0 and NaN equals nothing.
  // Numbers kept as text equal those of the same kind and decimal value
  // (1e400 and 10E399), never one held in binary.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Strings, arrays and objects that do not fit in the value itself.
  struct Heap;

  // A string this short sits in s_, where copying it never allocates.
  static constexpr std::size_t short_string = 15;

  // Both require this value to hold nothing (freshly made or destroyed).
  void copy_from(const Value& other);
  void move_from(Value& other) noexcept;
  // Ends the lifetime of s_ or heap_; the value must then be filled again.
  void destroy() noexcept;

  Kind kind_ = Kind::null;
  // Which member of the union is alive: heap_ when set (long strings,
  // numbers kept as text, arrays, objects), else s_ for a string, else the
  // scalar of kind_.
  bool on_heap_ = false;
  union {
    bool b_;
    std::int64_t i_;
    double d_;
    std::string s_;
    std::shared_ptr<const Heap> heap_;
  };
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) = default;
};

// Parses one JSON text (surrounding white space allowed). Numbers are read
// as Value::number reads them: without a fraction or exponent they are
// integers, else floats, and those no 64-bit integer or double holds keep
// their text.
Value parse(std::string_view text);

// Appends the compact form of v to out. Floats held in binary always have a
// '.' or an exponent; JSON has no infinities or NaN, so those print as null.
// Numbers kept as text print as that text.
void write(std::string& out, const Value& v);

// The compact form of v.
std::string to_string(const Value& v);

// write(out, parse(text)), with parse's errors, without building the value:
// for text that is only passed on. After an error out may hold part of the
// text.
void rewrite(std::string& out, std::string_view text);

// Appends s as a JSON string literal (quotes included) to out. Non-ASCII
// UTF-8 passes unchanged; a byte that is not part of well-formed UTF-8
// prints as U+FFFD so that the text stays readable JSON.
void write_string(std::string& out, std::string_view s);

}  // namespace language::json
