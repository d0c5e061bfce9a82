#include "lib/fabric/fabric.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "lib/fabric/fabric_internal.h"
#include "lib/language/json.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/thread_name.h"

namespace fabric {

namespace json = language::json;
namespace zmq = transport::transport_zmq;
using runtime::error::Category;
using runtime::routing::Mode;
using runtime::routing::Process;
using runtime::routing::Route;
using runtime::routing::Routing_table;

namespace {

json::Value str(std::string s) { return json::Value::string(std::move(s)); }
json::Value num(std::int64_t n) { return json::Value::integer(n); }

// The context lines bypass the logger: they are written whatever the level,
// so that every run's output shows its contexts' lifetimes.
void write_raw_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void write_ctx_line(std::string_view kind, std::optional<std::size_t> pending) {
  std::string line = R"({"log":"info","event":"fabric_ctx","kind":")";
  line.append(kind).append("\"");
  if (pending) {
    line.append(",\"pending\":").append(std::to_string(*pending));
  }
  line.append("}\n");
  write_raw_line(line);
}

// Every context acquired by a fabric in this process. Contexts are kept
// until process exit; the destructor (run at exit) terminates them.
struct Context_registry {
  std::mutex mu;
  // Both guarded by mu.
  std::vector<Context_ptr> pending;
  std::vector<Context_ptr> released;

  ~Context_registry() {
    for (auto* list : {&released, &pending}) {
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

std::size_t erase_pending(const Context_ptr& ctx) {
  Context_registry& r = registry();
  std::scoped_lock lock(r.mu);
  std::erase(r.pending, ctx);
  return r.pending.size();
}

void make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    return;
  }
  const int err = errno;
  if (err != EEXIST) {
    throw std::system_error(err, std::generic_category(), "mkdir " + dir.string());
  }
  // An existing directory is reused only when it is really ours: in a shared
  // /tmp another user could have made it (or a link) to watch the sockets.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw std::system_error(EEXIST, std::generic_category(),
                            dir.string() + " exists and is not a directory owned by this user");
  }
}

}  // namespace

// ------------------------------------------------------------------ contexts

Context_ptr acquire_context() {
  auto ctx = std::make_shared<zmq::Context>(zmq::create_context());
  std::size_t pending = 0;
  {
    Context_registry& r = registry();
    std::scoped_lock lock(r.mu);
    r.pending.push_back(ctx);
    pending = r.pending.size();
  }
  write_ctx_line("acquire", pending);
  return ctx;
}

void forget_context(const Context_ptr& ctx) noexcept {
  try {
    write_ctx_line("forget", erase_pending(ctx));
  } catch (...) {
    // Allocation failure while writing the line: nothing else to undo.
  }
}

void release_context(const Context_ptr& ctx) noexcept {
  try {
    forget_context(ctx);
    write_ctx_line("release", std::nullopt);
    Context_registry& r = registry();
    std::scoped_lock lock(r.mu);
    r.released.push_back(ctx);
  } catch (...) {
    // Allocation failure: the context is then terminated with its last owner.
  }
}

void destroy_released_contexts() noexcept {
  std::vector<Context_ptr> released;
  {
    Context_registry& r = registry();
    std::scoped_lock lock(r.mu);
    released.swap(r.released);
  }
  for (const Context_ptr& ctx : released) {
    zmq::destroy_context(*ctx);
  }
}

// ----------------------------------------------------------- paths and names

std::string fabric_dir(std::string_view run_id) { return "/tmp/sluice-" + std::string(run_id); }

std::string endpoint(std::string_view run_id, std::string_view process, std::string_view port) {
  std::string out = "ipc://" + fabric_dir(run_id);
  out.append("/").append(process).append("/").append(port);
  return out;
}

bool create_fabric_dir(std::string_view run_id) {
  const std::string dir = fabric_dir(run_id);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  throw std::system_error(errno, std::generic_category(), "mkdir " + dir);
}

void ensure_process_dir(std::string_view run_id, std::string_view process) {
  make_private_dir(std::filesystem::path(fabric_dir(run_id)) / process);
}

void cleanup_fabric_dir(std::string_view run_id) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(fabric_dir(run_id), ec);
}

// ----------------------------------------------------------------- promises

void Completion::resolve() {
  {
    std::scoped_lock lock(mu_);
    if (resolved_) {
      return;
    }
    resolved_ = true;
  }
  cv_.notify_all();
}

void Completion::fail(std::exception_ptr error) {
  {
    std::scoped_lock lock(mu_);
    if (resolved_) {
      return;
    }
    resolved_ = true;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

bool Completion::is_resolved() const {
  std::scoped_lock lock(mu_);
  return resolved_;
}

bool Completion::wait(const std::stop_token& stop) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return resolved_; })) {
    return false;
  }
  if (error_) {
    std::rethrow_exception(error_);
  }
  return true;
}

bool Completion::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return resolved_; })) {
    return false;
  }
  if (error_) {
    std::rethrow_exception(error_);
  }
  return true;
}

// ------------------------------------------------------------------- fabric

struct Fabric::State {
  std::string run_id;
  Context_ptr ctx;
  std::shared_ptr<supervisor::Supervisor> supervisor;
  // The runner's own sockets, by endpoint; used by the thread that called
  // execute. Sockets of inline operators are moved out to their processes.
  std::map<std::string, zmq::Socket> push;
  std::map<std::string, zmq::Socket> pull;
  // The inline operators with their sockets, each used by its own thread
  // until joined (a deque: the threads hold references to the elements).
  std::deque<inline_::Inline_process> inline_processes;
  Completion_ptr completion = std::make_shared<Completion>();
  std::atomic<int> inline_failure{0};
  // The cancellation scope shared by every background thread.
  std::stop_source stop;
  // Whether the run directory is ours to remove.
  bool dir_created = false;
  // Every path below the run directory the run may have made, deepest first:
  // socket files, then process directories. Removing them by name needs no
  // descriptor, so a run that failed because descriptors ran out still
  // leaves nothing behind.
  std::vector<std::string> known_paths;
  // Owner thread only: the background threads, and whether the fabric ended.
  std::vector<std::jthread> tasks;
  bool ended = false;
  // See Subprocess_request::runner_sockets_mu.
  std::shared_ptr<std::recursive_mutex> runner_sockets_mu =
      std::make_shared<std::recursive_mutex>();

  mutable std::mutex mu;
  // guarded by mu
  std::vector<std::function<void()>> cancel_ops;
  // guarded by mu
  int bg_count = 0;
  // guarded by mu
  bool resolved_logged = false;
  // guarded by mu
  std::exception_ptr failure;

  // Cancels the fabric on the caller's stop request; declared last, so that
  // it is gone before anything it uses.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  void register_task() {
    // Logged under the lock so that the lines come out in the order of the count.
    std::scoped_lock lock(mu);
    const int count = ++bg_count;
    runtime::log::info(
        "fabric_bg",
        {{"event", str("register")}, {"pipeline", str(run_id)}, {"count", num(count)}});
  }

  void exit_task() noexcept {
    try {
      bool resolve_now = false;
      {
        // Logged under the lock: two tasks ending together must not log "remaining": 0
        // (and "resolved") before the other's "remaining": 1.
        std::scoped_lock lock(mu);
        const int remaining = --bg_count;
        if (remaining == 0 && !resolved_logged) {
          resolved_logged = true;
          resolve_now = true;
        }
        runtime::log::info(
            "fabric_bg",
            {{"event", str("exit")}, {"pipeline", str(run_id)}, {"remaining", num(remaining)}});
      }
      if (resolve_now) {
        completion->resolve();
        runtime::log::info("fabric_bg", {{"event", str("resolved")}, {"pipeline", str(run_id)}});
      }
    } catch (...) {
      // Only logging can fail here.
    }
  }

  void cancel() noexcept {
    std::vector<std::function<void()>> ops;
    try {
      std::scoped_lock lock(mu);
      ops = cancel_ops;
    } catch (...) {
      return;
    }
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      try {
        (*it)();
      } catch (...) {
        // Cancelling is best effort: the remaining operations still run.
      }
    }
  }

  void record_failure(std::exception_ptr error) {
    std::scoped_lock lock(mu);
    if (!failure) {
      failure = std::move(error);
    }
  }

  // Joins every background thread; cancel first so that none blocks.
  void join_tasks() noexcept {
    stop.request_stop();
    tasks.clear();
  }

  void close_sockets() noexcept {
    inline_processes.clear();
    push.clear();
    pull.clear();
  }

  void remove_dir() noexcept {
    if (dir_created) {
      for (const std::string& path : known_paths) {
        if (::unlink(path.c_str()) != 0 && errno == EISDIR) {
          ::rmdir(path.c_str());
        }
      }
      ::rmdir(fabric_dir(run_id).c_str());
      // Anything else (made by a subprocess) is found by walking the tree.
      cleanup_fabric_dir(run_id);
    }
  }

  // The teardown of a fabric: normal (shutdown) stops the children before
  // cancelling, abnormal (cleanup) after.
  void finish(bool normal) noexcept {
    if (ended) {
      return;
    }
    ended = true;
    if (normal) {
      supervisor->shutdown();
      cancel();
    } else {
      cancel();
      supervisor->shutdown();
    }
    join_tasks();
    close_sockets();
    release_context(ctx);
    remove_dir();
  }

  // A failure inside execute: nothing is handed out, the context is forgotten.
  void abort() noexcept {
    ended = true;
    cancel();
    join_tasks();
    close_sockets();
    forget_context(ctx);
    remove_dir();
  }
};

Fabric::Fabric(std::unique_ptr<State> state) : state_(std::move(state)) {}
Fabric::Fabric(Fabric&&) noexcept = default;
Fabric& Fabric::operator=(Fabric&& other) noexcept {
  if (this != &other) {
    if (state_) {
      state_->finish(false);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}
Fabric::~Fabric() {
  if (state_) {
    state_->finish(false);
  }
}

const std::string& Fabric::run_id() const { return state_->run_id; }
const Context_ptr& Fabric::context() const { return state_->ctx; }
const std::shared_ptr<supervisor::Supervisor>& Fabric::supervisor() const {
  return state_->supervisor;
}
const Completion_ptr& Fabric::completion() const { return state_->completion; }
const std::shared_ptr<std::recursive_mutex>& Fabric::runner_sockets_mutex() const {
  return state_->runner_sockets_mu;
}
int Fabric::inline_failure_code() const { return state_->inline_failure.load(); }
std::exception_ptr Fabric::failure() const {
  std::scoped_lock lock(state_->mu);
  return state_->failure;
}
void Fabric::cancel() noexcept { state_->cancel(); }
void Fabric::shutdown() noexcept { state_->finish(true); }
void Fabric::cleanup() noexcept { state_->finish(false); }

zmq::Socket& Fabric::boundary_input(std::string_view name) {
  auto it = state_->push.find(endpoint(state_->run_id, name, "out"));
  if (it == state_->push.end()) {
    throw std::out_of_range("fabric: no PUSH socket for " + std::string(name) + ":out");
  }
  return it->second;
}

zmq::Socket& Fabric::boundary_output(std::string_view name) {
  auto it = state_->pull.find(endpoint(state_->run_id, name, "in"));
  if (it == state_->pull.end()) {
    throw std::out_of_range("fabric: no PULL socket for " + std::string(name) + ":in");
  }
  return it->second;
}

// ------------------------------------------------------------------ execute

namespace {

// Descriptors a transport context takes when its first socket starts its
// threads (poller and mailbox for the I/O thread and the reaper), with room
// to spare.
constexpr int context_start_descriptors = 8;

// Throws std::system_error (EMFILE) unless n descriptors can be opened now.
void require_free_descriptors(int n) {
  std::vector<int> fds;
  int err = 0;
  for (int i = 0; i < n; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
      break;
    }
    fds.push_back(fd);
  }
  for (int fd : fds) {
    ::close(fd);
  }
  if (err != 0) {
    throw std::system_error(err, std::generic_category(),
                            "fabric: too few free descriptors to start the run's sockets");
  }
}

// Refuses, before anything is created, a table this fabric cannot run.
void check_table(const Routing_table& table, const language::validation::Type_env& env,
                 bool have_handler) {
  for (const Process& p : table.processes) {
    if (p.mode == Mode::subprocess) {
      if (!have_handler) {
        runtime::error::raise_(Category::config, "fabric_start_error",
                               "fabric: no subprocess handler for " + p.name + " (" +
                                   runtime::routing::kind_word(p.kind) + ")");
      }
      continue;
    }
    try {
      inline_::check_process(p, env);
    } catch (const std::invalid_argument& e) {
      runtime::error::raise_(Category::config, "fabric_start_error", p.name + ": " + e.what());
    }
  }
}

void run_inline(Fabric::State& state, const Inline_runner& runner, const std::stop_token& stop,
                inline_::Inline_process& process) {
  const std::string proc = process.process.name;
  const std::string morphism = inline_::log_name(process.process);
  try {
    runner(stop, process);
  } catch (const inline_::Morphism_fatal&) {
    state.inline_failure.store(1);
    runtime::log::error("fabric", {{"event", str("morphism_fatal")}, {"morphism", str(morphism)}});
    state.cancel();
  } catch (const zmq::Transport_error& e) {
    runtime::log::debug("fabric", {{"event", str("transport_closed")},
                                   {"morphism", str(morphism)},
                                   {"detail", str(e.what())}});
  } catch (...) {
    // Any other failure (a missing socket, descriptors or memory exhausted)
    // is as fatal as the operator's own: its stream would otherwise never
    // end and the run would wait for it forever.
    state.inline_failure.store(1);
    try {
      runtime::log::error("fabric",
                          {{"event", str("inline_failed")},
                           {"morphism", str(morphism)},
                           {"detail", str(runtime::error::current_exception_text())}});
    } catch (...) {
      // Logging failed; the run still fails below.
    }
    state.cancel();
  }
  try {
    runtime::log::info(
        "fabric_inline",
        {{"event", str("daemon_done")}, {"pipeline", str(state.run_id)}, {"proc", str(proc)}});
  } catch (...) {
    // Logging failed; the exit below still counts.
  }
  state.exit_task();
}

void await_subprocess(Fabric::State& state, const std::stop_token& stop,
                      const Completion_ptr& done) {
  try {
    if (done->wait(stop)) {
      runtime::log::info("fabric_bg",
                         {{"event", str("await_done")}, {"pipeline", str(state.run_id)}});
    } else {
      runtime::log::warn("fabric_bg", {{"event", str("await_exn")},
                                       {"pipeline", str(state.run_id)},
                                       {"detail", str("cancelled")}});
    }
  } catch (const std::exception& e) {
    runtime::log::warn(
        "fabric_bg",
        {{"event", str("await_exn")}, {"pipeline", str(state.run_id)}, {"detail", str(e.what())}});
    // Fails the run's scope: remember why, and stop everything else.
    state.record_failure(std::current_exception());
    state.cancel();
  } catch (...) {
    state.record_failure(std::current_exception());
    state.cancel();
  }
  state.exit_task();
}

Subprocess_request subprocess_request(Fabric::State& state, const Routing_table& table,
                                      const Process& p) {
  Subprocess_request request{.stop = state.stop.get_token(),
                             .process = p,
                             .run_id = state.run_id,
                             .runner_sockets_mu = state.runner_sockets_mu};
  std::set<std::string> seen_ports;
  for (const Route& r : table.routes) {
    if (r.destination == p.name) {
      auto push = state.push.find(endpoint(state.run_id, r.source, r.source_port));
      if (push != state.push.end()) {
        request.feeding.emplace_back(r.destination_port, &push->second);
      }
      auto pull = state.pull.find(endpoint(state.run_id, p.name, r.destination_port));
      if (pull != state.pull.end()) {
        request.draining.emplace_back(r.destination_port, &pull->second);
      }
      if (seen_ports.insert(r.destination_port).second) {
        request.ports.emplace_back(r.destination_port,
                                   endpoint(state.run_id, r.source, r.source_port));
      }
    }
    if (r.source == p.name) {
      auto push = state.push.find(endpoint(state.run_id, p.name, r.source_port));
      if (push != state.push.end()) {
        request.feeding.emplace_back(r.source_port, &push->second);
      }
      if (seen_ports.insert(r.source_port).second) {
        request.ports.emplace_back(r.source_port, endpoint(state.run_id, p.name, r.source_port));
      }
    }
  }
  return request;
}

// Moves the sockets of an inline process's ports out of the runner's tables.
inline_::Inline_process take_inline_sockets(
    Fabric::State& state, const Routing_table& table, const Process& p,
    const std::shared_ptr<const language::validation::Type_env>& env) {
  inline_::Inline_process out{
      .process = p, .inputs = {}, .outputs = {}, .env = env, .run_id = state.run_id};
  for (const Route& r : table.routes) {
    if (r.destination == p.name && !out.inputs.contains(r.destination_port)) {
      auto it = state.pull.find(endpoint(state.run_id, p.name, r.destination_port));
      if (it != state.pull.end()) {
        out.inputs.emplace(r.destination_port, std::move(it->second));
        state.pull.erase(it);
      }
    }
    if (r.source == p.name && !out.outputs.contains(r.source_port)) {
      auto it = state.push.find(endpoint(state.run_id, p.name, r.source_port));
      if (it != state.push.end()) {
        out.outputs.emplace(r.source_port, std::move(it->second));
        state.push.erase(it);
      }
    }
  }
  return out;
}

// The output ports an inline operator sends on.
std::vector<std::string> output_ports(const Process& p) {
  switch (p.kind.kind) {
    case runtime::routing::Kind::copy:
      return {"out0", "out1"};
    case runtime::routing::Kind::discard:
    case runtime::routing::Kind::log:
      // discard sends nothing; log ends an output only when one is routed.
      return {};
    case runtime::routing::Kind::id:
    case runtime::routing::Kind::merge:
    case runtime::routing::Kind::merge_all:
    case runtime::routing::Kind::merge_any:
    case runtime::routing::Kind::empty:
    case runtime::routing::Kind::barrier:
    case runtime::routing::Kind::format_json:
    case runtime::routing::Kind::parse_json:
    case runtime::routing::Kind::map:
    case runtime::routing::Kind::filter:
    case runtime::routing::Kind::project:
    case runtime::routing::Kind::narrow:
    case runtime::routing::Kind::tagger:
    case runtime::routing::Kind::choice_tagger:
    case runtime::routing::Kind::exec:
      return {"out"};
    case runtime::routing::Kind::agent:
    case runtime::routing::Kind::sluice:
    case runtime::routing::Kind::tool:
    case runtime::routing::Kind::lower:
    case runtime::routing::Kind::builtin:
      return {};
  }
  return {};
}

// Gives every output port of an inline process that no route reads a socket
// that drops what is sent on it: a PUB socket with no subscriber never
// blocks and discards every message, end of stream included.
void add_unrouted_outputs(Fabric::State& state, inline_::Inline_process& ip) {
  for (const std::string& port : output_ports(ip.process)) {
    if (!ip.outputs.contains(port)) {
      runtime::log::debug("fabric", {{"event", str("unrouted_output")},
                                     {"proc", str(ip.process.name)},
                                     {"port", str(port)}});
      ip.outputs.emplace(port, zmq::pub_socket(*state.ctx));
    }
  }
}

// A background task registered and waiting for its thread: an inline
// operator with its sockets, or the wait for a subprocess's completion.
struct Pending_task {
  inline_::Inline_process* inline_process = nullptr;
  Completion_ptr done;
};

// The in-process twin of an endpoint. Every runner-side sending socket binds
// both: subprocesses connect to the ipc endpoint, while the runner's own
// receiving sockets connect to the inproc one, which passes messages between
// threads without the I/O thread, a kernel socket or a copy.
std::string inproc_endpoint(std::string_view run_id, std::string_view process,
                            std::string_view port) {
  std::string out = "inproc://sluice-" + std::string(run_id);
  out.append("/").append(process).append("/").append(port);
  return out;
}

// How soon a runner socket retries the endpoint of a subprocess, which binds
// it only once started: the first output of an agent waits for the retry.
constexpr std::chrono::milliseconds subprocess_reconnect_interval{5};

void build_sockets(Fabric::State& state, const Routing_table& table,
                   const std::set<std::string>& marked) {
  const auto is_marked = [&](const std::string& node) { return marked.contains(node); };
  for (const Route& r : table.routes) {
    const std::string src = endpoint(state.run_id, r.source, r.source_port);
    if (!is_marked(r.source) && !state.push.contains(src)) {
      zmq::Socket sock = zmq::push_socket(*state.ctx);
      zmq::bind(sock, src);
      zmq::bind(sock, inproc_endpoint(state.run_id, r.source, r.source_port));
      state.push.emplace(src, std::move(sock));
    }
    const std::string dst = endpoint(state.run_id, r.destination, r.destination_port);
    if (!is_marked(r.destination) && !state.pull.contains(dst)) {
      state.pull.emplace(dst, zmq::pull_socket(*state.ctx));
    }
  }
  std::set<std::string> inline_names;
  for (const Process& p : table.processes) {
    if (p.mode == Mode::inline_) {
      inline_names.insert(p.name);
    }
  }
  for (const Route& r : table.routes) {
    auto it = state.pull.find(endpoint(state.run_id, r.destination, r.destination_port));
    if (it != state.pull.end()) {
      if (is_marked(r.source)) {
        zmq::set_reconnect_interval(it->second, subprocess_reconnect_interval);
      }
      zmq::connect(it->second, is_marked(r.source)
                                   ? endpoint(state.run_id, r.source, r.source_port)
                                   : inproc_endpoint(state.run_id, r.source, r.source_port));
    } else if (inline_names.contains(r.destination)) {
      runtime::log::warn("fabric", {{"event", str("no_pull_socket")},
                                    {"dst", str(r.destination)},
                                    {"dst_port", str(r.destination_port)}});
    }
  }
}

// A seed for a subprocess's input, sent once the subprocess has started.
struct Deferred_seed {
  std::string source;
  std::string source_port;
  std::string topic;
};

// Sends the unit value on every route of every seeded channel. A route into a
// subprocess cannot take it yet (the subprocess binds nothing until its
// handler has started it, and a PUSH socket without a reader blocks): those
// seeds are returned, to be sent right after the handlers ran.
std::vector<Deferred_seed> seed(Fabric::State& state, const Routing_table& table,
                                const std::set<std::string>& marked) {
  std::vector<Deferred_seed> deferred;
  for (const std::string& c : table.seeded) {
    bool any = false;
    for (const Route& r : table.routes) {
      if (r.topic != c || r.source == c) {
        continue;
      }
      any = true;
      auto it = state.push.find(endpoint(state.run_id, r.source, r.source_port));
      if (it == state.push.end()) {
        runtime::log::warn("fabric", {{"event", str("seed_no_socket")}, {"channel", str(c)}});
        continue;
      }
      if (marked.contains(r.destination)) {
        deferred.push_back({.source = r.source, .source_port = r.source_port, .topic = r.topic});
        continue;
      }
      // The unit value, sent once on each route the channel became.
      zmq::send(it->second, r.topic, "null", state.stop.get_token());
    }
    if (!any) {
      runtime::log::warn("fabric", {{"event", str("seed_no_route")}, {"channel", str(c)}});
    }
  }
  return deferred;
}

// The sending socket of a deferred seed: still the runner's, or already
// handed to its inline operator (whose thread has not started yet).
zmq::Socket* seed_socket(Fabric::State& state, const Deferred_seed& seed) {
  auto it = state.push.find(endpoint(state.run_id, seed.source, seed.source_port));
  if (it != state.push.end()) {
    return &it->second;
  }
  for (inline_::Inline_process& ip : state.inline_processes) {
    if (ip.process.name == seed.source) {
      auto out = ip.outputs.find(seed.source_port);
      if (out != ip.outputs.end()) {
        return &out->second;
      }
    }
  }
  return nullptr;
}

}  // namespace

Fabric execute(const Routing_table& table,
               std::shared_ptr<const language::validation::Type_env> env, Execute_options options) {
  if (env == nullptr) {
    throw std::invalid_argument("fabric: execute needs the program's type environment");
  }
  check_table(table, *env, static_cast<bool>(options.subprocess_handler));
  auto owned = std::make_unique<Fabric::State>();
  Fabric::State& state = *owned;
  state.run_id = options.run_id.value_or(std::to_string(::getpid()));
  state.supervisor =
      options.supervisor ? options.supervisor : std::make_shared<supervisor::Supervisor>();
  const Inline_runner runner = options.inline_runner ? options.inline_runner : inline_::run;
  state.ctx = acquire_context();
  state.cancel_ops.push_back([ctx = state.ctx, &stop = state.stop] {
    zmq::request_shutdown(*ctx);
    stop.request_stop();
  });
  Fabric fabric(std::move(owned));
  // The runner's sockets belong to this thread until execute returns.
  std::scoped_lock sockets_lock(*state.runner_sockets_mu);
  if (options.stop.stop_possible()) {
    state.on_stop.emplace(options.stop, [&state] { state.cancel(); });
  }
  try {
    std::set<std::string> marked;
    if (options.subprocess_handler) {
      for (const Process& p : table.processes) {
        if (p.mode == Mode::subprocess) {
          marked.insert(p.name);
        }
      }
    }
    // A fresh directory: one that exists (another run's, or one made by
    // someone else in the shared /tmp to watch or block the sockets) is never
    // reused.
    if (!create_fabric_dir(state.run_id)) {
      throw Run_dir_taken(fabric_dir(state.run_id));
    }
    state.dir_created = true;
    // Every node that binds needs its directory: processes and the runner's
    // boundary nodes alike.
    std::set<std::string> dirs;
    for (const Process& p : table.processes) {
      dirs.insert(p.name);
    }
    for (const Route& r : table.routes) {
      dirs.insert(r.source);
    }
    const std::string run_dir = fabric_dir(state.run_id);
    // Sockets bind (and make their files) only at the source ends of routes.
    for (const Route& r : table.routes) {
      state.known_paths.push_back(run_dir + "/" + r.source + "/" + r.source_port);
    }
    for (const std::string& d : dirs) {
      state.known_paths.push_back(run_dir + "/" + d);
    }
    for (const std::string& d : dirs) {
      ensure_process_dir(state.run_id, d);
    }
    // ZeroMQ starts a context's threads with the first socket and aborts the
    // process when it cannot get their descriptors: make sure some are free.
    require_free_descriptors(context_start_descriptors);

    build_sockets(state, table, marked);
    const std::vector<Deferred_seed> deferred = seed(state, table, marked);

    // Sockets go to the inline operators before any handler runs, so a
    // handler is offered only sockets that stay on this thread.
    std::map<std::string, inline_::Inline_process*> inline_processes;
    for (const Process& p : table.processes) {
      if (p.mode == Mode::inline_) {
        state.inline_processes.push_back(take_inline_sockets(state, table, p, env));
        add_unrouted_outputs(state, state.inline_processes.back());
        inline_processes.emplace(p.name, &state.inline_processes.back());
      }
    }

    // Every task is registered before any starts, so that the count cannot
    // reach zero while processes are still being dispatched.
    std::vector<Pending_task> pending;
    std::vector<std::function<void()>> ready_waits;
    for (const Process& p : table.processes) {
      if (p.mode == Mode::inline_) {
        state.register_task();
        pending.push_back({.inline_process = inline_processes.at(p.name), .done = {}});
      } else {
        Subprocess_handle handle = options.subprocess_handler(subprocess_request(state, table, p));
        if (handle.cancel) {
          std::scoped_lock lock(state.mu);
          state.cancel_ops.push_back(handle.cancel);
        }
        if (handle.wait_ready) {
          ready_waits.push_back(std::move(handle.wait_ready));
        }
        Completion_ptr done = handle.done ? handle.done : std::make_shared<Completion>();
        if (!handle.done) {
          done->resolve();
        }
        state.register_task();
        pending.push_back({.inline_process = nullptr, .done = std::move(done)});
      }
    }
    // Every subprocess has been started: they get ready side by side, so
    // waiting for them one after the other costs the slowest one's time.
    for (const std::function<void()>& wait_ready : ready_waits) {
      wait_ready();
    }
    for (const Deferred_seed& d : deferred) {
      if (zmq::Socket* sock = seed_socket(state, d)) {
        zmq::send(*sock, d.topic, "null", state.stop.get_token());
      }
    }
    if (pending.empty()) {
      state.completion->resolve();
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
      try {
        state.tasks.emplace_back([&state, runner, task = std::move(pending[i])]() mutable {
          if (task.inline_process != nullptr) {
            runtime::thread_name::set(task.inline_process->process.name);
            run_inline(state, runner, state.stop.get_token(), *task.inline_process);
          } else {
            await_subprocess(state, state.stop.get_token(), task.done);
          }
        });
      } catch (...) {
        // This task and the ones after it never run: count their exits.
        for (std::size_t j = i; j < pending.size(); ++j) {
          state.exit_task();
        }
        throw;
      }
    }
  } catch (...) {
    state.abort();
    throw;
  }
  return fabric;
}

}  // namespace fabric
