// Test helpers for the path tests: a temporary directory tree and a scoped
// environment variable.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace sluice::test_support {

namespace fs = std::filesystem;
using Dirs = std::vector<std::string>;

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class Temp_dir {
 public:
  Temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "sluice-paths-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = fs::canonical(pattern);
  }
  ~Temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Temp_dir(const Temp_dir&) = delete;
  Temp_dir& operator=(const Temp_dir&) = delete;

  // Creates the directory rel (and its parents) and returns its path.
  std::string dir(const std::string& rel) const {
    fs::create_directories(path_ / rel);
    return (path_ / rel).string();
  }
  // Creates an empty file rel (and its parents) and returns its path.
  std::string file(const std::string& rel) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << "";
    return (path_ / rel).string();
  }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

// Sets (or unsets) one environment variable for the scope and restores the
// previous value after it. The tests of this executable start no threads.
class Scoped_env {
 public:
  Scoped_env(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) {
      old_ = old;
    }
    set(value);
  }
  ~Scoped_env() { set(old_); }
  Scoped_env(const Scoped_env&) = delete;
  Scoped_env& operator=(const Scoped_env&) = delete;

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

// a followed by b.
inline Dirs concat(Dirs a, const Dirs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace sluice::test_support
