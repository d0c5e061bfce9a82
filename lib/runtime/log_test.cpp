/*
 * Tests the logger through Capture, which replaces the process-wide output with one that collects
 * lines under its own mutex and restores the output, prefix and level when it is destroyed. The
 * tests check level names and ranks, the PIPELINE_DEBUG rule, filtering by level, the order of
 * fields, and that lines stay whole when threads log and change the prefix at once. The logger's
 * state is global, so each test must hold a Capture for its whole length.
 */
#include "lib/runtime/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/language/json.h"

namespace runtime::log {
namespace {

namespace json = language::json;

// Captures log lines for one test and restores the logger afterwards.
class Capture {
 public:
  // Saves the level so the destructor can restore it. The output lambda captures this, so the
  // Capture must outlive every call that might log.
  Capture() : saved_level_(get_level()) {
    set_output([this](std::string_view line) {
      // The output may be called from several threads at once, so each append is locked.
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Capture() {
    reset_output();
    // The prefix is reset to empty, its initial value, and not to whatever it held before the
    // test.
    set_prefix({});
    set_level(saved_level_);
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    // Returns a copy taken under the lock, so callers can read it while other threads still log.
    return lines_;
  }

 private:
  Level saved_level_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST(Log, LevelNamesAndRanks) {
  struct Case {
    Level level;
    const char* name;
    int rank;
  };
  const Case cases[] = {{Level::debug, "debug", 0},
                        {Level::info, "info", 1},
                        {Level::warn, "warn", 2},
                        {Level::error, "error", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(level_string(c.level), c.name);
    EXPECT_EQ(level_rank(c.level), c.rank);
  }
}

TEST(Log, InitialLevelIsDebugOnlyForExactlyOne) {
  struct Case {
    const char* value;
    Level expected;
  };
  // Only the exact string "1" selects debug. Unset, "0", empty, "1 " with a trailing space, "true"
  // and "01" all give warn.
  const Case cases[] = {{nullptr, Level::warn}, {"1", Level::debug}, {"0", Level::warn},
                        {"", Level::warn},      {"1 ", Level::warn}, {"true", Level::warn},
                        {"01", Level::warn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(initial_level(c.value), c.expected);
  }
}

TEST(Log, CallsBelowTheLevelWriteNothing) {
  Capture capture;
  set_level(Level::warn);
  debug("a");
  info("b");
  warn("c");
  error("d");
  log(Level::info, "e");
  log(Level::error, "f");
  // At level warn, only warn and error calls pass the filter. This includes log() called with
  // Level::error.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{R"({"log":"warn","event":"c"})",
                                                       R"({"log":"error","event":"d"})",
                                                       R"({"log":"error","event":"f"})"}));
  set_level(Level::debug);
  EXPECT_EQ(get_level(), Level::debug);
  debug("g");
  EXPECT_EQ(capture.lines().back(), R"({"log":"debug","event":"g"})");
}

TEST(Log, LineHasLevelEventPrefixThenFields) {
  Capture capture;
  set_level(Level::info);
  set_prefix({{"run", json::Value::string("r1")}, {"pid", json::Value::integer(42)}});
  // The quote inside the value is escaped as \" in the printed line.
  info("cli_input", {{"bytes", json::Value::integer(12)}, {"line", json::Value::string("a\"b")}});
  // Clearing the prefix takes effect for the next call, so the second line has only its own field.
  set_prefix({});
  warn("cli_shutdown", {{"code", json::Value::integer(0)}});
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                R"({"log":"info","event":"cli_input","run":"r1","pid":42,"bytes":12,"line":"a\"b"})",
                R"({"log":"warn","event":"cli_shutdown","code":0})"}));
}

TEST(Log, ConcurrentCallsProduceWholeLines) {
  Capture capture;
  set_level(Level::debug);
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  {
    // jthread joins when the vector goes out of scope, so all 800 lines are written before they
    // are read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t] {
        for (int i = 0; i < per_thread; ++i) {
          info("tick", {{"thread", json::Value::integer(t)}, {"i", json::Value::integer(i)}});
          if (i % 50 == 0) {
            // Other threads keep logging while the prefix changes, so any line may or may not hold
            // "round". The loop below checks only fields that every line has.
            set_prefix({{"round", json::Value::integer(i)}});
          }
        }
      });
    }
  }
  const std::vector<std::string> lines = capture.lines();
  // 4 threads times 200 lines gives 800, which shows that no call was lost.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  for (const std::string& line : lines) {
    // Every line must parse as a whole object with "log" first, so no line was interleaved with
    // another or cut short.
    const json::Value v = json::parse(line);
    ASSERT_TRUE(v.is_object()) << line;
    EXPECT_EQ(v.members().front().key, "log");
    ASSERT_NE(v.find("thread"), nullptr) << line;
    ASSERT_NE(v.find("i"), nullptr) << line;
  }
}

}  // namespace
}  // namespace runtime::log
