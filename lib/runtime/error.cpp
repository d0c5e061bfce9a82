/*
 * Maps error categories to and from their names, builds error records, and prints them as JSON
 * objects whose keys come in a fixed order. Both make and to_json drop extra fields named "error",
 * "detail" or "category". A record made by make therefore never holds them, and a record built by
 * hand can still not override the fixed keys in its JSON. exit_code and retryable depend only on
 * the category. Process_error carries a whole record inside an exception, and raise_ builds and
 * throws one in a single step.
 */
#include "lib/runtime/error.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <utility>

namespace runtime::error {

namespace json = language::json;

namespace {

struct Category_info {
  Category category;
  std::string_view name;
};

// Only string_to_category uses this table, while category_to_string uses the switch below. A new
// category has to be added to both places, and the array size has to grow with it.
constexpr std::array<Category_info, 6> categories = {{
    {Category::config, "config"},
    {Category::invalid, "invalid"},
    {Category::not_found, "not_found"},
    {Category::denied, "denied"},
    {Category::internal, "internal"},
    {Category::unavailable, "unavailable"},
}};

bool is_reserved(std::string_view key) {
  return key == "error" || key == "detail" || key == "category";
}

}  // namespace

std::string_view category_to_string(Category category) {
  switch (category) {
    case Category::config:
      return "config";
    case Category::invalid:
      return "invalid";
    case Category::not_found:
      return "not_found";
    case Category::denied:
      return "denied";
    case Category::internal:
      return "internal";
    case Category::unavailable:
      return "unavailable";
  }
  // Reached only for a value outside the named enumerators, such as a cast integer. Such a value
  // prints as "internal".
  return "internal";
}

Category string_to_category(std::string_view s) {
  // The name must match exactly, so the lookup is case-sensitive: "Config" matches nothing and
  // throws.
  for (const Category_info& info : categories) {
    if (info.name == s) {
      return info.category;
    }
  }
  throw std::invalid_argument("unknown error category: " + std::string(s));
}

Error make(Category category, std::string error, std::string detail, Extra extra) {
  // Removes every reserved key, whatever the kind of its value, and keeps the other members in
  // their order.
  std::erase_if(extra, [](const json::Member& m) { return is_reserved(m.key); });
  return Error{.error = std::move(error),
               .detail = std::move(detail),
               .category = category,
               .extra = std::move(extra)};
}

json::Value to_json(const Error& e) {
  std::vector<json::Member> members;
  // Room for the three fixed keys plus every extra field. Reserved keys skipped below only leave
  // the reservation unused.
  members.reserve(3 + e.extra.size());
  members.push_back({"error", json::Value::string(e.error)});
  members.push_back({"category", json::Value::string(std::string(category_to_string(e.category)))});
  members.push_back({"detail", json::Value::string(e.detail)});
  for (const json::Member& m : e.extra) {
    if (!is_reserved(m.key)) {
      members.push_back(m);
    }
  }
  return json::Value::object(std::move(members));
}

std::string to_string(const Error& e) { return json::to_string(to_json(e)); }

int exit_code(const Error& e) { return e.category == Category::config ? 2 : 1; }

bool retryable(const Error& e) { return e.category == Category::unavailable; }

std::string current_exception_text() noexcept {
  try {
    // Rethrows the exception currently being handled so that its type can be matched. With no
    // active exception, a bare throw calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

Process_error::Process_error(Error record)
    : std::runtime_error(record.detail), record_(std::move(record)) {}

void raise_(Category category, std::string error, std::string detail, Extra extra) {
  throw Process_error(make(category, std::move(error), std::move(detail), std::move(extra)));
}

}  // namespace runtime::error
