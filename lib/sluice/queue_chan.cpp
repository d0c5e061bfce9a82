#include "lib/sluice/queue_chan.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace sluice::queue_chan {

Notifier::Notifier() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
}

Notifier::Notifier(Notifier&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Notifier::~Notifier() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void Notifier::notify() const noexcept {
  const std::uint64_t one = 1;
  // EAGAIN means the counter is saturated, which still reads as pending.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Notifier::drain() const noexcept { drain_notify_fd(fd_); }

void drain_notify_fd(int fd) noexcept {
  // Read without blocking even when the descriptor blocks, then give it its
  // flags back. An eventfd hands over its whole counter in one 8-byte read; a
  // pipe may need several. Stop at the first read that does not fill the
  // buffer: nothing was left behind it.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return;
  }
  if ((flags & O_NONBLOCK) == 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  char buf[16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < static_cast<ssize_t>(sizeof buf)) {
      break;
    }
  }
  if ((flags & O_NONBLOCK) == 0) {
    ::fcntl(fd, F_SETFL, flags);
  }
}

}  // namespace sluice::queue_chan
