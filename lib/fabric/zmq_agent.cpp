#include "lib/fabric/zmq_agent.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

#include "lib/fabric/payload.h"
#include "lib/language/json.h"
#include "lib/language/overloaded.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/thread_name.h"
#include "lib/runtime/unique_fd.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::zmq_agent {

namespace json = language::json;
namespace syntax = language::syntax;
namespace sl = spawn::spawn_lib;
namespace zmq = transport::transport_zmq;
using Clock = std::chrono::steady_clock;
using runtime::unique_fd::Unique_fd;
using runtime::unique_fd::write_all;

namespace {

constexpr std::string_view ipc_prefix = "ipc:///tmp/sluice-";
// How soon the readiness socket retries the agent's endpoint, which exists
// only once the child has bound it: the wait for readiness ends this soon
// after the agent is ready.
constexpr std::chrono::milliseconds ready_reconnect_interval{2};
// Without a pidfd (kernels before 5.3), how often a child is checked.
constexpr std::chrono::milliseconds fallback_check_interval{50};

json::Value str(std::string s) { return json::Value::string(std::move(s)); }
json::Value num(std::int64_t n) { return json::Value::integer(n); }

// Whole seconds as an integer, anything else as a float.
json::Value seconds_value(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) {
    return num(ms.count() / 1000);
  }
  return json::Value::floating(static_cast<double>(ms.count()) / 1000.0);
}

std::string startup_message(const char* what, const std::string& agent, pid_t pid) {
  return "agent " + agent + " " + what + " (pid " + std::to_string(pid) + ")";
}

struct Context_registry {
  std::mutex mu;
  // Both guarded by mu.
  std::vector<Context_ptr> retained;
  std::vector<Context_ptr> released;

  // Run at process exit: every socket of these contexts is closed by then.
  ~Context_registry() {
    for (auto* list : {&released, &retained}) {
      for (const Context_ptr& ctx : *list) {
        zmq::destroy_context(*ctx);
      }
    }
  }
};

Context_registry& registry() {
  static Context_registry r;
  return r;
}

// An eventfd that becomes readable once notified and stays so.
class Event_fd {
 public:
  Event_fd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
  }
  void notify() noexcept {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
    (void)ignored;
  }
  int fd() const { return fd_.get(); }

 private:
  Unique_fd fd_;
};

// The child's spec file: it may hold an API key, so it goes as soon as the
// child is done with it, whoever gets there first, and with its owner at the
// latest.
class Temp_file {
 public:
  explicit Temp_file(std::string path) : path_(std::move(path)) {}
  Temp_file(const Temp_file&) = delete;
  Temp_file& operator=(const Temp_file&) = delete;
  ~Temp_file() { remove(); }

  const std::string& path() const { return path_; }

  void remove() noexcept {
    std::scoped_lock lock(mu_);
    if (!removed_) {
      removed_ = true;
      ::unlink(path_.c_str());
    }
  }

 private:
  const std::string path_;
  std::mutex mu_;
  // guarded by mu_
  bool removed_ = false;
};

Unique_fd open_or_throw(const char* path, int flags) {
  Unique_fd fd(::open(path, flags | O_CLOEXEC));
  if (!fd) {
    throw std::system_error(errno, std::generic_category(), std::string("open ") + path);
  }
  return fd;
}

Unique_fd dup_stderr() {
  Unique_fd fd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!fd) {
    throw std::system_error(errno, std::generic_category(), "dup of standard error");
  }
  return fd;
}

// Waits until one of fds (negative ones are skipped) is readable or
// deadline; no deadline waits without limit, cap bounds each wait.
void wait_readable(std::span<const int> fds, std::optional<Clock::time_point> deadline,
                   std::optional<std::chrono::milliseconds> cap) {
  pollfd pfds[4];
  const std::size_t n = std::min<std::size_t>(fds.size(), 4);
  for (std::size_t i = 0; i < n; ++i) {
    pfds[i] = pollfd{.fd = fds[i], .events = POLLIN, .revents = 0};
  }
  long long ms = -1;
  if (deadline) {
    ms = std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count());
  }
  if (cap && (ms < 0 || ms > cap->count())) {
    ms = cap->count();
  }
  // An interrupted wait just returns: the caller checks again.
  ::poll(pfds, n, static_cast<int>(std::min<long long>(ms, 1 << 30)));
}

bool is_ready_message(std::string_view payload) {
  try {
    const json::Value v = json::parse(payload::data_of(payload));
    const json::Value* status = v.is_object() ? v.find("status") : nullptr;
    return status != nullptr && status->is_string() && status->as_string() == "ready";
  } catch (...) {
    // Anything else is not the readiness message, and is ignored.
    return false;
  }
}

// The tool bindings the configuration names in its "tools" list.
std::vector<syntax::Binding> tool_bindings(const syntax::Program& program,
                                           const syntax::Config_pairs& config) {
  std::vector<syntax::Binding> out;
  for (const auto& [key, value] : config) {
    const auto* list = std::get_if<syntax::config::List>(&value->v);
    if (key != "tools" || list == nullptr) {
      continue;
    }
    for (const syntax::Config_value_ptr& item : list->items) {
      std::string name;
      if (const auto* ident = std::get_if<syntax::config::Ident>(&item->v)) {
        name = ident->name;
      } else if (const auto* s = std::get_if<syntax::config::String>(&item->v)) {
        name = s->text;
      } else {
        continue;
      }
      for (const syntax::Binding& b : program.bindings) {
        if (b.name == name && language::validation::is_tool_binding(b)) {
          out.push_back(b);
          break;
        }
      }
    }
    break;
  }
  return out;
}

std::pair<Unique_fd, Unique_fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  return {Unique_fd(fds[0]), Unique_fd(fds[1])};
}

// Writes text to a new private file "rillkit_mcp_<random>.json" in the
// system's temporary directory and returns its path.
std::string write_temp_mcp_tools(std::string_view text) {
  constexpr std::string_view suffix = ".json";
  std::string path = (std::filesystem::temp_directory_path() / "rillkit_mcp_").string();
  path.append("XXXXXX").append(suffix);
  Unique_fd file(::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!file) {
    throw std::system_error(errno, std::generic_category(), "mkostemps " + path);
  }
  if (!write_all(file.get(), text) || ::close(file.release()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "write " + path);
  }
  return path;
}

enum class Startup_end { ready, died, timed_out, cancelled };

// One agent: its child, its spec file, its context and its exit watcher.
//
// Lifecycle: start (child spawned, registered and watched), wait_ready
// (readiness message, then input sendability), running, shutting down (flag
// set, end of stream and stop sent), exited (status recorded, spec file
// removed), completed (context released, done resolved).
class Agent {
 public:
  explicit Agent(std::shared_ptr<const Handler_options> options) : options_(std::move(options)) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  ~Agent() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    } else if (entry_ != nullptr) {
      // Started but never watched: a start that failed half-way.
      supervisor::kill_process(*entry_, options_->shutdown_grace);
    }
    stop_tools();
    for (std::jthread* t : {&tool_requests_, &tool_responses_, &tool_loop_}) {
      if (t->joinable()) {
        t->join();
      }
    }
    complete();
  }

  // Starts the child; on failure nothing is left running and the failure
  // passes through.
  void start(const Subprocess_request& request) {
    const auto* agent = std::get_if<syntax::impl::Agent>(&request.process.binding.impl);
    if (agent == nullptr) {
      throw std::runtime_error("zmq_agent: expected Agent impl");
    }
    name_ = request.process.name;
    try {
      ctx_ = std::make_shared<zmq::Context>(zmq::create_context());
      retain_handler_contexts({ctx_});
      launch(request, *agent);
    } catch (...) {
      request_shutdown();
      if (live_.load() == 0) {
        complete();
      }
      throw;
    }
  }

  void wait_ready() {
    const auto timeout_field = [&] {
      return runtime::log::Fields{{"timeout_s", seconds_value(options_->startup_timeout)}};
    };
    switch (await_readiness()) {
      case Startup_end::ready:
        break;
      case Startup_end::died:
        fail_startup("died_before_ready", "died during startup", false, {});
      case Startup_end::timed_out:
        fail_startup("ready_timeout", "timed out during startup", true, timeout_field());
      case Startup_end::cancelled:
        fail_startup("startup_cancelled", "startup cancelled", true, {});
    }
    switch (await_sendable()) {
      case Startup_end::ready:
        break;
      case Startup_end::died:
        fail_startup("died_before_input_sendable", "died before input sendability", false, {});
      case Startup_end::timed_out:
        fail_startup("input_sendable_timeout", "timed out waiting for input sendability", true,
                     timeout_field());
      case Startup_end::cancelled:
        fail_startup("startup_cancelled", "startup cancelled", true, {});
    }
    runtime::log::info("zmq_agent",
                       {{"event", str("ready")}, {"agent", str(name_)}, {"pid", num(pid_)}});
  }

  // Asks the agent to stop; only the first call acts. Any thread.
  void request_shutdown() noexcept {
    if (shutdown_.exchange(true)) {
      return;
    }
    // A child that has ended reads nothing: its end of stream would only
    // reach another reader of the same socket.
    if (!child_gone() && runner_sockets_mu_ != nullptr) {
      std::unique_lock lock(*runner_sockets_mu_, std::try_to_lock);
      if (lock.owns_lock()) {
        if (data_in_ != nullptr) {
          try {
            zmq::try_send(*data_in_, name_, "");
          } catch (...) {
            // The agent may be gone or the socket cancelled: nothing to tell.
          }
        }
        if (ctrl_in_ != nullptr) {
          try {
            zmq::try_send(*ctrl_in_, name_, R"({"stop":true})");
          } catch (...) {
            // As above.
          }
        }
      }
    }
    stop_tools();
    if (ctx_ != nullptr) {
      zmq::request_shutdown(*ctx_);
    }
    wake_.notify();
  }

  const Completion_ptr& done() const { return done_; }

 private:
  void launch(const Subprocess_request& request, const syntax::impl::Agent& agent) {
    const Handler_options& o = *options_;
    const syntax::Binding& binding = request.process.binding;
    syntax::Binding effective = binding;
    effective.impl = syntax::impl::Agent{
        sl::resolve_prompts_config(o.resource_lookup, o.spec_dir, agent.config)};
    const auto control = sl::agent_input_decomposition(*o.env, binding);
    const auto telemetry = sl::agent_output_decomposition(*o.env, binding);
    if (control) {
      effective.input = control->first;
    }
    if (telemetry) {
      effective.output = telemetry->first;
    }
    for (const auto& [port, sock] : request.feeding) {
      if (port == "data_in" && data_in_ == nullptr) {
        data_in_ = sock;
      } else if (port == "ctrl_in" && control && ctrl_in_ == nullptr) {
        ctrl_in_ = sock;
      }
    }
    runner_sockets_mu_ = request.runner_sockets_mu;

    const std::vector<syntax::Binding> tools = tool_bindings(o.program, agent.config);
    spec_file_.emplace(sl::write_temp_spec(
        tools.empty() ? sl::synthesize_spec(o.program, effective)
                      : sl::synthesize_agent_spec(o.program, effective, tools)));
    const std::string executable = o.resolve_executable("sluice-agent");
    connect_mcp_servers(agent.config);
    const bool has_tools = !tools.empty() || !mcp_.empty();
    const bool wire_tools = has_tools && o.tool_dispatch != nullptr;

    sl::Env_pairs endpoints;
    for (const auto& [port, ep] : request.ports) {
      if (auto var = endpoint_env_var(port)) {
        endpoints.emplace_back(std::string(*var), ep);
      } else {
        runtime::log::debug("zmq_agent", {{"event", str("unknown_port_in_endpoints")},
                                          {"agent", str(name_)},
                                          {"port", str(port)}});
      }
    }
    const std::string run_id =
        request.run_id.empty() ? run_id_of_ports(request.ports) : request.run_id;
    ready_endpoint_ = fresh_endpoint(run_id, name_, "ready");
    runtime::log::info("zmq_agent", {{"event", str("ready_synthesised")},
                                     {"agent", str(name_)},
                                     {"endpoint", str(ready_endpoint_)}});
    if (wire_tools) {
      tool_req_endpoint_ = fresh_endpoint(run_id, name_, "tool_req");
      tool_resp_endpoint_ = fresh_endpoint(run_id, name_, "tool_resp");
    }

    sl::Env_pairs env = sl::credential_env_for_agent_binding(effective);
    const auto append = [&env](const sl::Env_pairs& more) {
      env.insert(env.end(), more.begin(), more.end());
    };
    append(sl::provider_env());
    append(sl::endpoint_env());
    std::vector<syntax::Binding> configured{effective};
    configured.insert(configured.end(), tools.begin(), tools.end());
    append(sl::referenced_env_pairs_of_bindings(configured));
    env.emplace_back("SLUICE_AGENT_NAME", name_);
    env.emplace_back("SLUICE_ZMQ_MODE", "1");
    if (mcp_tools_file_) {
      env.emplace_back("SLUICE_MCP_TOOLS", mcp_tools_file_->path());
    }
    append(endpoints);
    if (wire_tools) {
      env.emplace_back("SLUICE_ENDPOINT_TOOL_REQ", tool_req_endpoint_);
      env.emplace_back("SLUICE_ENDPOINT_TOOL_RESP", tool_resp_endpoint_);
    }
    env.emplace_back("SLUICE_ENDPOINT_READY", ready_endpoint_);
    if (auto ids = sl::prompt_ids(agent.config)) {
      std::vector<json::Value> items;
      for (std::string& id : *ids) {
        items.push_back(str(std::move(id)));
      }
      env.emplace_back(std::string(prompt_ids_env_var),
                       json::to_string(json::Value::array(std::move(items))));
    }
    timeout_ = sl::timeout_of_binding(binding);
    if (wire_tools) {
      // Before the child starts, so that the response endpoint is normally
      // bound by the time the child connects to it (an earlier connection is
      // retried by ZeroMQ) and no call waits on a reconnection.
      start_tool_wiring(effective, tools);
    }

    pid_ =
        sl::spawn_subprocess(executable, {spec_file_->path()}, open_or_throw("/dev/null", O_RDONLY),
                             open_or_throw("/dev/null", O_WRONLY), dup_stderr(), env);
    // Opened before anyone can reap the child, so it names this child.
    pidfd_ = Unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    entry_ = o.supervisor->register_pid(pid_, name_, "agent");
    runtime::log::info("zmq_agent", {{"event", str("spawned")},
                                     {"agent", str(name_)},
                                     {"pid", num(pid_)},
                                     {"has_control", json::Value::boolean(control.has_value())},
                                     {"has_telemetry", json::Value::boolean(telemetry.has_value())},
                                     {"has_tools", json::Value::boolean(has_tools)}});
    live_.fetch_add(1);
    try {
      watcher_ = std::jthread([this](const std::stop_token& stop) { watch(stop); });
    } catch (...) {
      live_.fetch_sub(1);
      throw;
    }
    // A fabric cancelled before it has this agent's cancel operation (while
    // handlers still run) reaches the agent here; registered last, it acts at
    // once when the fabric is cancelled already.
    on_fabric_stop_.emplace(request.stop, [this] { request_shutdown(); });
  }

  // Whether the child has ended (it may not be reaped yet).
  bool child_gone() const {
    if (entry_ != nullptr && supervisor::is_known(entry_->status())) {
      return true;
    }
    if (pidfd_) {
      pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
      return ::poll(&p, 1, 0) > 0;
    }
    if (pid_ <= 0) {
      return true;
    }
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid == pid_;
  }

  void terminate_child() noexcept {
    if (child_gone()) {
      return;
    }
    // Through the pidfd the signal cannot reach another process that got
    // the pid after the watcher reaped this one.
    if (!pidfd_ || ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0) != 0) {
      ::kill(pid_, SIGTERM);
    }
  }

  std::optional<std::chrono::milliseconds> check_cap() const {
    if (pidfd_) {
      return std::nullopt;
    }
    return fallback_check_interval;
  }

  Startup_end await_readiness() {
    // Connected at once: the short reconnect interval finds the endpoint
    // soon after the child binds it.
    zmq::Socket sock = zmq::pull_socket(*ctx_);
    zmq::set_reconnect_interval(sock, ready_reconnect_interval);
    zmq::connect(sock, ready_endpoint_);
    const auto deadline = Clock::now() + options_->startup_timeout;
    for (;;) {
      for (;;) {
        std::optional<zmq::Message> m;
        try {
          m = zmq::try_recv(sock);
        } catch (const zmq::Transport_error&) {
          // Shutdown requested: decided below.
          break;
        }
        if (!m) {
          break;
        }
        if (payload::is_eof(m->payload)) {
          return Startup_end::died;
        }
        if (is_ready_message(m->payload)) {
          return Startup_end::ready;
        }
      }
      if (child_gone()) {
        return Startup_end::died;
      }
      if (shutdown_.load()) {
        return Startup_end::cancelled;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        return Startup_end::timed_out;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (auto cap = check_cap()) {
        left = std::min(left, *cap);
      }
      std::vector<zmq::Poll_item> items{{.socket = &sock, .want_read = true},
                                        {.fd = wake_.fd(), .want_read = true}};
      if (pidfd_) {
        items.push_back({.fd = pidfd_.get(), .want_read = true});
      }
      zmq::poll_items(items, left);
    }
  }

  // Runs on the thread of execute, which owns the runner's sockets then.
  Startup_end await_sendable() {
    std::vector<zmq::Socket*> waiting;
    for (zmq::Socket* sock : {data_in_, ctrl_in_}) {
      if (sock != nullptr) {
        waiting.push_back(sock);
      }
    }
    const auto deadline = Clock::now() + options_->startup_timeout;
    for (bool first = true;; first = false) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (auto cap = check_cap()) {
        left = std::min(left, *cap);
      }
      std::vector<zmq::Poll_item> items;
      for (zmq::Socket* sock : waiting) {
        items.push_back({.socket = sock, .want_write = true});
      }
      if (!waiting.empty()) {
        items.push_back({.fd = wake_.fd(), .want_read = true});
        if (pidfd_) {
          items.push_back({.fd = pidfd_.get(), .want_read = true});
        }
        zmq::poll_items(items, first ? std::chrono::milliseconds(0)
                                     : std::max(left, std::chrono::milliseconds(0)));
      }
      std::vector<zmq::Socket*> still;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (!items[i].can_write) {
          still.push_back(waiting[i]);
        }
      }
      waiting = std::move(still);
      if (waiting.empty()) {
        return Startup_end::ready;
      }
      if (child_gone()) {
        return Startup_end::died;
      }
      if (shutdown_.load()) {
        return Startup_end::cancelled;
      }
      if (!first && Clock::now() >= deadline) {
        return Startup_end::timed_out;
      }
    }
  }

  [[noreturn]] void fail_startup(const char* event, const char* what, bool terminate,
                                 const runtime::log::Fields& more) {
    runtime::log::Fields fields{{"event", str(event)}, {"agent", str(name_)}, {"pid", num(pid_)}};
    fields.insert(fields.end(), more.begin(), more.end());
    runtime::log::warn("zmq_agent", fields);
    if (terminate) {
      terminate_child();
    }
    if (spec_file_) {
      spec_file_->remove();
    }
    request_shutdown();
    if (live_.load() == 0) {
      complete();
    }
    throw std::runtime_error(startup_message(what, name_, pid_));
  }

  // The exit watcher: waits for the child (up to the agent's "timeout", or,
  // without one, until shutdown is requested and then up to the grace),
  // escalates when it has to, records and logs the status, removes the spec
  // file and requests shutdown. Reaping goes through the supervisor entry,
  // so the status is recorded exactly once whoever reaps.
  void watch(const std::stop_token& stop) noexcept {
    runtime::thread_name::set("agent-watch");
    try {
      Event_fd stopped;
      std::stop_callback on_stop(stop, [&stopped] { stopped.notify(); });
      std::optional<Clock::time_point> deadline;
      std::chrono::milliseconds limit{0};
      if (timeout_ && *timeout_ > 0) {
        limit = std::chrono::milliseconds(static_cast<std::int64_t>(*timeout_ * 1000.0));
        deadline = Clock::now() + limit;
      }
      bool timed_out = false;
      for (;;) {
        if (supervisor::is_known(supervisor::poll_process(*entry_))) {
          break;
        }
        if (stop.stop_requested()) {
          // The owner is going away: nothing may outlive it.
          supervisor::kill_process(*entry_, options_->shutdown_grace);
          break;
        }
        if (!deadline && shutdown_.load()) {
          limit = options_->shutdown_grace;
          deadline = Clock::now() + limit;
        }
        if (deadline && Clock::now() >= *deadline) {
          timed_out = true;
          supervisor::kill_process(*entry_, options_->shutdown_grace);
          break;
        }
        // Once a deadline runs, the shutdown flag no longer matters.
        const int fds[3] = {pidfd_.get(), stopped.fd(), deadline ? -1 : wake_.fd()};
        wait_readable(fds, deadline, check_cap());
      }
      if (timed_out) {
        runtime::log::warn("zmq_agent", {{"event", str("timeout")},
                                         {"agent", str(name_)},
                                         {"timeout_s", seconds_value(limit)}});
      }
      log_exit(entry_->status());
      // Killed by a signal without being asked to stop: its outputs never
      // end, so the run could only wait for them forever. Failing the
      // completion makes the fabric cancel the run.
      if (!shutdown_.load()) {
        if (std::optional<int> signal = killing_signal(entry_->status())) {
          failure_ = std::make_exception_ptr(std::runtime_error(
              "agent " + name_ + " killed by signal " + std::to_string(*signal)));
        }
      }
    } catch (...) {
      runtime::log::error("zmq_agent", {{"event", str("watch_failed")},
                                        {"agent", str(name_)},
                                        {"detail", str(runtime::error::current_exception_text())}});
    }
    if (spec_file_) {
      spec_file_->remove();
    }
    if (mcp_tools_file_) {
      mcp_tools_file_->remove();
    }
    request_shutdown();
    task_ended();
  }

  void task_ended() noexcept {
    if (live_.fetch_sub(1) == 1) {
      complete();
    }
  }

  // Connects the MCP servers of the configuration's "mcp" list and writes
  // their tools' schemas for the child.
  void connect_mcp_servers(const syntax::Config_pairs& config) {
    for (const auto& [key, value] : config) {
      const auto* list = std::get_if<syntax::config::List>(&value->v);
      if (key != "mcp" || list == nullptr) {
        continue;
      }
      for (const syntax::Config_value_ptr& item : list->items) {
        const auto* entry = std::get_if<syntax::config::Dict>(&item->v);
        if (entry == nullptr) {
          continue;
        }
        sl::Mcp_server_result r = sl::connect_mcp_server(entry->pairs);
        if (r.connection == nullptr) {
          runtime::log::warn(
              "zmq_agent_mcp",
              {{"event", str("connect_failed")}, {"agent", str(name_)}, {"detail", str(r.error)}});
          continue;
        }
        mcp_.push_back(std::move(r.connection));
      }
      break;
    }
    if (mcp_.empty()) {
      return;
    }
    std::vector<json::Value> schemas;
    for (const auto& connection : mcp_) {
      for (const mcp_client::Mcp_tool& tool : connection->tools()) {
        schemas.push_back(mcp_client::tool_schema(tool));
      }
    }
    mcp_tools_file_.emplace(write_temp_mcp_tools(json::to_string(json::Value::array(schemas))));
  }

  // Starts the dispatcher and the two relays (see make_handler).
  void start_tool_wiring(const syntax::Binding& effective,
                         const std::vector<syntax::Binding>& tools) {
    tool_ctx_ = std::make_shared<zmq::Context>(zmq::create_context());
    retain_handler_contexts({tool_ctx_});
    Tool_dispatcher dispatcher = options_->tool_dispatch(
        Tool_dispatch_request{.agent = name_, .binding = effective, .tools = tools, .mcp = mcp_});
    auto [requests_read, requests_write] = make_pipe();
    auto [responses_read, responses_write] = make_pipe();
    const auto start = [this](std::jthread& slot, auto body) {
      live_.fetch_add(1);
      try {
        slot = std::jthread(std::move(body));
      } catch (...) {
        live_.fetch_sub(1);
        throw;
      }
    };
    start(tool_loop_, [this, dispatcher = std::move(dispatcher), in = std::move(requests_read),
                       out = std::move(responses_write)](const std::stop_token&) mutable {
      runtime::thread_name::set("agent-tools");
      try {
        dispatcher(std::move(in), std::move(out), tool_stop_.get_token());
      } catch (...) {
        runtime::log::error("zmq_agent",
                            {{"event", str("tool_dispatch_failed")},
                             {"agent", str(name_)},
                             {"detail", str(runtime::error::current_exception_text())}});
      }
      task_ended();
    });
    start(tool_requests_,
          [this, out = std::move(requests_write)](const std::stop_token& stop) mutable {
            relay_requests(stop, std::move(out));
          });
    start(tool_responses_,
          [this, in = std::move(responses_read)](const std::stop_token& stop) mutable {
            relay_responses(stop, std::move(in));
          });
  }

  // The child's tool requests, one line each, to the dispatcher, until the
  // child ends them, the dispatcher stops reading or the agent is stopped.
  void relay_requests(const std::stop_token& stop, Unique_fd out) noexcept {
    runtime::thread_name::set("agent-toolreq");
    try {
      zmq::Socket sock = zmq::pull_socket(*tool_ctx_);
      zmq::set_unlimited_hwm(sock);
      zmq::set_reconnect_interval(sock, ready_reconnect_interval);
      zmq::connect(sock, tool_req_endpoint_);
      zmq::Frame frame;
      std::string line;
      for (;;) {
        try {
          zmq::recv_frame(sock, frame, stop);
        } catch (const zmq::Transport_error& e) {
          if (e.kind() == zmq::Transport_error::Kind::framing) {
            continue;
          }
          throw;
        }
        const std::string_view payload = frame.payload();
        if (payload::is_eof(payload)) {
          break;
        }
        if (payload::is_drain_marker(payload)) {
          continue;
        }
        line.assign(payload::data_of(payload));
        line.push_back('\n');
        if (!write_all(out.get(), line)) {
          break;
        }
      }
    } catch (...) {
      // A stop, or a transport or system failure: the requests end here.
      log_relay_end("tool_requests_ended");
    }
    out.reset();
    task_ended();
  }

  // The dispatcher's response lines to the child, until the dispatcher
  // closes its end, or sending fails (the agent stopped).
  void relay_responses(const std::stop_token& stop, Unique_fd in) noexcept {
    runtime::thread_name::set("agent-toolresp");
    try {
      zmq::Socket sock = zmq::push_socket(*tool_ctx_);
      zmq::set_unlimited_hwm(sock);
      zmq::bind(sock, tool_resp_endpoint_);
      std::string buf;
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
          zmq::send(sock, name_, std::string_view(buf).substr(start, nl - start), stop);
        }
        buf.erase(0, start);
      }
    } catch (...) {
      log_relay_end("tool_responses_ended");
    }
    in.reset();
    task_ended();
  }

  // Logs why a relay ended, in a catch block: a stop is routine, anything
  // else leaves the agent's tool calls unanswered.
  void log_relay_end(const char* event) noexcept {
    bool stopped = false;
    try {
      throw;
    } catch (const zmq::Transport_error& e) {
      stopped = e.kind() == zmq::Transport_error::Kind::cancelled;
    } catch (...) {
    }
    const runtime::log::Fields fields{{"event", str(event)},
                                      {"agent", str(name_)},
                                      {"detail", str(runtime::error::current_exception_text())}};
    if (stopped) {
      runtime::log::debug("zmq_agent", fields);
    } else {
      runtime::log::warn("zmq_agent", fields);
    }
  }

  // Ends the tool wiring: the dispatcher's shutdown, and every blocking call
  // on the tool sockets. Idempotent; any thread.
  void stop_tools() noexcept {
    tool_stop_.request_stop();
    if (tool_ctx_ != nullptr) {
      zmq::request_shutdown(*tool_ctx_);
    }
  }

  static std::optional<int> killing_signal(const supervisor::Status& status) {
    if (const auto* s = std::get_if<supervisor::status::Signaled>(&status)) {
      return s->signal;
    }
    if (std::holds_alternative<supervisor::status::Killed>(status)) {
      return SIGKILL;
    }
    return std::nullopt;
  }

  void log_exit(const supervisor::Status& status) {
    const auto by_signal = [&](int signal) {
      runtime::log::warn(
          "zmq_agent",
          {{"event", str("killed_by_signal")}, {"agent", str(name_)}, {"signal", num(signal)}});
    };
    std::visit(language::overloaded{
                   [](const supervisor::status::Unknown&) {},
                   [&](const supervisor::status::Exited& e) {
                     if (e.code == 0) {
                       runtime::log::info("zmq_agent",
                                          {{"event", str("exit_zero")}, {"agent", str(name_)}});
                     } else {
                       runtime::log::warn("zmq_agent", {{"event", str("exit_nonzero")},
                                                        {"agent", str(name_)},
                                                        {"code", num(e.code)}});
                     }
                   },
                   [&](const supervisor::status::Signaled& s) { by_signal(s.signal); },
                   [&](const supervisor::status::Killed&) { by_signal(SIGKILL); },
               },
               status);
  }

  // Releases the context and resolves done; only the first call acts.
  void complete() noexcept {
    if (completed_.exchange(true)) {
      return;
    }
    if (ctx_ != nullptr) {
      release_handler_contexts({ctx_});
    }
    if (tool_ctx_ != nullptr) {
      release_handler_contexts({tool_ctx_});
    }
    // The dispatcher has shut them down already, when there was one.
    for (const auto& connection : mcp_) {
      connection->shutdown();
    }
    if (mcp_tools_file_) {
      mcp_tools_file_->remove();
    }
    if (failure_) {
      done_->fail(failure_);
    } else {
      done_->resolve();
    }
  }

  const std::shared_ptr<const Handler_options> options_;
  std::string name_;
  Context_ptr ctx_;
  // The runner's sockets feeding data_in and ctrl_in, when there are; they
  // outlive every use here (see Subprocess_request::runner_sockets_mu).
  zmq::Socket* data_in_ = nullptr;
  zmq::Socket* ctrl_in_ = nullptr;
  std::shared_ptr<std::recursive_mutex> runner_sockets_mu_;
  std::string ready_endpoint_;
  std::optional<Temp_file> spec_file_;
  // The MCP servers of the agent, and the file listing their tools.
  std::vector<std::shared_ptr<mcp_client::Connection>> mcp_;
  std::optional<Temp_file> mcp_tools_file_;
  // Tool wiring: its own context (shut down by stop_tools) and endpoints,
  // and the dispatcher's shutdown.
  Context_ptr tool_ctx_;
  std::string tool_req_endpoint_;
  std::string tool_resp_endpoint_;
  std::stop_source tool_stop_;
  std::optional<double> timeout_;
  pid_t pid_ = -1;
  Unique_fd pidfd_;
  supervisor::Process_ptr entry_;
  // Readable once shutdown has been requested.
  Event_fd wake_;
  std::atomic<bool> shutdown_{false};
  // Background tasks still running (the exit watcher, the tool threads).
  std::atomic<int> live_{0};
  std::atomic<bool> completed_{false};
  // Set by the exit watcher before it ends; read by complete after that.
  std::exception_ptr failure_;
  const Completion_ptr done_ = std::make_shared<Completion>();
  std::optional<std::stop_callback<std::function<void()>>> on_fabric_stop_;
  // Last: stopped and joined before anything they use goes.
  std::jthread watcher_;
  std::jthread tool_loop_;
  std::jthread tool_requests_;
  std::jthread tool_responses_;
};

}  // namespace

std::optional<std::string_view> endpoint_env_var(std::string_view port) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"data_in", "SLUICE_ENDPOINT_INPUT"},       {"ctrl_in", "SLUICE_ENDPOINT_CTRL_IN"},
      {"data_out", "SLUICE_ENDPOINT_OUTPUT"},     {"ctrl_out", "SLUICE_ENDPOINT_CTRL_OUT"},
      {"telemetry", "SLUICE_ENDPOINT_TELEMETRY"}, {"tool_req", "SLUICE_ENDPOINT_TOOL_REQ"},
      {"tool_resp", "SLUICE_ENDPOINT_TOOL_RESP"},
  };
  for (const auto& [p, var] : table) {
    if (p == port) {
      return var;
    }
  }
  return std::nullopt;
}

std::string fresh_endpoint(std::string_view run_id, std::string_view process,
                           std::string_view port) {
  return endpoint(run_id, process, port);
}

std::string run_id_of_ports(const std::vector<std::pair<std::string, std::string>>& ports) {
  if (!ports.empty()) {
    const std::string_view ep = ports.front().second;
    if (ep.size() > ipc_prefix.size() && ep.starts_with(ipc_prefix)) {
      const std::string_view rest = ep.substr(ipc_prefix.size());
      return std::string(rest.substr(0, rest.find('/')));
    }
  }
  return std::to_string(::getpid());
}

void retain_handler_contexts(const std::vector<Context_ptr>& contexts) {
  Context_registry& r = registry();
  std::scoped_lock lock(r.mu);
  r.retained.insert(r.retained.end(), contexts.begin(), contexts.end());
}

void release_handler_contexts(const std::vector<Context_ptr>& contexts) {
  Context_registry& r = registry();
  std::scoped_lock lock(r.mu);
  for (const Context_ptr& ctx : contexts) {
    std::erase(r.retained, ctx);
    r.released.push_back(ctx);
  }
}

std::size_t retained_handler_context_count() {
  Context_registry& r = registry();
  std::scoped_lock lock(r.mu);
  return r.retained.size();
}

Subprocess_handler make_handler(Handler_options options) {
  if (options.env == nullptr) {
    throw std::invalid_argument("zmq_agent: make_handler needs the program's type environment");
  }
  if (options.supervisor == nullptr) {
    options.supervisor = std::make_shared<supervisor::Supervisor>();
  }
  if (!options.resolve_executable) {
    options.resolve_executable = [dir = options.install_dir](std::string_view name) {
      return dir ? sl::resolve_binary(*dir, name) : sl::resolve_binary(name);
    };
  }
  if (!options.resource_lookup) {
    options.resource_lookup = [](std::string_view name) -> std::string {
      runtime::error::raise_(runtime::error::Category::config, "config_error",
                             "cannot find resource file " + std::string(name) + " (searched: )");
    };
  }
  auto shared = std::make_shared<const Handler_options>(std::move(options));
  return [shared](const Subprocess_request& request) {
    auto agent = std::make_shared<Agent>(shared);
    agent->start(request);
    return Subprocess_handle{
        .cancel = [agent] { agent->request_shutdown(); },
        .done = agent->done(),
        .wait_ready = [agent] { agent->wait_ready(); },
    };
  };
}

}  // namespace fabric::zmq_agent
