// Tool dispatch: serves the tool calls of one agent. The agent's requests
// {"id","name","input"} arrive one per line on a descriptor; each call is
// approved (when an approval handler is installed), executed (a document-store,
// shell, check or call builtin, an in-process structural operator or map, a
// child program for agent and pipeline bindings, or a tool of an MCP server)
// and answered with one line {"id","content","is_error"} on another
// descriptor, in the order calls complete.
//
// Threads: tool_dispatch_loop runs on its caller's thread and starts one
// std::jthread per call; all of them are joined before it returns. Approvals
// are asked one at a time; response lines are written whole, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"
#include "lib/mcp_client/mcp_client.h"
#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"
#include "lib/spawn/spawn_lib.h"

namespace sluice::tool_dispatch {

// ----------------------------------------------------------------- approvals

// What the operator is asked, fields in this order: the approval id
// "tc-<agent>-<n>" (n counts the questions of one loop from 1), the tool
// name, the call's input and the agent's name.
struct Approval_request {
  std::string id;
  std::string tool;
  language::json::Value input;
  std::string agent;
};

// The operator's answer; approved with remember "always" approves the tool
// for the rest of the loop.
struct Approval_decision {
  bool approved = false;
  std::optional<std::string> remember;

  friend bool operator==(const Approval_decision&, const Approval_decision&) = default;
};

// Thrown by an approval handler whose owner is shutting down: every approval
// still waiting becomes "tool_cancelled".
class Approval_shutdown : public std::runtime_error {
 public:
  Approval_shutdown() : std::runtime_error("approval shut down") {}
};

// Asks the operator and blocks until the answer. stop is requested when the
// call is cancelled; the handler then returns soon (any answer) or throws
// Approval_shutdown. Called from the loop's call threads, one at a time.
using Approval_handler =
    std::function<Approval_decision(const Approval_request& request, const std::stop_token& stop)>;

// ----------------------------------------------------------------- responses

// One answer: content is the tool's JSON result printed compactly, or the
// text of an error.
struct Tool_response {
  std::string id;
  std::string content;
  bool is_error = false;

  friend bool operator==(const Tool_response&, const Tool_response&) = default;
};

// {"id","content","is_error"}, compact, keys in this order.
std::string response_line(const Tool_response& response);

// An error answer: content is the compact error record {"error": code,
// "category", "detail"} followed by "source" when one is given.
Tool_response tool_error_response(const std::optional<std::string>& source, std::string id,
                                  runtime::error::Category category, std::string code,
                                  std::string detail);

// ----------------------------------------------------------------- the loop

// Runs a whole pipeline given as source text on one JSON input: (the last
// output value, false) or (an error record as compact JSON, true). stop
// cancels the pipeline. See sluice::run::call_pipeline.
using Pipeline_caller = std::function<std::pair<std::string, bool>(
    std::string_view source, const language::json::Value& input, const std::stop_token& stop)>;

// Finds a program by name ("sluice"); default: spawn_lib::resolve_binary.
using Executable_resolver = std::function<std::string(std::string_view name)>;

// How long a child-program tool started as "sluice" gets after SIGTERM
// before SIGKILL.
constexpr std::chrono::milliseconds child_grace{5000};
// The most bytes kept of a child-program tool's standard output; its first
// line is the result.
constexpr std::size_t child_output_cap = 10485760;

// What one agent's loop needs. Everything is read only; the loop keeps no
// reference to it after it returns.
struct Loop_options {
  // The agent's process name.
  std::string agent{};
  // The agent's tool bindings: the only names served from the spec (a name
  // the agent was not given is looked for among the MCP servers).
  std::vector<language::syntax::Binding> tools{};
  // The whole program: process bindings that tools name, and what child
  // programs need.
  language::syntax::Program program{};
  // Its type environment (never null).
  std::shared_ptr<const language::validation::Type_env> env{};
  // The document root of the builtins; the working directory when absent.
  // Also where the check builtin resolves relative `use` paths.
  std::optional<std::string> docroot{};
  // Library directories for `use` in programs the check builtin loads.
  std::vector<std::string> search_path{};
  // The MCP servers connected for this agent, searched in order for names
  // that are not tools of the spec. The loop shuts them down at its end.
  std::vector<std::shared_ptr<mcp_client::Connection>> mcp{};
  // Asks the operator; every call is approved when empty.
  Approval_handler approval{};
  // Runs the "call" builtin; without one it fails.
  Pipeline_caller call_pipeline{};
  // Finds "sluice" for child-program tools; default: next to this program.
  Executable_resolver resolve_executable{};
  // Relative prompt paths of agent tools start here; bare prompt names go
  // to resource_lookup (none found without one).
  std::filesystem::path spec_dir{};
  spawn::spawn_lib::Resource_lookup resource_lookup{};
  // The shell builtin's limits.
  std::chrono::duration<double> shell_timeout = spawn::spawn_lib::shell_timeout;
  std::size_t output_cap = spawn::spawn_lib::output_cap;
  // The grace of a child-program tool between SIGTERM and SIGKILL.
  std::chrono::milliseconds child_grace = tool_dispatch::child_grace;
};

// Serves the requests read from requests, one JSON object per line, writing
// one response line per request to responses, until requests ends or
// shutdown is requested (through shutdown; a request line read then is not
// served). At the end: after a shutdown every call still running is answered
// "tool_cancelled" at once (its own answer is dropped later) and stopped;
// otherwise the loop waits for every call to answer. Then it joins every
// call, shuts the MCP connections down and closes both descriptors. Write
// failures (a closed pipe) are ignored: SIGPIPE must be ignored by the
// process. Never throws; a line that is not a request is logged
// ("tool_request_malformed") and skipped.
void tool_dispatch_loop(runtime::unique_fd::Unique_fd requests,
                        runtime::unique_fd::Unique_fd responses, const Loop_options& options,
                        const std::stop_token& shutdown = {});

// ----------------------------------------------------------- child programs

// The spec a child "sluice" runs for a tool whose process binding is an
// agent or a pipeline: the binding with every top-level binding it needs
// (the processes its body spawns, the tools of its agents and the processes
// those name, transitively) and the type declarations they use, agents'
// prompt files resolved (resolve_prompts_config with lookup and spec_dir);
// a pipeline is renamed "main", an agent is run by a new
// `main = sluice(input, output) { input ; <agent> ; output }` on its data
// streams. Throws runtime::error::Process_error (config) for a binding of
// another kind, and those of resolve_prompts_config.
std::string synthesize_tool_spec(const language::syntax::Program& program,
                                 const language::syntax::Binding& process,
                                 const language::validation::Type_env& env,
                                 const spawn::spawn_lib::Resource_lookup& lookup,
                                 const std::filesystem::path& spec_dir);

}  // namespace sluice::tool_dispatch
