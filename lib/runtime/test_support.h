// Test helpers shared by the libraries and programs above runtime: a capture
// of JSON log lines, a scoped environment variable, ports and connections on
// 127.0.0.1, and programs found in PATH. For the tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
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

// A port on 127.0.0.1 that was free a moment ago. Throws std::runtime_error
// when none can be had.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A new connection to 127.0.0.1:port, which the caller closes; -1 when none
// can be made.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

// The executable called name in the first directory of PATH that has one;
// nothing when no directory has.
inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) {
      continue;
    }
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

}  // namespace runtime::testing
