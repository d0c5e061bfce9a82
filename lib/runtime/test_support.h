// Test helpers shared by the libraries and programs above runtime: a capture
// of JSON log lines and a scoped environment variable. For the tests only.
#pragma once

#include <stdlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/language/json.h"
#include "lib/runtime/log.h"

namespace runtime::testing {

// Collects the log lines written during its life at level debug and up, then
// restores the logger.
class Log_capture {
 public:
  Log_capture() : saved_level_(runtime::log::get_level()) {
    runtime::log::set_level(runtime::log::Level::debug);
    runtime::log::set_output([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.push_back(language::json::parse(line));
    });
  }
  Log_capture(const Log_capture&) = delete;
  Log_capture& operator=(const Log_capture&) = delete;
  ~Log_capture() {
    runtime::log::reset_output();
    runtime::log::set_level(saved_level_);
  }

  // The lines whose "event" is event, in order.
  std::vector<language::json::Value> events(std::string_view event) const {
    std::scoped_lock lock(mu_);
    std::vector<language::json::Value> out;
    for (const language::json::Value& line : lines_) {
      const language::json::Value* e = line.find("event");
      if (e != nullptr && e->is_string() && e->as_string() == event) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Every line as compact JSON, one per line.
  std::string text() const {
    std::scoped_lock lock(mu_);
    std::string out;
    for (const language::json::Value& line : lines_) {
      out += language::json::to_string(line);
      out += '\n';
    }
    return out;
  }

 private:
  runtime::log::Level saved_level_;
  mutable std::mutex mu_;
  std::vector<language::json::Value> lines_;  // guarded by mu_
};

// Sets (or, with nothing, unsets) an environment variable for its life and
// restores the previous value after it. Only for tests whose other threads do
// not read the environment meanwhile.
class Scoped_env {
 public:
  Scoped_env(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) {
      old_ = old;
    }
    set(value);
  }
  Scoped_env(const Scoped_env&) = delete;
  Scoped_env& operator=(const Scoped_env&) = delete;
  ~Scoped_env() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace runtime::testing
