// The structured errors of model calls: the API error raised for an
// unsuccessful HTTP status (with the provider, status, body, retry-after and
// rate-limit headers as extra fields), the lookups of those extra fields, and
// the verdict that tells the retry loop a call may be tried again. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/client/http_client.h"
#include "lib/language/json.h"
#include "lib/runtime/error.h"

namespace client::provider_error {

// One response header: (name, value) as received.
using Header = std::pair<std::string, std::string>;

bool has_prefix(std::string_view s, std::string_view prefix);

// The value of the first member named key of an object, or nullptr.
const language::json::Value* assoc_json(const language::json::Value& object, std::string_view key);

// 1 to 12 for "Jan" to "Dec"; nothing for any other text.
std::optional<int> month_number(std::string_view name);
bool is_leap_year(int year);
// Days in the year before the first of month (1 to 12).
int days_before_month(int year, int month);
// Seconds since 1970-01-01T00:00:00Z of a proleptic Gregorian UTC time.
std::int64_t seconds_since_epoch(int year, int month, int day, int hour, int minute, int second);

// "%3s, %d %3s %d %d:%d:%d GMT" seconds from now (a date in the past, an
// unknown month or a year before 1970 give nothing).
std::optional<double> parse_http_date_retry_after(std::string_view value, std::time_t now);
// A whole number of seconds (at least 0), else an HTTP date as above.
std::optional<double> parse_retry_after(std::string_view value, std::time_t now);
std::optional<double> parse_retry_after(std::string_view value);

// Whether a lowercased header name is kept for provider: "retry-after", and
// "anthropic-ratelimit-*" for "anthropic", "x-ratelimit-*" for "openai" and
// "google".
bool should_keep_rate_limit_header(std::string_view provider, std::string_view lowercased_name);
// The kept headers as (lowercased name, value), in order.
std::vector<Header> extract_rate_limit_headers(std::string_view provider,
                                               const std::vector<Header>& headers);
// parse_retry_after of the first kept "retry-after".
std::optional<double> retry_after_from_headers(const std::vector<Header>& kept);

// text parsed as JSON, or text as a JSON string when it does not parse.
language::json::Value parse_json_or_string(std::string_view text);

// body.error.message when it is a string; else "<Label> API returned <status>".
std::string error_message(std::string_view provider, int status, const language::json::Value& body);

// Throws Process_error unavailable "api_error" with extra "provider",
// "status", "body", then "retry_after_s" and "rate_limit_headers" when known.
[[noreturn]] void raise_api_error(std::string_view provider, int status,
                                  const std::vector<Header>& headers, std::string_view body_text);

// response itself when its status is 200. Otherwise reads the whole body
// (phase "response_body"), logs the warning "api_error_response" {"provider",
// "status", "body"} and raises the API error above.
http_client::Response ensure_status_200(http_client::Response response,
                                        std::string_view provider);

std::optional<std::string> find_string_extra(const runtime::error::Error& e, std::string_view key);
// An integer, or a float that is a whole number.
std::optional<std::int64_t> find_int_extra(const runtime::error::Error& e, std::string_view key);
// An integer or a float.
std::optional<double> find_float_extra(const runtime::error::Error& e, std::string_view key);
std::optional<language::json::Value> find_json_extra(const runtime::error::Error& e,
                                                     std::string_view key);

// A rate-limited call that may be tried again.
struct Retry_verdict {
  std::string provider;
  int status = 429;
  std::optional<double> retry_after_s;
  std::optional<language::json::Value> rate_limit_headers;
};

// A verdict only for an unavailable "api_error" whose extra holds a string
// "provider" and "status" 429.
std::optional<Retry_verdict> classify_retryable_rate_limit(const runtime::error::Error& e);

// e with every extra field whose key occurs in fields removed and fields
// appended after the rest.
runtime::error::Error replace_extras(const runtime::error::Error& e,
                                     const runtime::error::Extra& fields);
runtime::error::Error enrich_error(const runtime::error::Error& e,
                                   const runtime::error::Extra& fields);

// The extra fields "provider", "status", "retry_after_s", "attempts",
// "api_max_retries", "rate_limit_headers", "timeout_s", "timeout_phase" that
// e holds, in this order.
runtime::error::Extra surfaced_extras(const runtime::error::Error& e);

}  // namespace client::provider_error
