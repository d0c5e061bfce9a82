/*
 * Checks the provider error helpers case by case: calendar arithmetic and retry-after parsing
 * against a fixed clock, per-provider header filtering, the detail text, the serialised form of a
 * raised error, rate-limit classification, error enrichment and the status check against a local
 * HTTP server. The helper raised turns a thrown error back into its record, so that its fields and
 * JSON can be compared. Date cases pass nov_1994 as now, so the expected deltas are fixed. Only
 * two cases read the real clock, and both use values whose result does not depend on it.
 */
#include "lib/client/provider_error.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "lib/runtime/error.h"

namespace client::provider_error {
namespace {

namespace json = language::json;
using runtime::error::Category;
using runtime::error::Process_error;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::time_t nov_1994 = 784111777;

// Pins the pieces the date parser builds on: 1900 is not a leap year because it divides by 100 but
// not by 400, while 2000 is one because it divides by 400.
TEST(ProviderError, CalendarArithmetic) {
  EXPECT_EQ(month_number("Jan"), 1);
  EXPECT_EQ(month_number("Dec"), 12);
  EXPECT_EQ(month_number("jan"), std::nullopt);
  EXPECT_EQ(month_number("Foo"), std::nullopt);
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_EQ(days_before_month(2023, 1), 0);
  EXPECT_EQ(days_before_month(2023, 3), 59);
  EXPECT_EQ(days_before_month(2024, 3), 60);
  EXPECT_EQ(days_before_month(2024, 2), 31);
  EXPECT_EQ(days_before_month(2024, 12), 335);
  EXPECT_EQ(seconds_since_epoch(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(seconds_since_epoch(1994, 11, 6, 8, 49, 37), nov_1994);
  // The day is 11017 days after the epoch: 10957 for the thirty years from 1970 with their seven
  // leap days, plus 31 + 29 for January and a leap February.
  EXPECT_EQ(seconds_since_epoch(2000, 3, 1, 0, 0, 0), 951868800);
  // 2147483648 is 2^31, one past the largest 32-bit signed value, so the sum has to be carried in
  // 64 bits.
  EXPECT_EQ(seconds_since_epoch(2038, 1, 19, 3, 14, 8), 2147483648LL);
}

// Every case is measured against now = nov_1994, so a date 60 s later gives 60 and one a second
// earlier gives nothing. "Sunday," fails because the word read stops at "Sun" and the comma check
// then meets "d".
TEST(ProviderError, ParseRetryAfter) {
  struct Case {
    std::string_view value;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"3", 3.0},
      {" 120 ", 120.0},
      {"0", 0.0},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      // An HTTP date counts from now.
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60.0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0.0},
      {"Mon, 07 Nov 1994 08:49:37 GMT", 86400.0},
      // In the past, an unknown month, a year before 1970, no GMT.
      {"Sun, 06 Nov 1994 08:49:36 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:50:37 GMT", std::nullopt},
      {"Thu, 01 Jan 1969 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-94 08:50:37 GMT", std::nullopt},
  };
  // SCOPED_TRACE labels each failure with the value that was tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(parse_retry_after(c.value, nov_1994), c.expected);
  }
  // Against the real clock: a date long past gives nothing.
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  // A plain number does not depend on the clock, so it can use the overload that reads the clock.
  EXPECT_EQ(parse_retry_after("7"), 7.0);
}

// The names arrive in mixed case, and each expected vector shows them lowercased. content-type is
// dropped for every provider, and an unknown provider keeps only retry-after.
TEST(ProviderError, RateLimitHeadersKeptPerProvider) {
  const std::vector<Header> headers = {
      {"Retry-After", "3"},
      {"anthropic-ratelimit-requests-remaining", "0"},
      {"X-RateLimit-Limit-Requests", "60"},
      {"content-type", "application/json"},
  };
  EXPECT_EQ(
      extract_rate_limit_headers("anthropic", headers),
      (std::vector<Header>{{"retry-after", "3"}, {"anthropic-ratelimit-requests-remaining", "0"}}));
  EXPECT_EQ(extract_rate_limit_headers("openai", headers),
            (std::vector<Header>{{"retry-after", "3"}, {"x-ratelimit-limit-requests", "60"}}));
  EXPECT_EQ(extract_rate_limit_headers("google", headers),
            (std::vector<Header>{{"retry-after", "3"}, {"x-ratelimit-limit-requests", "60"}}));
  EXPECT_EQ(extract_rate_limit_headers("eliza", headers),
            (std::vector<Header>{{"retry-after", "3"}}));
  // With two retry-after headers, the first one, 12, wins.
  EXPECT_EQ(retry_after_from_headers({{"retry-after", "12"}, {"retry-after", "5"}}), 12.0);
  // Only the exact name retry-after is read from the kept list.
  EXPECT_EQ(retry_after_from_headers({{"anthropic-ratelimit-x", "5"}}), std::nullopt);
}

// Invalid JSON, including empty text, comes back as a string value rather than as an exception.
TEST(ProviderError, ParseJsonOrString) {
  EXPECT_EQ(parse_json_or_string(R"({"a":1})"),
            json::Value::object({{"a", json::Value::integer(1)}}));
  EXPECT_EQ(parse_json_or_string("Bad Gateway"), json::Value::string("Bad Gateway"));
  EXPECT_EQ(parse_json_or_string(""), json::Value::string(""));
}

// The fallback uses the display label for the known providers (OpenAI, Google) and the raw name
// otherwise. A non-string message or a non-object error also falls back.
TEST(ProviderError, ErrorMessage) {
  EXPECT_EQ(
      error_message("anthropic", 429,
                    json::parse(R"({"error":{"type":"rate_limit_error","message":"slow down"}})")),
      "slow down");
  EXPECT_EQ(error_message("openai", 500, json::Value::string("oops")), "OpenAI API returned 500");
  EXPECT_EQ(error_message("google", 400, json::parse(R"({"error":{"message":7}})")),
            "Google API returned 400");
  EXPECT_EQ(error_message("google", 400, json::parse(R"({"error":"text"})")),
            "Google API returned 400");
  EXPECT_EQ(error_message("custom", 503, json::Value::null()), "custom API returned 503");
}

// Returns the record of the error that raise_api_error throws. If the call ever returns instead,
// the test fails and an empty record is handed back.
runtime::error::Error raised(std::string_view provider, int status,
                             const std::vector<Header>& headers, std::string_view body) {
  try {
    raise_api_error(provider, status, headers, body);
  } catch (const Process_error& e) {
    return e.record();
  }
  ADD_FAILURE() << "raise_api_error returned";
  return {};
}

// x-id is not a rate-limit header and is dropped. Retry-After appears lowercased, and its value
// follows the body as the float 3.0.
TEST(ProviderError, RaiseApiErrorWithJsonBodyAndHeaders) {
  runtime::error::Error e =
      raised("anthropic", 429,
             {{"Retry-After", "3"}, {"anthropic-ratelimit-tokens-remaining", "10"}, {"x-id", "1"}},
             R"({"type":"error","error":{"type":"rate_limit_error","message":"Rate limited"}})");
  EXPECT_EQ(e.category, Category::unavailable);
  EXPECT_EQ(e.error, "api_error");
  EXPECT_EQ(e.detail, "Rate limited");
  EXPECT_EQ(
      runtime::error::to_string(e),
      R"({"error":"api_error","category":"unavailable","detail":"Rate limited",)"
      R"("provider":"anthropic","status":429,)"
      R"("body":{"type":"error","error":{"type":"rate_limit_error","message":"Rate limited"}},)"
      R"("retry_after_s":3.0,)"
      R"("rate_limit_headers":{"retry-after":"3","anthropic-ratelimit-tokens-remaining":"10"}})");
}

// With no headers, neither retry_after_s nor rate_limit_headers appears, and the plain text body
// is serialised as a string.
TEST(ProviderError, RaiseApiErrorWithTextBodyAndNoHeaders) {
  runtime::error::Error e = raised("openai", 429, {}, "Too Many Requests");
  EXPECT_EQ(e.detail, "OpenAI API returned 429");
  EXPECT_EQ(runtime::error::to_string(e),
            R"({"error":"api_error","category":"unavailable","detail":"OpenAI API returned 429",)"
            R"("provider":"openai","status":429,"body":"Too Many Requests"})");
}

// A past date keeps the raw header but gives no retry_after_s. The error is still classed as a
// retryable rate limit, only without a wait.
TEST(ProviderError, RetryAfterDateInThePastGivesOnlyTheHeader) {
  runtime::error::Error e =
      raised("anthropic", 429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "{}");
  EXPECT_EQ(find_float_extra(e, "retry_after_s"), std::nullopt);
  EXPECT_EQ(find_json_extra(e, "rate_limit_headers"),
            json::parse(R"({"retry-after":"Wed, 21 Oct 2015 07:28:00 GMT"})"));
  std::optional<Retry_verdict> verdict = classify_retryable_rate_limit(e);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->retry_after_s, std::nullopt);
}

// Only a 429 api_error in the unavailable category that names its provider yields a verdict.
// Status 529 is refused even with a retry-after header.
TEST(ProviderError, ClassifyRetriesOnlyRateLimitApiErrors) {
  runtime::error::Error rate = raised("anthropic", 429, {{"retry-after", "4"}}, "x");
  std::optional<Retry_verdict> verdict = classify_retryable_rate_limit(rate);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->provider, "anthropic");
  EXPECT_EQ(verdict->status, 429);
  EXPECT_EQ(verdict->retry_after_s, 4.0);
  EXPECT_EQ(verdict->rate_limit_headers, json::parse(R"({"retry-after":"4"})"));

  const runtime::error::Error not_retried[] = {
      raised("anthropic", 500, {}, "x"),
      raised("anthropic", 400, {}, "x"),
      raised("anthropic", 529, {{"retry-after", "4"}}, "x"),
      runtime::error::make(
          Category::unavailable, "api_timeout", "t",
          {{"provider", json::Value::string("anthropic")}, {"status", json::Value::integer(429)}}),
      runtime::error::make(
          Category::internal, "api_error", "t",
          {{"provider", json::Value::string("anthropic")}, {"status", json::Value::integer(429)}}),
      runtime::error::make(Category::unavailable, "api_error", "t",
                           {{"status", json::Value::integer(429)}}),
  };
  for (const runtime::error::Error& e : not_retried) {
    SCOPED_TRACE(runtime::error::to_string(e));
    EXPECT_FALSE(classify_retryable_rate_limit(e));
  }
  // A status written as a whole float still counts.
  EXPECT_TRUE(classify_retryable_rate_limit(runtime::error::make(
      Category::unavailable, "api_error", "t",
      {{"provider", json::Value::string("openai")}, {"status", json::Value::floating(429.0)}})));
}

// The old attempts entry, second in e, is gone and the new value comes after status. So a replaced
// key moves to the end, together with the appended ones. surfaced_extras here yields all four
// entries in order.
TEST(ProviderError, EnrichReplacesAndAppends) {
  runtime::error::Error e = runtime::error::make(Category::unavailable, "api_error", "d",
                                                 {{"provider", json::Value::string("openai")},
                                                  {"attempts", json::Value::integer(1)},
                                                  {"status", json::Value::integer(429)}});
  runtime::error::Error out = enrich_error(
      e, {{"attempts", json::Value::integer(3)}, {"api_max_retries", json::Value::integer(2)}});
  EXPECT_EQ(runtime::error::to_string(out),
            R"({"error":"api_error","category":"unavailable","detail":"d","provider":"openai",)"
            R"("status":429,"attempts":3,"api_max_retries":2})");
  EXPECT_EQ(json::Value::object(surfaced_extras(out)),
            json::parse(R"({"provider":"openai","status":429,"attempts":3,"api_max_retries":2})"));
}

// /ok leaves the default status 200, and /busy answers 503 with a Retry-After header. The retry
// fields are filled for this 503 too, not only for 429.
TEST(ProviderError, EnsureStatus200PassesOnlyOk) {
  testing::Test_server server([](httplib::Server& s, testing::Test_server&) {
    s.Post("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fine", "text/plain");
    });
    s.Post("/busy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_header("Retry-After", "9");
      res.set_content("upstream busy", "text/plain");
    });
  });
  http_client::Client client = http_client::connect(server.base_url());
  http_client::Response ok = ensure_status_200(
      http_client::post_json(client, "google", server.base_url(), "/ok", {}, json::Value::null()),
      "google");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(http_client::response_body_to_string("google", ok.body), "fine");

  // Log_capture collects log events, so the single warning can be checked afterwards.
  testing::Log_capture log;
  try {
    ensure_status_200(http_client::post_json(client, "google", server.base_url(), "/busy", {},
                                             json::Value::null()),
                      "google");
    FAIL() << "no error";
  } catch (const Process_error& e) {
    EXPECT_EQ(runtime::error::to_string(e.record()),
              R"({"error":"api_error","category":"unavailable","detail":"Google API returned 503",)"
              R"("provider":"google","status":503,"body":"upstream busy","retry_after_s":9.0,)"
              R"("rate_limit_headers":{"retry-after":"9"}})");
  }
  std::vector<json::Value> warnings = log.events("api_error_response");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning carries provider, status and body, but not the rate-limit headers.
  EXPECT_EQ(json::to_string(warnings[0]),
            R"({"log":"warn","event":"api_error_response","provider":"google","status":503,)"
            R"("body":"upstream busy"})");
}

}  // namespace
}  // namespace client::provider_error
