// JSON log lines. Each line is one compact JSON object:
//   {"log":<level>,"event":<event>,<prefix fields>...,<event fields>...}
// handed to the output function (by default: standard error, flushed).
//
// The level, output function and prefix are process-wide. Any thread or task
// may log or change them at any time: the level is atomic, and each call takes
// a consistent snapshot of output and prefix, builds its line completely, and
// hands it to the output in one call. An output function installed with
// set_output may be called from several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/language/json.h"

namespace runtime::log {

enum class Level { debug, info, warn, error };

// Fields of a log line, printed in order.
using Fields = std::vector<language::json::Member>;

// Receives one finished line, without a trailing newline.
using Output = std::function<void(std::string_view line)>;

// "debug", "info", "warn" or "error".
std::string_view level_string(Level level);

// The position of the level: debug 0, info 1, warn 2, error 3.
int level_rank(Level level);

// The level the logger starts at for a value of PIPELINE_DEBUG (nullptr when
// unset): debug when it is exactly "1", warn otherwise.
Level initial_level(const char* pipeline_debug);

// Writes one line when level is at or above the current minimum level.
void log(Level level, std::string_view event, const Fields& fields = {});

void debug(std::string_view event, const Fields& fields = {});
void info(std::string_view event, const Fields& fields = {});
void warn(std::string_view event, const Fields& fields = {});
void error(std::string_view event, const Fields& fields = {});

// The minimum level. Starts at initial_level(getenv("PIPELINE_DEBUG")) read
// when the program starts.
void set_level(Level level);
Level get_level();

// Replaces the output function. The default writes the line and a newline to
// standard error in one write and flushes it.
void set_output(Output output);

// Restores the default output function.
void reset_output();

// Replaces the fields added to every line after "log" and "event"
// (initially none).
void set_prefix(Fields fields);

}  // namespace runtime::log
