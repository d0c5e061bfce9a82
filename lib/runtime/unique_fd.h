// Unique_fd: the single owner of a file descriptor, closed in the destructor.
// Not thread-safe; hand it between threads only across a synchronising step.
// Also write_all, which writes a whole text to a descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

namespace runtime::unique_fd {

class Unique_fd {
 public:
  Unique_fd() = default;
  explicit Unique_fd(int fd) : fd_(fd) {}
  Unique_fd(Unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Unique_fd& operator=(Unique_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Unique_fd(const Unique_fd&) = delete;
  Unique_fd& operator=(const Unique_fd&) = delete;
  ~Unique_fd() { reset(); }

  // The descriptor, or -1 when none is owned.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor (errors ignored); idempotent.
  void reset() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// Writes all of text to fd, retrying interrupted and partial writes. False on
// any other failure (a reader that has gone away).
inline bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace runtime::unique_fd
