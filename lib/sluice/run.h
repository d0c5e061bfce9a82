// Run: one executing pipeline inside this process. `start` compiles main's
// routing table, starts the fabric on a worker thread and returns once it is
// up; from then on the caller talks to the run only through an input pipe and
// bounded queues whose notification descriptors it can poll. `shutdown`
// collects the result.
//
// Threads: the worker thread owns the fabric and starts one thread per
// helper (input feeder, output collector, one telemetry reader per extra
// output port of main); the agent launcher adds the tool dispatch of each
// agent with tools, whose call threads ask the approval handler. Every member
// function of Run may be called from any thread of the caller; shutdown is
// called once.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fabric/boundary.h"
#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/sluice/tool_dispatch.h"

namespace sluice::run {

// Capacities of the run's queues.
constexpr std::size_t output_capacity = 256;
constexpr std::size_t telemetry_capacity = 1024;
constexpr std::size_t approval_capacity = 64;

// How long start waits for the worker to report start-up before it gives up:
// longer than an agent's two start-up waits (readiness, then its inputs), so
// that an agent failing to start is reported with its own message.
constexpr std::chrono::seconds start_timeout{65};
// The default time shutdown waits for the worker to finish.
constexpr std::chrono::seconds default_shutdown_timeout{60};
// How long a cancelled run may take to end: longer than an exec child's grace
// between SIGTERM and SIGKILL.
constexpr std::chrono::seconds cancel_grace{35};
// The default limit of an input line's length, in bytes.
constexpr std::size_t default_max_line_bytes = fabric::boundary::max_line_bytes;
// The default time call_pipeline gives a pipeline to finish.
constexpr std::chrono::seconds default_call_timeout{600};

// Exit code 0 with no message is success.
struct Run_result {
  int code = 0;
  std::optional<std::string> message;

  friend bool operator==(const Run_result& a, const Run_result& b) = default;
};

// The failure recorded by the first nested pipeline that failed.
struct Nested_failure {
  int code = 0;
  std::string message;
};

// One value from one of main's extra output ports. The source is the first
// endpoint named by the message's provenance, else the topic it arrived with.
struct Telemetry_item {
  std::string source;
  language::json::Value value;
};

// The result of a finished run: a nested failure wins; otherwise the worst
// exit code of the run's child processes, else the inline failure code (0 or
// 1), with its message.
Run_result run_result(const std::optional<Nested_failure>& nested, int worst_child_code,
                      int inline_failure_code);

// "<pid>-<random 0..65535>"; wide, "<pid>-<random 0..2^31-1>" (after the
// narrow names have been found taken).
std::string make_run_id(bool wide = false);

// What start needs besides the program.
struct Options {
  // Directories for `use` resolution, handed on to pipelines started by
  // call_pipeline.
  std::vector<std::string> search_path{};
  // The document root; the working directory when absent.
  std::optional<std::string> docroot{};
  // The spec file's path; "<call>" for call_pipeline.
  std::string spec_path{};
  // How long call_pipeline waits for the pipelines it runs.
  std::chrono::milliseconds call_timeout = default_call_timeout;
  // The longest input line the run takes; a longer one fails the run with
  // "input line longer than <n> bytes".
  std::size_t max_line_bytes = default_max_line_bytes;
  // The agent program started for every agent process; "sluice-agent" next
  // to the running program (or in its sibling directory) when absent.
  std::optional<std::string> agent_executable{};
  // The runner program that tools of agent and pipeline bindings run as a
  // child; "sluice" next to the running program when absent.
  std::optional<std::string> runner_executable{};
  // Asks the operator about each tool call of the run's agents (and of the
  // pipelines the "call" builtin runs). When absent the run's own
  // queue-based handler is used: the question goes to recv_oitl and waits
  // for respond_oitl.
  tool_dispatch::Approval_handler approval{};
};

// Runs a whole pipeline from source text on one JSON input; see
// call_pipeline.
using Pipeline_caller = tool_dispatch::Pipeline_caller;

// The shared state of a run; defined in run.cpp.
struct Shared;

// The handle of a running pipeline. Destroying it without shutdown cancels
// the run and joins its worker, so nothing outlives the handle.
class Run {
 public:
  // Only start can make one.
  class Key {
    Key() = default;
    friend std::unique_ptr<Run> start(const Options& options,
                                      const language::syntax::Program& program,
                                      const language::syntax::Binding& main);
  };
  Run(Key key, std::shared_ptr<Shared> shared);
  Run(Run&&) = delete;
  Run& operator=(Run&&) = delete;
  ~Run();

  // Writes line and a newline to the input pipe, unless input is closed,
  // waiting while the pipe is full. A failed write (the worker is gone) or
  // one cut short by cancel closes input quietly. Returns whether the line
  // was written: false once input is closed.
  bool send(std::string_view line);
  // Closes input (the pipeline sees the end of its input stream). Idempotent.
  void send_eof();
  // Ends the run early: closes input, ends a send waiting for room, and
  // cancels the fabric (operators stop, children are ended). The result is
  // still collected by shutdown. Idempotent; any thread.
  void cancel() noexcept;

  // The next output value (one message text), blocking; nothing once the
  // output has ended and everything was taken.
  std::optional<std::string> recv();
  std::optional<std::string> try_recv();
  // Every output value waiting, oldest first: try_recv until it returns
  // nothing, taken at once.
  std::deque<std::string> try_recv_all();
  // The same for telemetry.
  std::optional<Telemetry_item> recv_telemetry();
  std::optional<Telemetry_item> try_recv_telemetry();
  // The same for the questions of the queue-based approval handler (one at
  // a time: the next comes only after this one is answered or abandoned).
  std::optional<tool_dispatch::Approval_request> recv_oitl();
  std::optional<tool_dispatch::Approval_request> try_recv_oitl();
  // Answers the question taken last. An answer to a question whose tool
  // call was cancelled meanwhile is dropped.
  void respond_oitl(const tool_dispatch::Approval_decision& decision);

  // Readable whenever something was pushed onto the empty output or
  // telemetry queue, or the queue was closed, since the last drain: drain
  // (drain_notify_fd of queue_chan.h), then pop until nothing is left.
  int output_fd() const;
  int telemetry_fd() const;
  int oitl_fd() const;
  // Readable (and never drained) once the run takes no more input: it has
  // read the end of its input, failed, been cancelled or ended. A caller
  // reading input for the run can stop then.
  int input_closed_fd() const;
  // Whether the pipeline's output has ended (items may still be queued).
  bool output_closed() const;
  // Whether the output has ended and every value has been taken.
  bool output_finished() const;
  // Whether every telemetry stream has ended and every item has been taken.
  bool telemetry_finished() const;

  // Closes the output and telemetry queues and drops what they hold; values
  // that arrive later are dropped as well. The pipeline keeps running.
  void discard_output();

  // Ends the run and returns its result: closes input, closes the queues and
  // drops what they still hold (a tool call waiting for an answer of the
  // queue-based approval handler is cancelled), and waits up to timeout for
  // the worker. On a
  // timeout it cancels the run and returns (128, "shutdown timeout"). When
  // interrupt_fd (if not -1) becomes readable during the wait, the run is
  // cancelled and joined and runtime::entry::Interrupted is thrown. A
  // cancelled run gets cancel_grace to end. Only the first call waits; later
  // calls return the same result (after an interrupt, the cancelled run's).
  Run_result shutdown(std::chrono::duration<double> timeout = default_shutdown_timeout,
                      int interrupt_fd = -1);

  // The run identifier.
  const std::string& id() const;
  // The longest input line the run takes (Options::max_line_bytes).
  std::size_t max_line_bytes() const;

  // call_pipeline with this run's search path, document root and approval
  // handler, for tools that call a pipeline. Safe to call from any thread,
  // also after shutdown.
  Pipeline_caller pipeline_caller() const;

 private:
  friend std::unique_ptr<Run> start(const Options& options,
                                    const language::syntax::Program& program,
                                    const language::syntax::Binding& main);

  // The worker's result, once stored, waiting until deadline; nothing on a
  // time-out, or when interrupt_fd became readable first (interrupted set).
  std::optional<Run_result> wait_result(std::chrono::steady_clock::time_point deadline,
                                        int interrupt_fd, bool& interrupted);

  // Shared with the worker thread.
  std::shared_ptr<Shared> shared_;
  // Joined by shutdown or, failing that, by the destructor.
  std::jthread worker_;
  // The result once shutdown has returned it.
  std::optional<Run_result> final_;
};

// Starts a run of main, a binding of program (both as returned by the spec
// loaders), and returns once every agent process is ready (each agent is
// started with its own child process, registered with the run's supervisor,
// whose statuses decide the run's result). A process whose binding is a
// sluice body runs inside the run as a child fabric (run_nested.h); the first
// nested pipeline that fails decides the run's result and cancels it. Relative prompt paths of agents
// are taken from the spec file's directory (for "<call>", the document root
// or the working directory). Every agent with tools gets its own tool
// dispatch (tool_dispatch.h) over the run's document root, approval handler,
// pipeline_caller and runner program. Throws runtime::error::Process_error:
//   config "config_error": main is not a sluice body ("main binding must have
//     sluice implementation"), its types or routing table are invalid, or an
//     agent's configuration or a nested pipeline's body is (a prompt file
//     that is not there, an undefined environment variable);
//   unavailable "fabric_start_error": the fabric failed to start (an agent
//     died or timed out during its start, with the launcher's message).
std::unique_ptr<Run> start(const Options& options, const language::syntax::Program& program,
                           const language::syntax::Binding& main);

// How collect_last_output ended.
enum class Collect_end { output_ended, stopped, timed_out };

// Reads the run's output until it ends, keeping its last value in last.
// Telemetry is dropped as it arrives (so it cannot fill up and stall the
// pipeline) and, with refuse_tools, every tool approval the run's agents ask
// is refused. Returns early when stop is requested or timeout has passed;
// the run is left as it is (the caller cancels it). Throws std::system_error
// when the wait itself fails.
Collect_end collect_last_output(Run& run, std::optional<std::string>& last,
                                const std::stop_token& stop, std::chrono::milliseconds timeout,
                                bool refuse_tools);

// Runs the pipeline given as source text on one JSON input: loads it (with
// options' search path, relative `use` paths against the document root or
// the working directory), sends the input as one compact line, ends input,
// keeps the last output value and shuts down. Returns (value, false) on
// success and (error record as compact JSON, true) on failure:
// "pipeline_error" (unavailable) with the run's message, "pipeline produced no
// output", "pipeline exited with code %d" or, when stop is requested first
// (the pipeline is then cancelled), "pipeline cancelled"; a Process_error's own
// record; any other exception as "process_error" (unavailable).
std::pair<std::string, bool> call_pipeline(const Options& options, std::string_view source,
                                           const language::json::Value& input,
                                           const std::stop_token& stop = {});

}  // namespace sluice::run
