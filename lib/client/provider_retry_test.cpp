/*
 * Drives the retry loop with a fake clock: sleeps are only recorded, and the stop test turns true
 * after a set number of polls, so waits and stop timing are exact and instant. Rate-limit errors
 * come from the real raise_api_error, so header parsing takes the same path as in use. The cases
 * cover backoff ranges, sliced waiting, retry-after waits and their cap, giving up with counts,
 * errors passed through untouched and stopping before an attempt or mid-wait.
 */
#include "lib/client/provider_retry.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/client/provider_error.h"
#include "lib/language/json.h"
#include "lib/runtime/error.h"

namespace client::provider_retry {
namespace {

namespace json = language::json;
using runtime::error::Category;
using runtime::error::Process_error;

// A sleep that only records what it was asked for, and a stop test that turns
// true after a number of polls.
struct Fake_clock {
  std::vector<double> sleeps;
  int polls = 0;
  int stop_after_polls = -1;

  // The returned functions capture this, so the Fake_clock must outlive every call that uses them.
  Sleep sleep() {
    return [this](double s) { sleeps.push_back(s); };
  }
  Stop_test stop() {
    // With stop_after_polls at -1, the stop is never true and polls stays 0. With 3, polls 0 to 2
    // answer false and the fourth poll answers true.
    return [this] { return stop_after_polls >= 0 && polls++ >= stop_after_polls; };
  }
  double slept() const { return std::accumulate(sleeps.begin(), sleeps.end(), 0.0); }
};

// Returns the thrown Process_error by value. A logic_error signals that raise_api_error returned.
Process_error rate_limited(const std::vector<provider_error::Header>& headers) {
  try {
    provider_error::raise_api_error("anthropic", 429, headers, R"({"error":{"message":"slow"}})");
  } catch (const Process_error& e) {
    return e;
  }
  throw std::logic_error("raise_api_error returned");
}

// Built directly with make, so it carries no retry-after or rate-limit headers.
Process_error api_error(int status) {
  return Process_error(runtime::error::make(
      Category::unavailable, "api_error", "x",
      {{"provider", json::Value::string("anthropic")}, {"status", json::Value::integer(status)}}));
}

// A fixed reply whose content the tests compare against.
types::Chat_response answer() {
  return types::Chat_response{.content = {json::parse(R"({"type":"text","text":"ok"})")},
                              .stop_reason = types::Stop_reason::end_turn,
                              .usage = {}};
}

TEST(ProviderRetry, SourceNames) {
  EXPECT_EQ(source_name(Source::retry_after), "retry_after");
  EXPECT_EQ(source_name(Source::backoff), "backoff");
}

// low is the base 0.5 * 2^(attempt-1) and high is base * 1.25. Attempt 7 gives 32, capped to 30,
// so the wait equals 30 exactly. Each range is sampled 200 times because the jitter is random.
TEST(ProviderRetry, FallbackWaitRanges) {
  struct Case {
    int attempt;
    double low;
    double high;
  };
  const Case cases[] = {{1, 0.5, 0.625}, {2, 1.0, 1.25},  {3, 2.0, 2.5},   {4, 4.0, 5.0},
                        {6, 16.0, 20.0}, {7, 30.0, 30.0}, {20, 30.0, 30.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    for (int i = 0; i < 200; ++i) {
      double w = fallback_wait_s(c.attempt);
      EXPECT_GE(w, c.low);
      if (c.high > c.low) {
        EXPECT_LT(w, c.high);
      } else {
        EXPECT_EQ(w, c.high);
      }
    }
  }
}

TEST(ProviderRetry, WaitWithStopSleepsInTenthsAndStops) {
  Fake_clock clock;
  // 0.35 s becomes slices of 0.1, 0.1, 0.1 and a last 0.05.
  EXPECT_TRUE(wait_with_stop(clock.sleep(), clock.stop(), 0.35));
  ASSERT_EQ(clock.sleeps.size(), 4u);
  EXPECT_DOUBLE_EQ(clock.sleeps[0], 0.1);
  EXPECT_NEAR(clock.sleeps[3], 0.05, 1e-9);
  EXPECT_NEAR(clock.slept(), 0.35, 1e-9);

  Fake_clock stopping;
  // Polls 0 to 2 are false, and each is followed by a sleep. The fourth poll stops the wait after
  // three slices.
  stopping.stop_after_polls = 3;
  EXPECT_FALSE(wait_with_stop(stopping.sleep(), stopping.stop(), 10.0));
  EXPECT_EQ(stopping.sleeps.size(), 3u);
}

// One 429 and then success: one notice for attempt 1, with the 3 s wait slept as 30 slices of 0.1.
TEST(ProviderRetry, RetryAfterThreeWaitsThreeSeconds) {
  Fake_clock clock;
  std::vector<Retry_notice> notices;
  int calls = 0;
  std::optional<types::Chat_response> r = call(
      2, clock.sleep(), clock.stop(), [&](const Retry_notice& n) { notices.push_back(n); },
      [&] {
        if (++calls == 1) {
          throw rate_limited(
              {{"retry-after", "3"}, {"anthropic-ratelimit-requests-remaining", "0"}});
        }
        return answer();
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, answer().content);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(notices.size(), 1u);
  const Retry_notice& n = notices[0];
  EXPECT_EQ(n.provider, "anthropic");
  EXPECT_EQ(n.status, 429);
  EXPECT_EQ(n.attempt, 1);
  EXPECT_EQ(n.api_max_retries, 2);
  EXPECT_EQ(n.wait_s, 3.0);
  EXPECT_EQ(n.retry_after_s, 3.0);
  EXPECT_EQ(n.rate_limit_headers,
            json::parse(R"({"retry-after":"3","anthropic-ratelimit-requests-remaining":"0"})"));
  EXPECT_EQ(n.source, Source::retry_after);
  EXPECT_NEAR(clock.slept(), 3.0, 1e-9);
  EXPECT_EQ(clock.sleeps.size(), 30u);
}

// retry_after_s keeps the server's 120, while wait_s is cut to max_wait_s.
TEST(ProviderRetry, RetryAfterIsCappedAtThirtySeconds) {
  Fake_clock clock;
  std::vector<Retry_notice> notices;
  int calls = 0;
  call(
      2, clock.sleep(), clock.stop(), [&](const Retry_notice& n) { notices.push_back(n); },
      [&] {
        if (++calls == 1) {
          throw rate_limited({{"retry-after", "120"}});
        }
        return answer();
      });
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].wait_s, 30.0);
  EXPECT_EQ(notices[0].retry_after_s, 120.0);
  EXPECT_EQ(notices[0].source, Source::retry_after);
  EXPECT_NEAR(clock.slept(), 30.0, 1e-6);
}

// With max_retries 2 there are three calls and two waits, whose backoff ranges are those of
// attempts 1 and 2. The last error keeps its detail, with attempts 3 and api_max_retries 2
// appended at the end.
TEST(ProviderRetry, BackoffWithoutRetryAfterThenGivesUpWithAttempts) {
  Fake_clock clock;
  std::vector<Retry_notice> notices;
  int calls = 0;
  try {
    call(
        2, clock.sleep(), clock.stop(), [&](const Retry_notice& n) { notices.push_back(n); },
        [&]() -> types::Chat_response {
          ++calls;
          // A date in the past gives no retry-after value: backoff.
          throw rate_limited({{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}});
        });
    FAIL() << "no error";
  } catch (const Process_error& e) {
    EXPECT_EQ(e.record().detail, "slow");
    EXPECT_EQ(provider_error::find_int_extra(e.record(), "attempts"), 3);
    EXPECT_EQ(provider_error::find_int_extra(e.record(), "api_max_retries"), 2);
    runtime::error::Extra extra = e.record().extra;
    ASSERT_GE(extra.size(), 2u);
    EXPECT_EQ(extra[extra.size() - 2].key, "attempts");
    EXPECT_EQ(extra[extra.size() - 1].key, "api_max_retries");
  }
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].attempt, 1);
  EXPECT_EQ(notices[0].source, Source::backoff);
  EXPECT_EQ(notices[0].retry_after_s, std::nullopt);
  EXPECT_GE(notices[0].wait_s, 0.5);
  EXPECT_LT(notices[0].wait_s, 0.625);
  EXPECT_EQ(notices[1].attempt, 2);
  EXPECT_GE(notices[1].wait_s, 1.0);
  EXPECT_LT(notices[1].wait_s, 1.25);
  EXPECT_NEAR(clock.slept(), notices[0].wait_s + notices[1].wait_s, 1e-9);
}

// A null callback is allowed. The first failure already reaches zero retries, so nothing is slept.
TEST(ProviderRetry, ZeroRetriesRaisesAtOnceWithAttempts) {
  Fake_clock clock;
  try {
    call(0, clock.sleep(), clock.stop(), nullptr,
         [&]() -> types::Chat_response { throw rate_limited({}); });
    FAIL() << "no error";
  } catch (const Process_error& e) {
    EXPECT_EQ(provider_error::find_int_extra(e.record(), "attempts"), 1);
    EXPECT_EQ(provider_error::find_int_extra(e.record(), "api_max_retries"), 0);
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

// Non-retryable Process_errors are rethrown after one call with an identical record. An exception
// of another type passes through as it is.
TEST(ProviderRetry, OtherErrorsPassAtOnceUnchanged) {
  const Process_error errors[] = {
      api_error(500),
      api_error(400),
      Process_error(runtime::error::make(Category::unavailable, "api_timeout",
                                         "Anthropic API timed out during request",
                                         {{"provider", json::Value::string("anthropic")},
                                          {"timeout_s", json::Value::floating(0.5)},
                                          {"timeout_phase", json::Value::string("request")}})),
  };
  for (const Process_error& error : errors) {
    SCOPED_TRACE(runtime::error::to_string(error.record()));
    Fake_clock clock;
    int calls = 0;
    try {
      call(2, clock.sleep(), clock.stop(), nullptr, [&]() -> types::Chat_response {
        ++calls;
        throw error;
      });
      FAIL() << "no error";
    } catch (const Process_error& e) {
      EXPECT_EQ(e.record(), error.record());
    }
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(clock.sleeps.empty());
  }

  Fake_clock clock;
  EXPECT_THROW(call(2, clock.sleep(), clock.stop(), nullptr,
                    []() -> types::Chat_response { throw std::out_of_range("plain"); }),
               std::out_of_range);
}

// stop_after_polls 0 makes the very first poll true, so f never runs.
TEST(ProviderRetry, StopBeforeAttemptOrDuringWaitReturnsNothing) {
  Fake_clock before;
  before.stop_after_polls = 0;
  int calls = 0;
  EXPECT_FALSE(call(2, before.sleep(), before.stop(), nullptr, [&] {
    ++calls;
    return answer();
  }));
  EXPECT_EQ(calls, 0);

  // The first poll is before the attempt; the stop arrives 0.5 s into the
  // 3 s wait and is seen before the next tenth is slept.
  Fake_clock during;
  // Polls 0 to 5 answer false: one before the attempt, then five during the wait, each followed by
  // a 0.1 s slice.
  during.stop_after_polls = 6;
  int notices = 0;
  EXPECT_FALSE(call(
      2, during.sleep(), during.stop(), [&](const Retry_notice&) { ++notices; },
      [&]() -> types::Chat_response {
        ++calls;
        throw rate_limited({{"retry-after", "3"}});
      }));
  // calls still holds 0 from the first half, so 1 means exactly one attempt.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(during.sleeps.size(), 5u);
  EXPECT_NEAR(during.slept(), 0.5, 1e-9);
}

}  // namespace
}  // namespace client::provider_retry
