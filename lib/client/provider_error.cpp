/*
 * Reads and rewrites the extra fields of error records. Each lookup scans the extra list for the
 * first member with a key and converts its value by JSON type, returning nothing on a missing key
 * or a wrong type. The retry verdict combines these lookups to recognise a 429 from a named
 * provider, while replace_extras and surfaced_extras build new extra lists from an error. Every
 * function takes const input and returns a new value.
 */
#include "lib/client/provider_error.h"

#include <array>
#include <cmath>

namespace client::provider_error {

namespace json = language::json;
using runtime::error::Error;
using runtime::error::Extra;

namespace {

// Linear scan in list order; with duplicate keys the first one wins.
const json::Value* find_extra(const Error& e, std::string_view key) {
  for (const json::Member& m : e.extra) {
    if (m.key == key) {
      return &m.value;
    }
  }
  return nullptr;
}

}  // namespace

bool has_prefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

const json::Value* assoc_json(const json::Value& object, std::string_view key) {
  return object.find(key);
}

std::optional<std::string> find_string_extra(const Error& e, std::string_view key) {
  const json::Value* v = find_extra(e, key);
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  return v->as_string();
}

std::optional<std::int64_t> find_int_extra(const Error& e, std::string_view key) {
  const json::Value* v = find_extra(e, key);
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_int()) {
    return v->as_int();
  }
  if (v->is_float()) {
    double d = v->as_float();
    // Only whole, finite floats below 9e18 in size convert, safely under the int64 limit of about
    // 9.22e18, so the cast cannot overflow: 429.0 gives 429, while 429.5 and NaN give nothing.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<double> find_float_extra(const Error& e, std::string_view key) {
  const json::Value* v = find_extra(e, key);
  if (v == nullptr || !v->is_number()) {
    return std::nullopt;
  }
  return v->as_number();
}

std::optional<json::Value> find_json_extra(const Error& e, std::string_view key) {
  const json::Value* v = find_extra(e, key);
  if (v == nullptr) {
    return std::nullopt;
  }
  return *v;
}

std::optional<Retry_verdict> classify_retryable_rate_limit(const Error& e) {
  if (e.category != runtime::error::Category::unavailable || e.error != "api_error") {
    return std::nullopt;
  }
  std::optional<std::string> provider = find_string_extra(e, "provider");
  std::optional<std::int64_t> status = find_int_extra(e, "status");
  // status != 429 also holds when status is nothing, so a missing or non-whole status refuses the
  // verdict.
  if (!provider || status != 429) {
    return std::nullopt;
  }
  return Retry_verdict{.provider = *provider,
                       .status = 429,
                       .retry_after_s = find_float_extra(e, "retry_after_s"),
                       .rate_limit_headers = find_json_extra(e, "rate_limit_headers")};
}

// Kept members stay in order ahead of the new ones: extra {a:1,b:2,c:3} with fields {b:9,d:4}
// gives {a:1,c:3,b:9,d:4}; a key repeated in fields is appended each time.
Error replace_extras(const Error& e, const Extra& fields) {
  Error out = e;
  out.extra.clear();
  for (const json::Member& m : e.extra) {
    bool replaced = false;
    for (const json::Member& f : fields) {
      replaced = replaced || f.key == m.key;
    }
    if (!replaced) {
      out.extra.push_back(m);
    }
  }
  out.extra.insert(out.extra.end(), fields.begin(), fields.end());
  return out;
}

Error enrich_error(const Error& e, const Extra& fields) { return replace_extras(e, fields); }

Extra surfaced_extras(const Error& e) {
  // This list, not the order of e's extra, sets the output order; keys e lacks are skipped.
  static constexpr std::array<std::string_view, 8> keys = {
      "provider", "status",          "retry_after_s", "attempts", "api_max_retries",
      "rate_limit_headers", "timeout_s", "timeout_phase"};
  Extra out;
  for (std::string_view key : keys) {
    if (const json::Value* v = find_extra(e, key)) {
      out.push_back({std::string(key), *v});
    }
  }
  return out;
}

}  // namespace client::provider_error
