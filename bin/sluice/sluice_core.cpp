#include "bin/sluice/sluice_core.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "lib/language/json.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/spec.h"
#include "lib/runtime/thread_name.h"
#include "lib/sluice/queue_chan.h"
#include "lib/sluice/run.h"
#include "lib/sluice/stdlib_path.h"

namespace sluice_cmd {

namespace {

namespace json = language::json;
using sluice::queue_chan::drain_notify_fd;
using sluice::queue_chan::Notifier;

json::Value str(std::string s) { return json::Value::string(std::move(s)); }

bool has_flag(const std::vector<std::string>& argv, std::string_view flag) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == flag) {
      return true;
    }
  }
  return false;
}

void log_event(std::string_view event_group, const char* event) {
  runtime::log::info(event_group, {{"event", str(event)}});
}

// Reads in_fd until its end (or until woken, or until the run takes no more
// input: it failed or ended) and hands the input to the run: every complete
// line, then a last line without its newline, then the end of input. Several
// complete lines go to the run in one send, which the run splits again.
// Throws Process_error ("input_error") for a line over the limit.
void read_input(const std::stop_token& stop, int in_fd, sluice::run::Run& run,
                const Notifier& wake) {
  log_event("cli_input", "thread_started");
  std::string pending;
  char chunk[65536];
  bool accepted = true;
  while (accepted && !stop.stop_requested()) {
    pollfd fds[3] = {{.fd = in_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake.fd(), .events = POLLIN, .revents = 0},
                     {.fd = run.input_closed_fd(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (stop.stop_requested() || (fds[2].revents & POLLIN) != 0) {
      break;
    }
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      if (!pending.empty()) {
        run.send(pending);
      }
      break;
    }
    // Only the new chunk is searched, so a long line costs linear time.
    const void* nl = ::memrchr(chunk, '\n', static_cast<std::size_t>(n));
    if (nl == nullptr) {
      pending.append(chunk, static_cast<std::size_t>(n));
      if (pending.size() > run.max_line_bytes()) {
        runtime::error::raise_(runtime::error::Category::invalid, "input_error",
                               "input line longer than " + std::to_string(run.max_line_bytes()) +
                                   " bytes");
      }
      continue;
    }
    const auto head = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk);
    pending.append(chunk, head);
    accepted = run.send(pending);
    pending.assign(chunk + head + 1, static_cast<std::size_t>(n) - head - 1);
  }
  log_event("cli_input", "send_eof_start");
  run.send_eof();
  log_event("cli_input", "send_eof_done");
}

// The input thread, woken through its own descriptor so that a stop ends a
// wait for input at once. done_fd becomes readable when it has ended; a
// failure is kept for the main thread (rethrow). The run must outlive it.
class Input_thread {
 public:
  Input_thread(int in_fd, sluice::run::Run& run)
      : thread_([this, in_fd, &run](std::stop_token stop) {
          try {
            runtime::thread_name::set("cli-input");
            read_input(stop, in_fd, run, wake_);
          } catch (...) {
            error_ = std::current_exception();
            run.send_eof();
          }
          done_.notify();
        }) {}
  Input_thread(const Input_thread&) = delete;
  Input_thread& operator=(const Input_thread&) = delete;
  ~Input_thread() {
    stop();
    join();
  }

  void stop() noexcept {
    thread_.request_stop();
    wake_.notify();
  }
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int done_fd() const { return done_.fd(); }
  // After join: throws what ended the thread, if anything did.
  void rethrow() const {
    if (error_) {
      std::rethrow_exception(error_);
    }
  }

 private:
  Notifier wake_;
  Notifier done_;
  // Written by the thread, read after join.
  std::exception_ptr error_;
  std::jthread thread_;
};

bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// How the main loop ended.
enum class Loop_end {
  // The output has ended and all input was handed to the run.
  done,
  interrupted,
  write_failed,
};

// The main loop: waits for output, telemetry, the end of the input thread or
// an interrupt, and prints until the output has ended (with --verbose, until
// the telemetry has ended too, so that none printed late is lost) and the
// input thread has handed every input line to the run (a pipeline whose
// output ends early still gets all its input), an interrupt arrives or
// writing fails.
Loop_end print_output(const Settings& settings, sluice::run::Run& run, std::FILE* out,
                      std::FILE* err, int interrupt_fd, int input_done_fd) {
  bool output_done = false;
  bool input_done = false;
  for (;;) {
    log_event("cli_output", "select_wait");
    pollfd fds[4] = {{.fd = run.output_fd(), .events = POLLIN, .revents = 0},
                     {.fd = run.telemetry_fd(), .events = POLLIN, .revents = 0},
                     {.fd = input_done ? -1 : input_done_fd, .events = POLLIN, .revents = 0},
                     {.fd = interrupt_fd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, interrupt_fd >= 0 ? 4 : 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    bool out_ready = readable(fds[0]);
    bool telem_ready = readable(fds[1]);
    runtime::log::info("cli_output", {{"event", str("select_woke")},
                                      {"out_ready", json::Value::boolean(out_ready)},
                                      {"telem_ready", json::Value::boolean(telem_ready)}});
    if (interrupt_fd >= 0 && readable(fds[3])) {
      // Taken: a second interrupt makes the descriptor readable again.
      drain_notify_fd(interrupt_fd);
      return Loop_end::interrupted;
    }
    if (!input_done && readable(fds[2])) {
      input_done = true;
    }
    if (telem_ready) {
      // Without --verbose telemetry is still taken, or a full queue would
      // stall the run.
      drain_notify_fd(run.telemetry_fd());
      while (auto item = run.try_recv_telemetry()) {
        if (settings.verbose) {
          std::fprintf(err, "%s\t%s\n", item->source.c_str(),
                       json::to_string(item->value).c_str());
        }
      }
      std::fflush(err);
    }
    if (out_ready) {
      drain_notify_fd(run.output_fd());
      bool failed = false;
      // The queue and the stream are locked once for the whole batch, not
      // for every value.
      ::flockfile(out);
      for (std::deque<std::string> batch; !(batch = run.try_recv_all()).empty();) {
        for (const std::string& value : batch) {
          if (!failed && (::fwrite_unlocked(value.data(), 1, value.size(), out) != value.size() ||
                          ::putc_unlocked('\n', out) == EOF)) {
            failed = true;
          }
        }
      }
      ::funlockfile(out);
      if (failed || std::fflush(out) != 0) {
        runtime::log::error(
            "cli_output", {{"event", str("write_failed")}, {"detail", str(std::strerror(errno))}});
        return Loop_end::write_failed;
      }
      if (!output_done && run.output_finished()) {
        output_done = true;
        log_event("cli_output", "output_closed");
      }
    }
    if (output_done && input_done && (!settings.verbose || run.telemetry_finished())) {
      return Loop_end::done;
    }
  }
}

}  // namespace

Settings prepare(const std::vector<std::string>& argv) {
  if (has_flag(argv, "--verbose")) {
    runtime::log::set_level(runtime::log::Level::debug);
  } else if (const char* d = ::getenv("PIPELINE_DEBUG"); d == nullptr || std::strcmp(d, "1") != 0) {
    runtime::log::set_level(runtime::log::Level::info);
  }
  if (auto provider = runtime::entry::resolve_flag("--provider", argv)) {
    ::setenv("SLUICE_PROVIDER", provider->c_str(), 1);
  }
  if (auto model = runtime::entry::resolve_flag("--model", argv)) {
    ::setenv("SLUICE_MODEL", model->c_str(), 1);
  }
  return Settings{
      .verbose = has_flag(argv, "--verbose"),
      .auto_approve = has_flag(argv, "--auto-approve"),
      .docroot = runtime::entry::resolve_docroot(argv),
      .search_path = sluice::stdlib_path::search_path(),
  };
}

std::string denial_notice(std::string_view tool, std::string_view agent) {
  return "sluice: denied tool call '" + std::string(tool) + "' by agent '" + std::string(agent) +
         "' (use --auto-approve)\n";
}

sluice::tool_dispatch::Approval_handler approval_handler(bool auto_approve, std::FILE* err) {
  namespace td = sluice::tool_dispatch;
  if (auto_approve) {
    return [](const td::Approval_request&, const std::stop_token&) {
      return td::Approval_decision{.approved = true, .remember = "always"};
    };
  }
  return [err](const td::Approval_request& request, const std::stop_token&) {
    const std::string notice = denial_notice(request.tool, request.agent);
    std::fwrite(notice.data(), 1, notice.size(), err);
    std::fflush(err);
    return td::Approval_decision{.approved = false, .remember = std::nullopt};
  };
}

int run_spec(const Settings& settings, const std::string& spec_path, int in_fd, std::FILE* out,
             std::FILE* err, int interrupt_fd) {
  runtime::spec::Loaded loaded =
      runtime::spec::load_main_from_file(spec_path, settings.search_path);
  std::unique_ptr<sluice::run::Run> run = sluice::run::start(
      sluice::run::Options{.search_path = settings.search_path,
                           .docroot = settings.docroot,
                           .spec_path = spec_path,
                           .approval = approval_handler(settings.auto_approve, err)},
      loaded.program, loaded.main);

  Loop_end end = Loop_end::interrupted;
  std::optional<Input_thread> input;
  if (!runtime::entry::interrupt_requested()) {
    input.emplace(in_fd, *run);
    try {
      end = print_output(settings, *run, out, err, interrupt_fd, input->done_fd());
    } catch (...) {
      run->cancel();
      input->stop();
      run->discard_output();
      throw;
    }
  }
  if (end == Loop_end::interrupted) {
    // The run ends at once: a send waiting for a stalled pipeline gives up,
    // operators stop and children are ended.
    run->cancel();
  }
  // The input thread has nothing more to hand over: it stops waiting for
  // input (after an interrupt or a failed write) or has ended already.
  if (input) {
    input->stop();
  }
  run->discard_output();
  log_event("cli_shutdown", "before_join_writer");
  if (input) {
    input->join();
  }
  log_event("cli_shutdown", "after_join_writer");
  log_event("cli_shutdown", "before_run_shutdown");
  sluice::run::Run_result result =
      run->shutdown(sluice::run::default_shutdown_timeout, interrupt_fd);
  runtime::log::info("cli_shutdown", {{"event", str("after_run_shutdown")},
                                      {"code", json::Value::integer(result.code)}});
  if (input) {
    input->rethrow();
  }
  switch (end) {
    case Loop_end::done:
      return result.code;
    case Loop_end::write_failed:
      return result.code != 0 ? result.code : 1;
    case Loop_end::interrupted:
      // A run that had failed on its own keeps its code; one ended by the
      // interrupt exits as interrupted.
      if (result.code > 0 && result.code < 128) {
        return result.code;
      }
      throw runtime::entry::Interrupted();
  }
  return result.code;
}

int main(const std::vector<std::string>& argv) {
  runtime::entry::ensure_standard_streams();
  Settings settings = prepare(argv);
  int code = 0;
  int status = runtime::entry::main(
      argv, usage,
      [&](const std::string& spec_path) {
        code = run_spec(settings, spec_path, STDIN_FILENO, stdout, stderr,
                        runtime::entry::interrupt_fd());
      },
      runtime::entry::Options{.interrupt_as_exception = true});
  return status != 0 ? status : code;
}

}  // namespace sluice_cmd
