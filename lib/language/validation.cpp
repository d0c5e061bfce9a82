// Checking JSON values against types, the error text, and configuration
// values as JSON.
//
// validate runs on every message, so the checker avoids work on the path of
// a value that passes: paths are kept as views and only turned into strings
// for an error, arrays and objects are rebuilt only when some member changes,
// and the errors of sum variants being tried are counted, not built.
#include "lib/language/validation.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/language/overloaded.h"
#include "lib/language/printer.h"

namespace language::validation {

using json::Value;
using syntax::Type_expr_ptr;
namespace type = syntax::type;

namespace {

// The integer equal to d, when d is integral and fits in 64 bits.
std::optional<std::int64_t> integral(double d) {
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  constexpr double lo = -9223372036854775808.0;
  constexpr double hi = 9223372036854775808.0;
  if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d >= hi) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

// The integer v as a float of the same value. A double holds every integer
// up to 2^53 and some past it; the others, like integers kept as text,
// become floats kept as text, which keep every digit.
Value float_of_integer(const Value& v) {
  if (v.is_int()) {
    const std::int64_t i = v.as_int();
    const double d = static_cast<double>(i);
    // 2^63, where INT64_MAX rounds to, is past the range of the cast back.
    constexpr double past_range = 9223372036854775808.0;
    if (d < past_range && static_cast<std::int64_t>(d) == i) {
      return Value::floating(d);
    }
    return Value::number(std::to_string(i) + ".0");
  }
  return Value::number(std::string(v.number_text()) + ".0");
}

// One step of the path to the value being checked. Keys view strings owned
// by the value, the type or the caller's path, all of which outlive a check.
struct Step {
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// The growing parts of a check. Every message of a typed stream is checked,
// so a thread keeps one set between checks and a check allocates nothing
// once they have grown; a check that starts while another runs on the same
// thread gets a set of its own.
struct Scratch {
  std::vector<Step> path;
  // The names being expanded, each with the path length where it was met.
  std::vector<std::pair<std::string_view, std::size_t>> names;
  bool busy = false;
};

class Checker {
 public:
  Checker(const Type_env& env, const std::vector<std::string>& path)
      : env_(env), scratch_(borrow()), path_(scratch_.path), names_(scratch_.names) {
    path_.clear();
    names_.clear();
    for (const std::string& p : path) {
      path_.push_back(Step{.key = p});
    }
  }
  ~Checker() {
    if (&scratch_ == &thread_scratch()) {
      scratch_.busy = false;
    }
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The value normalised to t, or nothing when it is v itself (or when v
  // failed; see failures_).
  std::optional<Value> run(const Type_expr_ptr& t, const Value& v) {
    return std::visit(overloaded{
                          [&](const type::Unit&) -> std::optional<Value> {
                            if (!v.is_null()) {
                              fail("expected null");
                            }
                            return std::nullopt;
                          },
                          [&](const type::Prim& p) { return prim(p.prim, v); },
                          [&](const type::Record& r) { return record(r, v); },
                          [&](const type::List& l) { return list(l, v); },
                          [&](const type::Stream&) -> std::optional<Value> {
                            throw Schema_error("stream type in data position");
                          },
                          [&](const type::Named& n) { return named(n, v); },
                          [&](const type::Sum& s) { return sum(s, v); },
                          [&](const type::Product& p) { return product(p, v); },
                      },
                      t->v);
  }

  std::size_t failures() const { return failures_; }

  std::vector<Validation_error> take_errors() { return std::move(errors_); }

 private:
  std::optional<Value> prim(syntax::Prim p, const Value& v) {
    switch (p) {
      case syntax::Prim::string:
        if (!v.is_string()) {
          fail("expected string");
        }
        return std::nullopt;
      case syntax::Prim::int_:
        // Integers past the 64-bit range, kept as text, are integers too.
        if (v.kind() == json::Kind::integer) {
          return std::nullopt;
        }
        if (v.kind() == json::Kind::floating) {
          if (const std::optional<std::int64_t> i = v.exact_int()) {
            return Value::integer(*i);
          }
        }
        fail("expected integer");
        return std::nullopt;
      case syntax::Prim::number:
        if (v.kind() == json::Kind::integer) {
          return float_of_integer(v);
        }
        if (!v.is_float()) {
          fail("expected number");
        }
        return std::nullopt;
      case syntax::Prim::bool_:
        if (!v.is_bool()) {
          fail("expected boolean");
        }
        return std::nullopt;
      case syntax::Prim::json:
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<Value> record(const type::Record& r, const Value& v) {
    if (!v.is_object()) {
      fail("expected object");
      return std::nullopt;
    }
    const std::size_t before = failures_;
    const std::vector<json::Member>& members = v.members();
    for (const json::Member& m : members) {
      if (!has_field(r, m.key)) {
        Enter enter(*this, Step{.key = m.key});
        fail("unexpected field");
      }
    }
    // The members stay as they are while they match the fields one to one,
    // in field order, with unchanged values; `next` counts those matched.
    std::size_t next = 0;
    bool rebuilt = false;
    std::vector<json::Member> out;
    for (const syntax::Field& f : r.fields) {
      const Value* x = v.find(f.name);
      if (x == nullptr) {
        if (!f.optional) {
          Enter enter(*this, Step{.key = f.name});
          fail("required field missing");
        }
        continue;
      }
      std::optional<Value> result;
      {
        Enter enter(*this, Step{.key = f.name});
        result = run(f.type, *x);
      }
      if (failures_ != before) {
        continue;
      }
      if (!rebuilt) {
        if (!result && next < members.size() && &members[next].value == x) {
          ++next;
          continue;
        }
        rebuilt = true;
        out.reserve(r.fields.size());
        out.assign(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(next));
      }
      out.push_back(json::Member{.key = f.name, .value = result ? std::move(*result) : *x});
    }
    if (failures_ != before) {
      return std::nullopt;
    }
    if (!rebuilt) {
      if (next == members.size()) {
        return std::nullopt;
      }
      // Only repeated keys are left over; the first of each was kept.
      out.assign(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(next));
    }
    return Value::object(std::move(out));
  }

  std::optional<Value> list(const type::List& l, const Value& v) {
    if (!v.is_array()) {
      fail("expected array");
      return std::nullopt;
    }
    return elements(v.items(), [&](std::size_t) -> const Type_expr_ptr& { return l.element; });
  }

  std::optional<Value> product(const type::Product& p, const Value& v) {
    const std::size_t n = p.factors.size();
    if (!v.is_array()) {
      fail_with([&] { return "expected " + std::to_string(n) + "-element array"; });
      return std::nullopt;
    }
    if (v.items().size() != n) {
      fail_with([&] {
        return "expected " + std::to_string(n) + "-element array, got " +
               std::to_string(v.items().size());
      });
      return std::nullopt;
    }
    return elements(v.items(), [&](std::size_t i) -> const Type_expr_ptr& { return p.factors[i]; });
  }

  // Checks every item against type_of(i); all items are checked so every
  // error is reported.
  template <class Type_of>
  std::optional<Value> elements(const std::vector<Value>& items, Type_of type_of) {
    const std::size_t before = failures_;
    bool rebuilt = false;
    std::vector<Value> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::optional<Value> result;
      {
        Enter enter(*this, Step{.key = {}, .index = i, .is_index = true});
        result = run(type_of(i), items[i]);
      }
      if (failures_ != before) {
        continue;
      }
      if (result && !rebuilt) {
        rebuilt = true;
        out.reserve(items.size());
        out.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (rebuilt) {
        out.push_back(result ? std::move(*result) : items[i]);
      }
    }
    if (failures_ != before || !rebuilt) {
      return std::nullopt;
    }
    return Value::array(std::move(out));
  }

  std::optional<Value> named(const type::Named& n, const Value& v) {
    const Type_expr_ptr* def = find_type(env_, n.name);
    if (def == nullptr) {
      throw Schema_error("undefined type: " + n.name);
    }
    // A name met again without stepping into a member would check the same
    // value against the same type for ever (a sum that names itself); no
    // value is found that way.
    for (const auto& [name, depth] : names_) {
      if (depth == path_.size() && name == n.name) {
        fail_with([&] { return "recursive type " + n.name + " matches no value here"; });
        return std::nullopt;
      }
    }
    names_.emplace_back(n.name, path_.size());
    std::optional<Value> result = run(*def, v);
    names_.pop_back();
    return result;
  }

  std::optional<Value> sum(const type::Sum& s, const Value& v) {
    ++trial_;
    for (const Type_expr_ptr& variant : s.variants) {
      const std::size_t before = failures_;
      std::optional<Value> result = run(variant, v);
      if (failures_ == before) {
        --trial_;
        return result;
      }
      failures_ = before;
    }
    --trial_;
    fail_with([&] {
      std::string message = "value does not match any variant of ";
      for (std::size_t i = 0; i < s.variants.size(); ++i) {
        if (i > 0) {
          message += " | ";
        }
        message += printer::pp_type_expr(s.variants[i]);
      }
      return message;
    });
    return std::nullopt;
  }

  static bool has_field(const type::Record& r, std::string_view name) {
    for (const syntax::Field& f : r.fields) {
      if (f.name == name) {
        return true;
      }
    }
    return false;
  }

  // While a sum tries its variants, failures are only counted.
  bool quiet() const { return trial_ > 0; }

  void fail(std::string_view message) {
    fail_with([&] { return std::string(message); });
  }

  // Records a failure; the message is made only when it will be reported.
  template <class Make_message>
  void fail_with(Make_message make_message) {
    ++failures_;
    if (quiet()) {
      return;
    }
    std::vector<std::string> path;
    path.reserve(path_.size());
    for (const Step& s : path_) {
      path.push_back(s.is_index ? std::to_string(s.index) : std::string(s.key));
    }
    errors_.push_back(Validation_error{.path = std::move(path), .message = make_message()});
  }

  // Extends the path by one step for its lifetime.
  class Enter {
   public:
    Enter(Checker& c, Step s) : c_(c) { c_.path_.push_back(s); }
    ~Enter() { c_.path_.pop_back(); }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Checker& c_;
  };

  static Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
  }

  // The thread's scratch when it is free, else one owned by this check.
  Scratch& borrow() {
    Scratch& shared = thread_scratch();
    if (!shared.busy) {
      shared.busy = true;
      return shared;
    }
    own_.emplace();
    return *own_;
  }

  const Type_env& env_;
  std::optional<Scratch> own_;
  Scratch& scratch_;
  std::vector<Step>& path_;
  std::vector<Validation_error> errors_;
  // Every failure, reported or not; a check passed when this did not move.
  std::size_t failures_ = 0;
  // How many sums are trying variants around the current check.
  int trial_ = 0;
  std::vector<std::pair<std::string_view, std::size_t>>& names_;
};

void path_text(std::string& out, const std::vector<std::string>& path) {
  if (path.empty()) {
    out += "(root)";
    return;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) {
      out += '.';
    }
    out += path[i];
  }
}

}  // namespace

Validation_result validate(const Type_env& env, const Type_expr_ptr& t, const Value& v,
                           const std::vector<std::string>& path) {
  Checker checker(env, path);
  std::optional<Value> result = checker.run(t, v);
  if (checker.failures() != 0) {
    return Validation_result{.value = Value(), .errors = checker.take_errors()};
  }
  return Validation_result{.value = result ? std::move(*result) : v, .errors = {}};
}

Validation_result check(const Type_env& env, const Type_expr_ptr& t, const Value& v) {
  return validate(env, t, v, {});
}

std::string error_string(const std::vector<Validation_error>& errors) {
  std::string out;
  for (const Validation_error& e : errors) {
    if (!out.empty()) {
      out += '\n';
    }
    out += "  - ";
    path_text(out, e.path);
    out += ": ";
    out += e.message;
  }
  return out;
}

Value config_to_json(const syntax::Config_value& c) {
  return std::visit(
      overloaded{
          [](const syntax::config::String& s) { return Value::string(s.text); },
          [](const syntax::config::Ident& i) { return Value::string(i.name); },
          [](const syntax::config::Number& n) {
            if (const std::optional<std::int64_t> i = integral(n.value)) {
              return Value::integer(*i);
            }
            return Value::floating(n.value);
          },
          [](const syntax::config::Bool& b) { return Value::boolean(b.value); },
          [](const syntax::config::List& l) {
            std::vector<Value> items;
            items.reserve(l.items.size());
            for (const syntax::Config_value_ptr& item : l.items) {
              items.push_back(config_to_json(*item));
            }
            return Value::array(std::move(items));
          },
          [](const syntax::config::Dict& d) {
            std::vector<json::Member> members;
            members.reserve(d.pairs.size());
            for (const auto& [key, value] : d.pairs) {
              members.push_back(json::Member{.key = key, .value = config_to_json(*value)});
            }
            return Value::object(std::move(members));
          },
      },
      c.v);
}

}  // namespace language::validation
