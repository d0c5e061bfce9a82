// Test helpers for code that talks over ZeroMQ: a temporary directory for
// ipc:// endpoints, and a capture of what the process writes to standard
// error.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace transport::test_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class Temp_dir {
 public:
  Temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "sluice-transport-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~Temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Temp_dir(const Temp_dir&) = delete;
  Temp_dir& operator=(const Temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // "ipc://<dir>/<name>".
  std::string ipc(const std::string& name) const { return "ipc://" + (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sends file descriptor 2 to a file for the scope; text() returns what was
// written so far. Only one may be alive at a time.
class Stderr_capture {
 public:
  explicit Stderr_capture(const Temp_dir& dir) : file_(dir.path() / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::fopen(file_.c_str(), "w");
    if (saved_ < 0 || f == nullptr || ::dup2(::fileno(f), 2) < 0) {
      throw std::runtime_error("cannot capture standard error");
    }
    std::fclose(f);
  }
  ~Stderr_capture() { restore(); }
  Stderr_capture(const Stderr_capture&) = delete;
  Stderr_capture& operator=(const Stderr_capture&) = delete;

  std::string text() {
    std::fflush(stderr);
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace transport::test_support
