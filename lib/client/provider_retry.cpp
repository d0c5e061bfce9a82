/*
 * Wraps one model call in a retry loop. call runs f and hands any Process_error to
 * classify_retryable_rate_limit, rethrowing what it refuses. Otherwise it waits and tries again,
 * up to max_retries retries, after which the error is raised with the counts added. The wait is
 * the server's retry-after capped at max_wait_s or, without one, fallback_wait_s. wait_with_stop
 * sleeps that wait in slices, so a stop is seen within 0.1 s.
 */
#include "lib/client/provider_retry.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "lib/client/provider_error.h"
#include "lib/runtime/error.h"

namespace client::provider_retry {

namespace json = language::json;
using runtime::error::Process_error;

std::string_view source_name(Source source) {
  return source == Source::retry_after ? "retry_after" : "backoff";
}

// Attempt 3 gives base 2, span 0.5 and a wait in [2, 2.5). From attempt 7 on, the base is capped
// and the result is exactly 30. The generator is shared by every caller, so the mutex serialises
// the draws.
double fallback_wait_s(int attempt) {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  double base = std::min(max_wait_s, 0.5 * std::pow(2.0, std::max(0, attempt - 1)));
  double span = std::max(0.001, 0.25 * base);
  double jitter;
  {
    std::scoped_lock lock(mu);
    jitter = std::uniform_real_distribution<double>(0.0, span)(rng);
  }
  return std::min(max_wait_s, base + jitter);
}

// Stop is polled before each slice and once more before returning true, so even a zero wait polls
// once.
bool wait_with_stop(const Sleep& sleep, const Stop_test& stop, double seconds) {
  double remaining = seconds;
  while (true) {
    if (stop()) {
      return false;
    }
    if (remaining <= 0) {
      return true;
    }
    double step = std::min(0.1, remaining);
    sleep(step);
    remaining -= step;
  }
}

std::optional<types::Chat_response> call(int max_retries, const Sleep& sleep,
                                         const Stop_test& stop, const Retry_callback& on_retry,
                                         const std::function<types::Chat_response()>& f) {
  // n counts the retries already made, so the current attempt number is n + 1.
  int n = 0;
  while (true) {
    if (stop()) {
      return std::nullopt;
    }
    std::optional<provider_error::Retry_verdict> verdict;
    try {
      return f();
    } catch (const Process_error& e) {
      verdict = provider_error::classify_retryable_rate_limit(e.record());
      if (!verdict) {
        throw;
      }
      if (n >= max_retries) {
        throw Process_error(provider_error::enrich_error(
            e.record(), {{"attempts", json::Value::integer(n + 1)},
                         {"api_max_retries", json::Value::integer(max_retries)}}));
      }
    }
    // Built after the handler has ended, so the wait happens outside the catch block.
    Retry_notice notice{.provider = verdict->provider,
                        .status = verdict->status,
                        .attempt = n + 1,
                        .api_max_retries = max_retries,
                        .retry_after_s = verdict->retry_after_s,
                        .rate_limit_headers = verdict->rate_limit_headers};
    if (verdict->retry_after_s) {
      notice.wait_s = std::min(max_wait_s, *verdict->retry_after_s);
      notice.source = Source::retry_after;
    } else {
      notice.wait_s = fallback_wait_s(n + 1);
      notice.source = Source::backoff;
    }
    n += 1;
    if (on_retry) {
      on_retry(notice);
    }
    if (!wait_with_stop(sleep, stop, notice.wait_s)) {
      return std::nullopt;
    }
  }
}

}  // namespace client::provider_retry
