// The fabric of one pipeline run: turns a routing table into live sockets and
// running operators. It owns the run's ZeroMQ context (kept until process
// exit) and run directory, binds and connects one runner-side PUSH or PULL
// socket per route endpoint, seeds seeded channels, starts one background
// thread per inline operator, hands every subprocess (agent, nested pipeline)
// to a handler, tracks the background threads until all have ended, and tears
// everything down.
//
// Threads: execute, the boundary sockets, shutdown and cleanup belong to the
// thread that called execute (the run's worker). Each inline operator runs on
// its own std::jthread and alone uses the sockets of its ports; the fabric
// keeps those sockets open until teardown, after the thread has been joined,
// so that nothing an operator sent last is dropped by closing its socket.
// cancel, completion, inline_failure_code and failure may be called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fabric/inline.h"
#include "lib/language/validation.h"
#include "lib/runtime/routing.h"
#include "lib/supervisor/supervisor.h"
#include "lib/transport/transport_zmq.h"

namespace fabric {

using Context_ptr = std::shared_ptr<transport::transport_zmq::Context>;

// ----------------------------------------------------------- paths and names

// "/tmp/sluice-<run_id>".
std::string fabric_dir(std::string_view run_id);

// "ipc:///tmp/sluice-<run_id>/<process>/<port>".
std::string endpoint(std::string_view run_id, std::string_view process, std::string_view port);

// Thrown by execute when the run directory already exists: the run must
// choose another identifier. Nothing was created.
class Run_dir_taken : public std::runtime_error {
 public:
  explicit Run_dir_taken(const std::string& dir)
      : std::runtime_error("fabric: run directory " + dir + " already exists") {}
};

// ----------------------------------------------------------------- contexts

// Creates a transport context, adds it to the process-wide pending list and
// writes {"log":"info","event":"fabric_ctx","kind":"acquire","pending":N} to
// standard error. Throws Transport_error.
Context_ptr acquire_context();

// Removes ctx from the pending list, writes the "forget" and "release" lines;
// ctx joins the released list and stays alive (not terminated) until process
// exit, so that a socket still open on it never blocks.
void release_context(const Context_ptr& ctx) noexcept;

// ----------------------------------------------------------------- promises

// A completion signal resolved once, either normally or with a failure, and
// waited for by any number of threads. Shared through std::shared_ptr
// between the side that resolves it and the sides that wait.
class Completion {
 public:
  // The first call of resolve or fail wins; later calls do nothing.
  void resolve();
  void fail(std::exception_ptr error);

  bool is_resolved() const;

  // Blocks until resolved (true; rethrows a failure) or stop is requested
  // (false).
  bool wait(const std::stop_token& stop = {}) const;

  // The same, giving up (false) after timeout.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  // Both guarded by mu_.
  bool resolved_ = false;
  std::exception_ptr error_;
};

using Completion_ptr = std::shared_ptr<Completion>;

// -------------------------------------------------------------- subprocesses

// What a subprocess handler receives for one subprocess P.
struct Subprocess_request {
  // Ended when the fabric is cancelled, shut down or cleaned up.
  std::stop_token stop{};
  runtime::routing::Process process{};
  // For each route ending at P, the runner's own sending socket at the
  // route's source endpoint, with the route's destination port. The
  // sockets belong to the runner's thread (the caller of execute) and live
  // as long as the fabric; sockets owned by inline operators are not offered.
  std::vector<std::pair<std::string, transport::transport_zmq::Socket*>> feeding{};
  // For each route ending at P, the runner's receiving socket at P's
  // endpoint of that route, where one exists (none does in practice).
  std::vector<std::pair<std::string, transport::transport_zmq::Socket*>> draining{};
  // Each port of P once, in route order: an output port maps to P's own
  // endpoint, an input port to the source endpoint of the route feeding it.
  std::vector<std::pair<std::string, std::string>> ports{};
  // The run identifier: P's endpoints are endpoint(run_id, P, port).
  std::string run_id{};
  // Guards the runner's sockets offered in feeding and draining. execute
  // holds it while it runs (handlers and readiness waits run under it);
  // afterwards the runner's threads (its input feeder) hold it for each use.
  // A handler's operation on another thread (a cancel) uses one of these
  // sockets only when it gets the lock without waiting (try_lock), and never
  // once the fabric has closed them (after its cancel and its threads).
  std::shared_ptr<std::recursive_mutex> runner_sockets_mu{};
};

// What a handler returns: how to stop the subprocess (called from any
// thread, possibly more than once, must not throw), its completion, and
// optionally how to wait until it is ready. execute calls every wait_ready,
// on its own thread and in table order, once every handler has returned, so
// that subprocesses start side by side; a wait_ready that throws fails
// execute as a failing handler does (the subprocess must have been stopped
// by then, or be stopped by its cancel).
struct Subprocess_handle {
  std::function<void()> cancel{};
  Completion_ptr done{};
  std::function<void()> wait_ready{};
};

// Starts one subprocess; throws when it cannot.
using Subprocess_handler = std::function<Subprocess_handle(const Subprocess_request& request)>;

// Runs one inline operator; inline_::run unless a test replaces it.
using Inline_runner = std::function<void(std::stop_token, inline_::Inline_process&)>;

// ------------------------------------------------------------------- fabric

struct Execute_options {
  // Unique per run on the machine; default the process id in decimal.
  std::optional<std::string> run_id{};
  // Receives the run's child processes; a new one when null.
  std::shared_ptr<supervisor::Supervisor> supervisor{};
  // Starts the subprocesses. Without one, a table with a subprocess is
  // refused.
  Subprocess_handler subprocess_handler{};
  Inline_runner inline_runner{};
  // Cancels the fabric when requested, also while execute waits for its
  // subprocesses to become ready.
  std::stop_token stop{};
};

// The live fabric of one run. Move-only; destroying a fabric that was
// neither shut down nor cleaned up cleans it up.
class Fabric {
 public:
  struct State;

  explicit Fabric(std::unique_ptr<State> state);
  Fabric(Fabric&&) noexcept;
  Fabric& operator=(Fabric&&) noexcept;
  Fabric(const Fabric&) = delete;
  Fabric& operator=(const Fabric&) = delete;
  ~Fabric();

  const std::string& run_id() const;
  const Context_ptr& context() const;
  const std::shared_ptr<supervisor::Supervisor>& supervisor() const;

  // The runner's sending socket at endpoint (run, name, "out"), through
  // which it feeds the boundary input name. Throws std::out_of_range
  // "fabric: no PUSH socket for <name>:out" when there is none.
  transport::transport_zmq::Socket& boundary_input(std::string_view name);

  // The runner's receiving socket at endpoint (run, name, "in"), from which
  // it reads the boundary output name. Throws std::out_of_range
  // "fabric: no PULL socket for <name>:in".
  transport::transport_zmq::Socket& boundary_output(std::string_view name);

  // The lock of the runner's sockets offered to subprocess handlers (see
  // Subprocess_request::runner_sockets_mu): held by whoever uses a boundary
  // input socket once execute has returned.
  const std::shared_ptr<std::recursive_mutex>& runner_sockets_mutex() const;

  // Resolved when every background thread has ended.
  const Completion_ptr& completion() const;

  // 1 once an inline operator has ended with a fatal error, else 0.
  int inline_failure_code() const;

  // The first failure of a subprocess's completion, if any.
  std::exception_ptr failure() const;

  // Runs every cancel operation, the latest added first (the first one asks
  // the context to shut down), ignoring failures. Any thread.
  void cancel() noexcept;

  // Normal end: stops the supervised children, cancels, joins the
  // background threads, closes every runner-side socket, releases the
  // context and removes the run directory. Idempotent.
  void shutdown() noexcept;

  // Abnormal end: the same with cancel first, then the children.
  void cleanup() noexcept;

 private:
  std::unique_ptr<State> state_;
};

// Builds the fabric of table (see the file comment) for the program's type
// environment env (never null: std::invalid_argument). Refuses, before
// creating anything, a table with a subprocess when no handler is given, or
// with an inline process its operator cannot run: Process_error with category
// config and code "fabric_start_error" ("fabric: no subprocess handler for
// <process> (<kind>)", "<process>: <reason>"). The run directory is made
// afresh (mode 0700, never through a link): when the name exists, Run_dir_taken
// is thrown. When a later step fails (a directory, a socket, a handler, a
// subprocess's readiness wait), everything built so far is cancelled and
// removed, the context is forgotten, and the exception passes through. An
// output port of an inline process that no route reads drops what is sent on
// it.
Fabric execute(const runtime::routing::Routing_table& table,
               std::shared_ptr<const language::validation::Type_env> env,
               Execute_options options = {});

}  // namespace fabric
