/*
 * Holds a process-wide logger: a minimum level, an output function and prefix fields, all kept in
 * one lazily built State. The level is an atomic read without the lock. The output and prefix are
 * shared_ptr snapshots swapped under a mutex. log filters by level, copies both snapshots under
 * the lock, builds a JSON object of log, event, prefix fields and then event fields, and calls the
 * output after the lock is released. Setters build their new value before they lock, so the lock
 * only ever guards a pointer swap.
 */
#include "lib/runtime/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace runtime::log {

namespace json = language::json;

namespace {

void write_stderr(std::string_view line) {
  // One fwrite per line: stdio locks the stream for the call, so lines from
  // different threads never interleave.
  std::string buf;
  // One extra byte for the newline, so the line is built with a single allocation.
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stderr);
  std::fflush(stderr);
}

struct State {
  // The level is read from the environment when State is constructed.
  std::atomic<Level> level{initial_level(std::getenv("PIPELINE_DEBUG"))};
  std::mutex mu;
  // Both guarded by mu. Held through shared_ptr so that a line being written
  // keeps its snapshot alive while another thread replaces them.
  std::shared_ptr<const Output> output = std::make_shared<const Output>(write_stderr);
  std::shared_ptr<const Fields> prefix = std::make_shared<const Fields>();
};

State& state() {
  // A function-local static is built on first use, and that initialisation is thread-safe, so the
  // first callers from several threads get the same State.
  static State s;
  return s;
}

// Reads PIPELINE_DEBUG while the program starts rather than at the first
// log call.
[[maybe_unused]] const bool state_initialised = (state(), true);

}  // namespace

std::string_view level_string(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  return "error";
}

int level_rank(Level level) { return static_cast<int>(level); }

Level initial_level(const char* pipeline_debug) {
  if (pipeline_debug != nullptr && std::string_view(pipeline_debug) == "1") {
    return Level::debug;
  }
  return Level::warn;
}

void log(Level level, std::string_view event, const Fields& fields) {
  State& s = state();
  // A relaxed load is enough here because only the level value itself is used. For example, at
  // level warn (rank 2) an info call (rank 1) returns at once.
  if (level_rank(level) < level_rank(s.level.load(std::memory_order_relaxed))) {
    return;
  }
  std::shared_ptr<const Output> output;
  std::shared_ptr<const Fields> prefix;
  {
    // Only the two pointer copies happen under the lock. The line is built and written after the
    // lock is released, so a slow output does not block setters or other loggers, and an output
    // that logs again does not deadlock on mu.
    std::scoped_lock lock(s.mu);
    output = s.output;
    prefix = s.prefix;
  }
  std::vector<json::Member> members;
  members.reserve(2 + prefix->size() + fields.size());
  members.push_back({"log", json::Value::string(std::string(level_string(level)))});
  members.push_back({"event", json::Value::string(std::string(event))});
  // The prefix fields come before the event's own fields. Both keep their order.
  members.insert(members.end(), prefix->begin(), prefix->end());
  members.insert(members.end(), fields.begin(), fields.end());
  const std::string line = json::to_string(json::Value::object(std::move(members)));
  (*output)(line);
}

void debug(std::string_view event, const Fields& fields) { log(Level::debug, event, fields); }
void info(std::string_view event, const Fields& fields) { log(Level::info, event, fields); }
void warn(std::string_view event, const Fields& fields) { log(Level::warn, event, fields); }
void error(std::string_view event, const Fields& fields) { log(Level::error, event, fields); }

void set_level(Level level) { state().level.store(level, std::memory_order_relaxed); }

Level get_level() { return state().level.load(std::memory_order_relaxed); }

void set_output(Output output) {
  // The new function is allocated before the lock is taken, so the lock is held only for the swap.
  auto next = std::make_shared<const Output>(std::move(output));
  State& s = state();
  std::scoped_lock lock(s.mu);
  s.output = std::move(next);
}

// Goes through set_output, so the default writer is swapped in under the same lock.
void reset_output() { set_output(write_stderr); }

void set_prefix(Fields fields) {
  // As in set_output, the copy is built outside the lock.
  auto next = std::make_shared<const Fields>(std::move(fields));
  State& s = state();
  std::scoped_lock lock(s.mu);
  s.prefix = std::move(next);
}

}  // namespace runtime::log
