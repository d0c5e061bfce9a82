#include "bin/mcp/mcp_main.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "bin/mcp/http_transport.h"
#include "lib/language/json.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/thread_name.h"
#include "lib/runtime/unique_fd.h"
#include "lib/sluice/queue_chan.h"

namespace mcp_cmd {

namespace {

namespace json = language::json;
using runtime::unique_fd::write_all;
using sluice::queue_chan::Notifier;

// runtime::entry::main hands its run function the first argument left after
// the shared flags; sluice-mcp takes none, so it is handed this stand-in.
constexpr const char* no_argument = "-";

Early_exit usage_error(std::string message) {
  return Early_exit{.status = 2, .out = "", .err = std::move(message)};
}

Early_exit usage_error_with_usage(std::string message) {
  return usage_error(std::move(message) + "\n" + std::string(usage) + "\n");
}

// Blocks until fd or wake_fd is readable (or hung up), retrying interrupted
// waits; the events of fd. Throws std::system_error when poll fails.
short wait_readable(int fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) >= 0) {
      return fds[0].revents;
    }
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
  }
}

// Handles one line and writes its response, if any. False when out_fd can no
// longer be written.
bool serve_line(const dispatch::Context& context, std::string_view line, int out_fd,
                const std::stop_token& stop) {
  std::optional<json::Value> response = dispatch::handle_text(context, line, stop);
  if (!response) {
    return true;
  }
  std::string text = json::to_string(*response);
  text += '\n';
  return write_all(out_fd, text);
}

// Turns an interrupting signal (made readable on runtime::entry's interrupt
// descriptor) into a stop request, on a thread of its own so that a call in
// progress on the serving thread is cancelled too.
class Stop_on_signal {
 public:
  explicit Stop_on_signal(std::stop_source& source)
      : thread_([this, &source](std::stop_token own) {
          try {
            runtime::thread_name::set("mcp-signals");
            watch(own, source);
          } catch (...) {
            // Without the watcher a signal cannot stop the server: stop now
            // rather than serve on unstoppable.
            runtime::log::error(
                "mcp_signals",
                {{"detail", json::Value::string(runtime::error::current_exception_text())}});
            source.request_stop();
          }
        }) {}
  Stop_on_signal(const Stop_on_signal&) = delete;
  Stop_on_signal& operator=(const Stop_on_signal&) = delete;
  ~Stop_on_signal() {
    thread_.request_stop();
    wake_.notify();
  }

 private:
  void watch(const std::stop_token& own, std::stop_source& source) {
    const int interrupt_fd = runtime::entry::interrupt_fd();
    while (!own.stop_requested()) {
      if ((wait_readable(interrupt_fd, wake_.fd()) & POLLIN) != 0 ||
          runtime::entry::interrupt_requested()) {
        source.request_stop();
        return;
      }
    }
  }

  // Declared before the thread, which uses it.
  Notifier wake_;
  std::jthread thread_;
};

// Serves the chosen transport until it ends; throws runtime::entry::Interrupted
// when a signal ended it.
void serve(const Settings& settings) {
  const dispatch::Context context = dispatch::make_context(settings.docroot);
  std::stop_source stop;
  {
    Stop_on_signal watcher(stop);
    if (settings.http_port) {
      http_transport::serve(context,
                            http_transport::Options{.port = *settings.http_port,
                                                    .max_body_bytes = settings.max_body_bytes},
                            stop.get_token());
    } else {
      serve_lines(context, STDIN_FILENO, STDOUT_FILENO, stop.get_token());
    }
  }
  if (runtime::entry::interrupt_requested()) {
    throw runtime::entry::Interrupted();
  }
}

}  // namespace

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || text.front() == '-' || ec != std::errc{} ||
      end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

std::optional<std::size_t> parse_byte_count(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || text.front() == '-' || ec != std::errc{} ||
      end != text.data() + text.size() || n < 1) {
    return std::nullopt;
  }
  return n;
}

std::variant<Settings, Early_exit> parse_args(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--version") {
      return Early_exit{.status = 0, .out = std::string(runtime::entry::version()) + "\n"};
    }
  }
  Settings settings;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") {
      return Early_exit{.status = 0, .out = std::string(usage) + "\n"};
    }
    if (arg == "--verbose") {
      settings.verbose = true;
      continue;
    }
    const bool takes_value = arg == "--http" || arg == "--docroot" || arg == "--max-body-bytes" ||
                             arg == "--provider" || arg == "--model";
    if (!takes_value) {
      if (arg.size() > 1 && arg[0] == '-') {
        return usage_error_with_usage("unknown option: " + arg);
      }
      return usage_error_with_usage("unexpected argument: " + arg);
    }
    if (i + 1 == args.size()) {
      return usage_error_with_usage(arg + " requires an argument");
    }
    const std::string& value = args[++i];
    if (arg == "--http") {
      std::optional<int> port = parse_port(value);
      if (!port) {
        return usage_error("invalid port: " + value + "\n");
      }
      settings.http_port = port;
    } else if (arg == "--max-body-bytes") {
      std::optional<std::size_t> n = parse_byte_count(value);
      if (!n) {
        return usage_error("invalid max body bytes: " + value + "\n");
      }
      settings.max_body_bytes = *n;
    } else if (arg == "--docroot") {
      if (!settings.docroot) {
        settings.docroot = value;
      }
    } else if (arg == "--provider") {
      settings.provider = value;
    } else {
      settings.model = value;
    }
  }
  if (!settings.docroot) {
    if (const char* env = ::getenv("SLUICE_DOCROOT")) {
      settings.docroot = std::string(env);
    }
  }
  return settings;
}

void serve_lines(const dispatch::Context& context, int in_fd, int out_fd,
                 const std::stop_token& stop) {
  Notifier stopped;
  std::stop_callback on_stop(stop, [&stopped] { stopped.notify(); });
  std::string pending;
  char chunk[65536];
  while (!stop.stop_requested()) {
    wait_readable(in_fd, stopped.fd());
    if (stop.stop_requested()) {
      return;
    }
    const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) {
      if (!pending.empty()) {
        serve_line(context, pending, out_fd, stop);
      }
      return;
    }
    // Only the new chunk is searched for line ends, so a long line costs
    // linear time.
    std::size_t from = pending.size();
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = start) {
      if (!serve_line(context, std::string_view(pending).substr(start, nl - start), out_fd, stop)) {
        return;
      }
      start = nl + 1;
      if (stop.stop_requested()) {
        return;
      }
    }
    pending.erase(0, start);
  }
}

int main(const std::vector<std::string>& argv) {
  runtime::entry::ensure_standard_streams();
  std::variant<Settings, Early_exit> parsed = parse_args(argv);
  if (const auto* early = std::get_if<Early_exit>(&parsed)) {
    std::fwrite(early->out.data(), 1, early->out.size(), stdout);
    std::fwrite(early->err.data(), 1, early->err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return early->status;
  }
  const Settings& settings = std::get<Settings>(parsed);
  runtime::log::set_level(settings.verbose ? runtime::log::Level::debug
                                           : runtime::log::Level::error);
  // Before any thread exists: agents read these from the environment.
  if (settings.provider) {
    ::setenv("SLUICE_PROVIDER", settings.provider->c_str(), 1);
  }
  if (settings.model) {
    ::setenv("SLUICE_MODEL", settings.model->c_str(), 1);
  }
  // A client that goes away surfaces as a failed write, never as a signal
  // that ends the server.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = argv.empty() ? std::string("sluice-mcp") : argv.front();
  return runtime::entry::main(
      std::vector<std::string>{program, no_argument}, usage,
      [&settings](const std::string&) { serve(settings); },
      runtime::entry::Options{.interrupt_as_exception = true});
}

}  // namespace mcp_cmd
