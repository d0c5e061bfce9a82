/*
 * Shared process entry point and helpers. main makes sure descriptors 0 to 2 are open, answers
 * --version and --help, strips value flags and some switches, and calls the run callback with the
 * first remaining argument, turning each exception into a stderr line and an exit status. While
 * Interrupt_scope is active, SIGINT, SIGTERM and SIGHUP set file-scope atomics and write a byte to
 * a self-pipe, which interrupt_requested, interrupt_signal, interrupt_fd and Interrupted read.
 * read_file and the flag helpers are used apart from main.
 */
#include "lib/runtime/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>

#include "lib/language/printer.h"
#include "lib/runtime/error.h"

namespace runtime::entry {

namespace {

using error::Category;
using error::Process_error;

// Set only by on_interrupt and cleared only when an enabled Interrupt_scope starts.
std::atomic<bool> interrupted{false};
std::atomic<int> last_signal{0};
// The signals delivered as Interrupted.
constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};
// The self-pipe behind interrupt_fd: [0] read end, [1] write end. Created once
// and kept for the life of the process.
int interrupt_pipe[2] = {-1, -1};

// errno is saved because write may change it while the interrupted code is between a call and its
// errno check.
void on_interrupt(int sig) {
  const int saved_errno = errno;
  last_signal.store(sig);
  interrupted.store(true);
  // The pipe is absent when pipe2 failed; then only the flags record the signal.
  if (interrupt_pipe[1] >= 0) {
    const char byte = 1;
    // A full pipe already wakes the reader; nothing to do on failure.
    [[maybe_unused]] ssize_t n = ::write(interrupt_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

// The pipe is non-blocking, so read returns -1 once it is empty and the loop ends.
void drain_interrupt_pipe() {
  char buf[64];
  while (::read(interrupt_pipe[0], buf, sizeof buf) > 0) {
  }
}

// Installs the SIGINT handler for the duration of run and restores the
// previous disposition afterwards.
class Interrupt_scope {
 public:
  // A disabled scope installs nothing and leaves the flags and the pipe as they are.
  explicit Interrupt_scope(bool enabled) : enabled_(enabled) {
    if (!enabled_) {
      return;
    }
    // Created on the first enabled scope and reused afterwards; on failure both ends stay -1, so
    // the handler skips its write and interrupt_fd returns -1.
    if (interrupt_pipe[0] < 0 && ::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      interrupt_pipe[0] = interrupt_pipe[1] = -1;
    }
    if (interrupt_pipe[0] >= 0) {
      // Bytes left from an earlier scope are drained so a new reader is not woken by an old
      // signal.
      drain_interrupt_pipe();
    }
    interrupted.store(false);
    last_signal.store(0);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes restartable system calls resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(interrupt_signals); ++i) {
      ::sigaction(interrupt_signals[i], &sa, &previous_[i]);
    }
  }
  // Only the handlers are restored; the flags and the pipe keep their last state.
  ~Interrupt_scope() {
    if (enabled_) {
      for (std::size_t i = 0; i < std::size(interrupt_signals); ++i) {
        ::sigaction(interrupt_signals[i], &previous_[i], nullptr);
      }
    }
  }
  Interrupt_scope(const Interrupt_scope&) = delete;
  Interrupt_scope& operator=(const Interrupt_scope&) = delete;

 private:
  bool enabled_;
  struct sigaction previous_[std::size(interrupt_signals)] {};
};

// One write and a flush, so the line appears at once.
void print_line(std::FILE* stream, std::string_view text) {
  std::string buf(text);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stream);
  std::fflush(stream);
}

// These flags take the next argument as their value, and strip_docroot drops both.
bool takes_value(std::string_view arg) {
  return arg == "--docroot" || arg == "--provider" || arg == "--model";
}

}  // namespace

std::string_view version() {
#ifdef SLUICE_VERSION
  return SLUICE_VERSION;
#else
  return "dev";
#endif
}

std::string read_file(const std::filesystem::path& path) {
  // raise_ throws, so fail never returns; the message is the path, ": " and the strerror text.
  auto fail = [&path](int err) {
    error::raise_(Category::config, "config_error",
                  path.string() + ": " + std::strerror(err));
  };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fail(errno);
  }
  std::string out;
  char buf[65536];
  // Reads until end of file, retrying reads interrupted by a signal.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      fail(err);
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> resolve_flag(std::string_view name,
                                        const std::vector<std::string>& argv) {
  // First exact match wins; a flag in the last position has no value and is ignored, and
  // "--docroot=x" is not matched.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == name) {
      return argv[i + 1];
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolve_docroot(const std::vector<std::string>& argv) {
  // The flag takes precedence over SLUICE_DOCROOT; an empty variable yields "".
  if (auto flag = resolve_flag("--docroot", argv)) {
    return flag;
  }
  if (const char* env = std::getenv("SLUICE_DOCROOT")) {
    return std::string(env);
  }
  return std::nullopt;
}

std::vector<std::string> strip_docroot(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  // Example: ["prog","--verbose","--model","m","run"] becomes ["prog","run"]; a value-taking flag
  // in last position has no value to skip and is kept.
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (takes_value(arg) && i + 1 < argv.size()) {
      ++i;
    } else if (arg != "--auto-approve" && arg != "--verbose") {
      out.push_back(arg);
    }
  }
  return out;
}

// Without a recorded signal SIGINT is assumed, so main exits with 130.
Interrupted::Interrupted()
    : std::runtime_error("interrupted"),
      signal_(last_signal.load() != 0 ? last_signal.load() : SIGINT) {}

bool interrupt_requested() { return interrupted.load(); }

int interrupt_signal() { return last_signal.load(); }

void ensure_standard_streams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    // Skips a descriptor that is open or whose check fails with anything but EBADF.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is fd itself, since the ones below are open.
    int opened;
    do {
      opened = ::open("/dev/null", O_RDWR);
    } while (opened < 0 && errno == EINTR);
    // When open already returned fd itself, nothing needs moving.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int interrupt_fd() { return interrupt_pipe[0]; }

std::string escape_detail(std::string_view s) { return language::printer::escape_string(s); }

int main(const std::vector<std::string>& argv, std::string_view usage, const Run& run,
         Options options) {
  ensure_standard_streams();
  for (const std::string& arg : argv) {
    // --version is honoured anywhere in argv, before any stripping.
    if (arg == "--version") {
      print_line(stdout, version());
      return 0;
    }
  }
  const std::vector<std::string> args = strip_docroot(argv);
  // --help counts only as the first remaining argument.
  if (args.size() >= 2 && args[1] == "--help") {
    print_line(stdout, usage);
    return 0;
  }
  // With no command, usage goes to stderr and the status is 2.
  if (args.size() < 2) {
    print_line(stderr, usage);
    return 2;
  }
  try {
    // Inside the try, so the destructor restores handlers before any catch clause runs.
    Interrupt_scope scope(options.interrupt_as_exception);
    run(args[1]);
    return 0;
  } catch (const Process_error& e) {
    print_line(stderr, error::to_string(e.record()));
    return error::exit_code(e.record());
  } catch (const Interrupted& e) {
    // Example: SIGTERM (15) gives 143.
    return 128 + e.signal();
  } catch (const std::exception& e) {
    // The detail is escaped so the line stays valid JSON.
    print_line(stderr, "{\"error\":\"internal\",\"detail\":\"" + escape_detail(e.what()) + "\"}");
    return 1;
  } catch (...) {
    print_line(stderr, "{\"error\":\"internal\",\"detail\":\"unknown exception\"}");
    return 1;
  }
}

// argv[0] is copied too, so args[1] is still the first user argument.
int main(int argc, char** argv, std::string_view usage, const Run& run, Options options) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return main(args, usage, run, options);
}

}  // namespace runtime::entry
