// The API error of an unsuccessful HTTP status: retry-after and rate-limit
// header handling, the detail text and the raise.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "lib/client/provider_error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/utf8.h"

namespace client::provider_error {

namespace json = language::json;
using runtime::error::Category;

namespace {

// Strips only space, tab, carriage return and line feed from both ends. The result is a view into
// the caller's buffer, so it must not outlive the input.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Folds byte by byte with std::tolower. The cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values, which would be undefined.
std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Reads the fields of "%3s, %d %3s %d %d:%d:%d GMT" from the front of text,
// the way a scanf of that format does: white space in the format matches any
// run of white space (also none), a conversion skips leading white space.
class Date_scanner {
 public:
  explicit Date_scanner(std::string_view text) : rest_(text) {}

  // Like %3s, takes at most three non-space characters. So "Sunday," yields "Sun" and leaves
  // "day," ahead of the literal comma, which then fails. Returns false only when nothing is left
  // after the skipped space.
  bool word(std::string& out) {
    skip_space();
    std::size_t n = 0;
    while (n < 3 && n < rest_.size() && !is_space(rest_[n])) {
      ++n;
    }
    if (n == 0) {
      return false;
    }
    out.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }

  // std::from_chars takes an optional minus but no plus sign, reads leading zeros ("06" gives 6)
  // and fails on a value outside int. Only the digits it consumed are dropped from the rest.
  bool number(int& out) {
    skip_space();
    const char* begin = rest_.data();
    auto [end, ec] = std::from_chars(begin, begin + rest_.size(), out);
    if (ec != std::errc()) {
      return false;
    }
    rest_.remove_prefix(static_cast<std::size_t>(end - begin));
    return true;
  }

  // Matches exactly with no skipping of space, so "Sun ," or "08 :50" fails.
  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) {
      return false;
    }
    rest_.remove_prefix(text.size());
    return true;
  }

  // Public so that the caller can allow space before the closing "GMT".
  void skip_space() {
    while (!rest_.empty() && is_space(rest_.front())) {
      rest_.remove_prefix(1);
    }
  }

  bool at_end() const { return rest_.empty(); }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  std::string_view rest_;
};

}  // namespace

// Names are case-sensitive English three-letter forms: "Jan" gives 1, "jan" gives nothing.
std::optional<int> month_number(std::string_view name) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (months[i] == name) {
      return i + 1;
    }
  }
  return std::nullopt;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The clamp keeps the table index within 0..11 for any month. A leap day is added only from March
// on, so (2024, 3) gives 59 + 1 = 60.
int days_before_month(int year, int month) {
  static constexpr int cumulative[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int m = std::clamp(month, 1, 12);
  return cumulative[m - 1] + (m > 2 && is_leap_year(year) ? 1 : 0);
}

// days_before_year counts Gregorian days since 1 January of year 1. For 1970, p = 1969 gives
// 718685 + 492 - 19 + 4 = 719162, the offset subtracted here. The fields are not range-checked, so
// day 32 or hour 25 simply carries into the next unit.
std::int64_t seconds_since_epoch(int year, int month, int day, int hour, int minute, int second) {
  auto days_before_year = [](std::int64_t y) {
    std::int64_t p = y - 1;
    return 365 * p + p / 4 - p / 100 + p / 400;
  };
  std::int64_t days = days_before_year(year) - days_before_year(1970) +
                      days_before_month(year, month) + (static_cast<std::int64_t>(day) - 1);
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// Returns the seconds from now until the date. Returns nothing when the text does not match, the
// month is unknown, the year is before 1970 or the date is already past. The weekday is read only
// to move past it.
std::optional<double> parse_http_date_retry_after(std::string_view value, std::time_t now) {
  Date_scanner scan(trim(value));
  std::string weekday;
  std::string month_name;
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool matched = scan.word(weekday) && scan.literal(",") && scan.number(day) &&
                 scan.word(month_name) && scan.number(year) && scan.number(hour) &&
                 scan.literal(":") && scan.number(minute) && scan.literal(":") &&
                 scan.number(second);
  if (!matched) {
    return std::nullopt;
  }
  scan.skip_space();
  // Any text after "GMT", or any other zone name, rejects the whole value.
  if (!scan.literal("GMT") || !scan.at_end()) {
    return std::nullopt;
  }
  std::optional<int> month = month_number(month_name);
  if (!month || year < 1970) {
    return std::nullopt;
  }
  // With now = 784111777, a time of "08:50:37" on the same day gives 60, and the same second as
  // now gives 0.
  std::int64_t delta =
      seconds_since_epoch(year, *month, day, hour, minute, second) - static_cast<std::int64_t>(now);
  if (delta < 0) {
    return std::nullopt;
  }
  return static_cast<double>(delta);
}

// The integer form must use up the whole trimmed text and be non-negative. "-1", "1.5" and a
// number too large for int64 all fail here, and they then fail the date form too.
std::optional<double> parse_retry_after(std::string_view value, std::time_t now) {
  std::string_view text = trim(value);
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && seconds >= 0) {
    return static_cast<double>(seconds);
  }
  return parse_http_date_retry_after(text, now);
}

// Measures a date against the current wall clock.
std::optional<double> parse_retry_after(std::string_view value) {
  return parse_retry_after(value, std::time(nullptr));
}

// Expects the name already lowercased. retry-after is kept for every provider, the prefixed
// headers only for the three named ones.
bool should_keep_rate_limit_header(std::string_view provider, std::string_view lowercased_name) {
  if (lowercased_name == "retry-after") {
    return true;
  }
  if (provider == "anthropic") {
    return lowercased_name.starts_with("anthropic-ratelimit-");
  }
  if (provider == "openai" || provider == "google") {
    return lowercased_name.starts_with("x-ratelimit-");
  }
  return false;
}

// Keeps the input order and any duplicates. Names come out lowercased, values unchanged.
std::vector<Header> extract_rate_limit_headers(std::string_view provider,
                                               const std::vector<Header>& headers) {
  std::vector<Header> kept;
  for (const Header& h : headers) {
    std::string name = lowercase(h.first);
    if (should_keep_rate_limit_header(provider, name)) {
      kept.emplace_back(std::move(name), h.second);
    }
  }
  return kept;
}

// The first retry-after decides. If it does not parse, later ones are not tried.
std::optional<double> retry_after_from_headers(const std::vector<Header>& kept) {
  for (const Header& h : kept) {
    if (h.first == "retry-after") {
      return parse_retry_after(h.second);
    }
  }
  return std::nullopt;
}

// A body that is not JSON, an empty one included, is kept as a JSON string, so the error always
// carries a body.
json::Value parse_json_or_string(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::Parse_error&) {
    return json::Value::string(std::string(text));
  }
}

// Uses error.message only when error is an object and message is a string. Anything else falls
// back to the provider label and the status.
std::string error_message(std::string_view provider, int status, const json::Value& body) {
  const json::Value* error = body.find("error");
  if (error != nullptr && error->is_object()) {
    const json::Value* message = error->find("message");
    if (message != nullptr && message->is_string()) {
      return message->as_string();
    }
  }
  return http_client::provider_label(provider) + " API returned " + std::to_string(status);
}

void raise_api_error(std::string_view provider, int status, const std::vector<Header>& headers,
                     std::string_view body_text) {
  json::Value body = parse_json_or_string(runtime::utf8::sanitise(body_text));
  std::vector<Header> kept = extract_rate_limit_headers(provider, headers);
  // Read before the loop below moves the header strings out of kept.
  std::optional<double> retry_after = retry_after_from_headers(kept);
  // The order of these entries, followed by retry_after_s and rate_limit_headers, is the order the
  // serialised error shows.
  runtime::error::Extra extra = {{"provider", json::Value::string(std::string(provider))},
                                 {"status", json::Value::integer(status)},
                                 {"body", body}};
  if (retry_after) {
    extra.push_back({"retry_after_s", json::Value::floating(*retry_after)});
  }
  if (!kept.empty()) {
    std::vector<json::Member> members;
    for (Header& h : kept) {
      members.push_back({std::move(h.first), json::Value::string(std::move(h.second))});
    }
    extra.push_back({"rate_limit_headers", json::Value::object(std::move(members))});
  }
  // Every unsuccessful status is raised with Category::unavailable, and the tests catch it as a
  // Process_error.
  runtime::error::raise_(Category::unavailable, "api_error", error_message(provider, status, body),
                         std::move(extra));
}

// Any status other than exactly 200, other 2xx codes included, is logged as a warning with its
// decoded body and then raised through raise_api_error.
http_client::Response ensure_status_200(http_client::Response response, std::string_view provider) {
  if (response.status == 200) {
    return response;
  }
  std::string text = http_client::response_body_to_string(provider, response.body);
  runtime::log::warn("api_error_response",
                     {{"provider", json::Value::string(std::string(provider))},
                      {"status", json::Value::integer(response.status)},
                      {"body", parse_json_or_string(runtime::utf8::sanitise(text))}});
  raise_api_error(provider, response.status, response.headers, text);
}

}  // namespace client::provider_error
