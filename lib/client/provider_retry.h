// The retry loop around one model call: a rate-limited call (HTTP 429) is
// tried again after the server's retry-after (at most 30 s) or an exponential
// backoff with jitter, up to a number of retries; every other error passes at
// once. A stop test is polled before every attempt and every 0.1 s of a wait.
// Stateless; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/client/types.h"
#include "lib/language/json.h"

namespace client::provider_retry {

enum class Source { retry_after, backoff };

// "retry_after" or "backoff".
std::string_view source_name(Source source);

// Handed to the retry callback before each wait.
struct Retry_notice {
  std::string provider;
  int status = 0;
  // 1 for the first retry.
  int attempt = 0;
  int api_max_retries = 0;
  double wait_s = 0;
  std::optional<double> retry_after_s;
  std::optional<language::json::Value> rate_limit_headers;
  Source source = Source::backoff;
};

// Pauses the calling thread for a number of seconds.
using Sleep = std::function<void(double seconds)>;
// True once a stop was requested.
using Stop_test = std::function<bool()>;
using Retry_callback = std::function<void(const Retry_notice& notice)>;

// The longest wait before a retry, in seconds.
constexpr double max_wait_s = 30.0;

// min(30, base + jitter) with base = min(30, 0.5 * 2^(attempt-1)) and jitter
// uniform in [0, max(0.001, base / 4)).
double fallback_wait_s(int attempt);

// Sleeps seconds in steps of at most 0.1 s; false as soon as stop is true.
bool wait_with_stop(const Sleep& sleep, const Stop_test& stop, double seconds);

// Runs f with retries. Returns its result, or nothing when a stop was
// requested before an attempt or during a wait. Errors other than a
// retryable rate limit pass unchanged; after max_retries retries the last one
// is raised with "attempts" and "api_max_retries" added.
std::optional<types::Chat_response> call(int max_retries, const Sleep& sleep,
                                         const Stop_test& stop, const Retry_callback& on_retry,
                                         const std::function<types::Chat_response()>& f);

}  // namespace client::provider_retry
