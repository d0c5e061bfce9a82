// The JSON value passed around the whole system: null, boolean, 64-bit
// integer, float, string, array and object. Integer and float are distinct
// kinds; object members keep their order and duplicate keys are kept (lookups
// take the first). Values are immutable: copies share the heap part, so
// copying is O(1) and any thread may read a value.
//
// Text is parsed with simdjson and printed by a compact writer (no spaces);
// a float always prints so that it reads back as a float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace language::json {

class Value;
struct Member;

enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

// Raised by parse on malformed text, text nested deeper than max_depth, or
// an integer outside the 64-bit range that cannot be read as a float.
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

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_int() const { return kind_ == Kind::integer; }
  bool is_float() const { return kind_ == Kind::floating; }
  // Integer or float.
  bool is_number() const { return kind_ == Kind::integer || kind_ == Kind::floating; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // Each accessor requires the matching kind (checked by assert).
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;
  // An integer or a float as a double.
  double as_number() const;
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;

  // The value of the first member named key, or nullptr when this is not an
  // object or has no such member. The pointer lives as long as this value.
  const Value* find(std::string_view key) const;

  // Structural equality: same kinds (1 and 1.0 differ), same member order.
  // Floats compare as numbers: 0.0 equals -0.0 and NaN equals nothing.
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
  // Which member of the union is alive: heap_ when set (long strings, arrays,
  // objects), else s_ for a string, else the scalar of kind_.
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

// Parses one JSON text (surrounding white space allowed). Numbers without a
// fraction or exponent that fit in 64 bits are integers; all others floats.
Value parse(std::string_view text);

// Appends the compact form of v to out. Floats always have a '.' or an
// exponent; JSON has no infinities or NaN, so those print as null.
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
