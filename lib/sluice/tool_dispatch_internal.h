// Parts of tool dispatch shared by its source files: executing one call of a
// process-binding tool or a builtin, and supervising a child process whose
// standard streams are pipes. Every function runs on the call's own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/runtime/unique_fd.h"
#include "lib/sluice/tool_dispatch.h"

namespace sluice::tool_dispatch::internal {

// One call being executed.
struct Call {
  const Loop_options& options;
  // The model's tool-use id.
  std::string id;
  // Requested when the call is cancelled.
  std::stop_token stop;
};

// A success: the value printed compactly, is_error false.
Tool_response success(const Call& call, const language::json::Value& value);

// The call of a tool whose implementation is the process binding process (a
// structural operator, a map, or a child program for agents and pipelines).
// Answers the error codes of the implementations that cannot be tools.
// Throws for failures that are not answers of their own (a map that cannot
// be evaluated).
Tool_response execute_tool(const Call& call, const language::syntax::Binding& tool,
                           const language::syntax::Binding& process,
                           const language::json::Value& input);

// A builtin operation. Document-store errors are answered with their own
// codes; bad arguments and a document root that cannot be opened throw
// (std::invalid_argument), as does a call builtin without a pipeline caller.
Tool_response execute_builtin(const Call& call, language::syntax::Builtin_op op,
                              const language::json::Value& input);

// Runs the agent or pipeline binding process as a child "sluice" (on the
// spec of synthesize_tool_spec) with input as its one input line; its first
// output line, checked against the tool's output type, is the result.
// Always answers: failures are "process_error".
Tool_response fork_tool_subprocess(const Call& call, const language::syntax::Binding& tool,
                                   const language::syntax::Binding& process,
                                   const language::json::Value& input);

// ------------------------------------------------------------ child process

// How to treat one child.
struct Child_options {
  // Written to the child's standard input, which is then closed.
  std::string input{};
  // The most bytes kept of each output; the rest is read and dropped, so
  // the child never blocks on a full pipe.
  std::size_t out_cap = 0;
  std::size_t err_cap = 0;
  // When the child is ended (signalled) if it is still running.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // Signal the child's whole process group (it leads its own) instead of
  // the child alone; the group is killed once the child has exited too, so
  // nothing it started in the background stays.
  bool group = false;
  // Between SIGTERM and SIGKILL; zero sends SIGKILL at once.
  std::chrono::milliseconds grace{0};
};

struct Child_result {
  std::string out;
  bool out_truncated = false;
  std::string err;
  bool err_truncated = false;
  // The status waitpid gave.
  int wait_status = 0;
  // The deadline passed before the child exited.
  bool timed_out = false;
  // stop was requested before the child exited.
  bool stopped = false;
};

// Feeds the child's standard input (in; may be empty when it has none),
// reads its standard output and error (out, err) and waits for it, all in
// one poll loop, until it has exited and both outputs have ended (an output
// still held open by something the child left behind is abandoned a grace
// after the exit). At the deadline or on stop it is signalled as options
// say. The child is always reaped before this returns. Never throws on the
// child's account; std::system_error when the loop itself cannot run.
Child_result supervise_child(pid_t pid, runtime::unique_fd::Unique_fd in,
                             runtime::unique_fd::Unique_fd out, runtime::unique_fd::Unique_fd err,
                             const Child_options& options, const std::stop_token& stop);

// A close-on-exec pipe: (read end, write end). Throws std::system_error.
std::pair<runtime::unique_fd::Unique_fd, runtime::unique_fd::Unique_fd> make_pipe();

}  // namespace sluice::tool_dispatch::internal
