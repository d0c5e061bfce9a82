// The structured error that carries a failure across layers, and its JSON
// form. Any layer may raise Process_error; every program's entry point prints
// it as one compact JSON line and exits with its exit code.
// Records are immutable values; all functions are pure and thread-safe.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/language/json.h"

namespace runtime::error {

// What kind of failure an error is. The order is fixed (it is the numeric
// order of the values).
enum class Category {
  // A bad spec, flag, environment variable or configuration value. Exit 2.
  config,
  // A well-formed request with an unacceptable value.
  invalid,
  // A named thing (file, binding, tool) does not exist.
  not_found,
  // A policy or an approval refused the operation.
  denied,
  // A fault of this system.
  internal,
  // A service is temporarily unavailable; the only retryable category.
  unavailable,
};

// Extra fields of an error record, appended to its JSON form in order.
using Extra = std::vector<language::json::Member>;

// An error record. Build it with make, which drops extra fields that would
// shadow the fixed keys.
struct Error {
  // Machine-readable code in snake case ending in "_error" ("config_error").
  std::string error;
  // Human-readable message.
  std::string detail;
  Category category = Category::internal;
  // Never holds the keys "error", "detail" or "category" when made by make.
  Extra extra;

  friend bool operator==(const Error& a, const Error& b) = default;
};

// "config", "invalid", "not_found", "denied", "internal" or "unavailable".
std::string_view category_to_string(Category category);

// The inverse of category_to_string. Throws std::invalid_argument with
// "unknown error category: <s>" for any other string.
Category string_to_category(std::string_view s);

// A record; every extra pair whose key is "error", "detail" or "category" is
// dropped, the others keep their order.
Error make(Category category, std::string error, std::string detail, Extra extra = {});

// The object {"error", "category", "detail", then the extra fields}. Reserved
// keys in extra are skipped here too, so a record built by hand cannot shadow
// the fixed keys either.
language::json::Value to_json(const Error& e);

// to_json printed as compact single-line JSON (no spaces, no newline).
std::string to_string(const Error& e);

// 2 for Category::config, 1 for every other category.
int exit_code(const Error& e);

// True only for Category::unavailable.
bool retryable(const Error& e);

// The exception that carries an error record across layers. what() is the
// record's detail.
class Process_error : public std::runtime_error {
 public:
  explicit Process_error(Error record);

  const Error& record() const { return record_; }

 private:
  Error record_;
};

// Throws Process_error with make(category, error, detail, extra).
[[noreturn]] void raise_(Category category, std::string error, std::string detail,
                         Extra extra = {});

// The what() of the exception being handled, or "unknown exception" for one
// that is not a std::exception. Call only inside a catch block; for the log
// line of a catch (...) at a thread's entry point.
std::string current_exception_text() noexcept;

}  // namespace runtime::error
