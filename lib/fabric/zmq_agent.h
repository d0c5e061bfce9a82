// Agent launcher: the subprocess handler for agent processes. Starts
// `sluice-agent` on a reduced spec with its endpoints in its environment,
// waits until it is ready, watches it until it exits (its status goes to the
// supervisor) and stops it on request; the child talks to the pipeline
// directly; its tool calls go to the runner's tool dispatch. Threads: the
// handler and readiness waits run on the thread of fabric::execute, one exit
// watcher per agent and, for an agent with tools, its dispatcher and two
// relays between the dispatcher's pipes and the agent's tool sockets; cancel
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fabric/fabric.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"
#include "lib/mcp_client/mcp_client.h"
#include "lib/runtime/unique_fd.h"
#include "lib/spawn/spawn_lib.h"
#include "lib/supervisor/supervisor.h"

namespace fabric::zmq_agent {

// How long an agent may take to report ready, and then to connect to its
// inputs.
constexpr std::chrono::milliseconds startup_timeout{30000};
// How long an agent asked to stop may take to exit before it is sent
// SIGTERM (and, after as long again, SIGKILL).
constexpr std::chrono::milliseconds shutdown_grace{5000};

// The variable that passes the prompt documents' ids to the child.
constexpr std::string_view prompt_ids_env_var = "SLUICE_PROMPT_IDS";

// The variable naming the endpoint of a port: "data_in" SLUICE_ENDPOINT_INPUT,
// "ctrl_in" SLUICE_ENDPOINT_CTRL_IN, "data_out" SLUICE_ENDPOINT_OUTPUT,
// "ctrl_out" SLUICE_ENDPOINT_CTRL_OUT, "telemetry" SLUICE_ENDPOINT_TELEMETRY,
// "tool_req" SLUICE_ENDPOINT_TOOL_REQ, "tool_resp" SLUICE_ENDPOINT_TOOL_RESP;
// nothing for any other port.
std::optional<std::string_view> endpoint_env_var(std::string_view port);

// "ipc:///tmp/sluice-<run>/<process>/<port>".
std::string fresh_endpoint(std::string_view run_id, std::string_view process,
                           std::string_view port);

// The run identifier in the first endpoint of ports when it has the form
// "ipc:///tmp/sluice-<run>/..." (the text up to the next "/", or the rest);
// otherwise this process's id in decimal.
std::string run_id_of_ports(const std::vector<std::pair<std::string, std::string>>& ports);

// The process-wide bookkeeping of the agents' transport contexts: retained
// ones are in use by a running agent, released ones are kept (never
// terminated during a run) until process exit, which destroys both kinds.
void retain_handler_contexts(const std::vector<Context_ptr>& contexts);
void release_handler_contexts(const std::vector<Context_ptr>& contexts);
// How many contexts are retained now.
std::size_t retained_handler_context_count();

// What a tool-dispatch starter gets for one agent.
struct Tool_dispatch_request {
  // The agent's process name.
  std::string agent{};
  // The agent binding as the child runs it (prompt paths resolved, data
  // types only).
  language::syntax::Binding binding{};
  // Its tool bindings.
  std::vector<language::syntax::Binding> tools{};
  // The MCP servers connected for it, in configuration order.
  std::vector<std::shared_ptr<mcp_client::Connection>> mcp{};
};

// Serves one agent's tool calls: reads request lines {"id","name","input"}
// from requests and writes one response line {"id","content","is_error"}
// per request to responses, until requests ends or shutdown is requested;
// it then closes both, shuts the MCP connections down and returns, soon
// after a shutdown. Runs on a thread of the launcher.
using Tool_dispatcher =
    std::function<void(runtime::unique_fd::Unique_fd requests,
                       runtime::unique_fd::Unique_fd responses, const std::stop_token& shutdown)>;

// Builds the tool dispatch of one agent.
using Tool_dispatch_starter = std::function<Tool_dispatcher(const Tool_dispatch_request& request)>;

// Finds the executable of a program by name ("sluice-agent").
using Executable_resolver = std::function<std::string(std::string_view name)>;

struct Handler_options {
  // The loaded program the agents belong to, and its type environment (never
  // null).
  language::syntax::Program program{};
  std::shared_ptr<const language::validation::Type_env> env{};
  // The directory of the installation's programs; the running program's when
  // absent. Used by the default executable resolver.
  std::optional<std::string> install_dir{};
  // Finds prompt files given by bare name; none found without one.
  spawn::spawn_lib::Resource_lookup resource_lookup{};
  // Relative prompt paths are taken from here.
  std::filesystem::path spec_dir{};
  // Default: spawn_lib::resolve_binary in install_dir.
  Executable_resolver resolve_executable{};
  // Builds the tool dispatch of each agent that has tools; without one, agents
  // get no tool endpoints (and answer their models' tool calls with an
  // error).
  Tool_dispatch_starter tool_dispatch{};
  // Receives every agent's pid and final status; the handler's own when
  // null.
  std::shared_ptr<supervisor::Supervisor> supervisor{};
  // The waits above, shorter in tests.
  std::chrono::milliseconds startup_timeout = zmq_agent::startup_timeout;
  std::chrono::milliseconds shutdown_grace = zmq_agent::shutdown_grace;
};

// The handler for agent processes. For each request it connects the MCP
// servers of the agent's "mcp" list (connect_mcp_server; one that fails is
// skipped with the warning "zmq_agent_mcp" {"event": "connect_failed",
// "agent", "detail"}) and writes their tools' schemas as one JSON array to a
// private temporary file "rillkit_mcp_*.json"; writes the agent's reduced
// spec to a private temporary file (mode 0600; the child's only argument)
// and starts the child with standard input and output /dev/null, the
// runner's standard error, and the environment: spawn_lib's pass-through
// set, credentials and provider settings, the variables its configuration
// references, SLUICE_AGENT_NAME, SLUICE_ZMQ_MODE=1, SLUICE_MCP_TOOLS (the
// schema file, when a server is connected), one variable per port
// (endpoint_env_var), SLUICE_ENDPOINT_TOOL_REQ and SLUICE_ENDPOINT_TOOL_RESP
// (when the agent has tools, bindings or MCP servers, and tool_dispatch is
// given), SLUICE_ENDPOINT_READY (where the child binds a PUSH socket and
// sends {"status":"ready"} once) and, when the configuration has a "prompts"
// list, SLUICE_PROMPT_IDS: the names as configured (interpolated, same
// order) as a compact JSON array of strings, which the agent uses as the
// documents' ids while its spec names the resolved files.
//
// Tool wiring, set up before the child starts so that its endpoints are
// normally there when it connects: the starter's dispatcher runs on a thread of
// its own between two pipes; one more thread receives the child's requests
// (PULL, connected to the tool request endpoint that the child binds) and
// writes each as a line to the dispatcher, one sends each response line to the
// child (PUSH, bound at the tool response endpoint) with the agent's name as
// topic. An end of stream from the child ends the requests; a stop of the agent
// ends all three at once (the dispatcher's shutdown is requested). All three
// count as the agent's background tasks: done is resolved only once they have
// ended, and the MCP connections and the schema file are gone by then too.
// It returns at once: the handle's wait_ready waits (up to startup_timeout for
// each step, seeing a death at once) until the child has sent its readiness
// message and connected to every runner socket that feeds its data_in and
// ctrl_in; cancel asks it to stop (end of stream on data_in and
// {"stop":true} on ctrl_in while it runs; then, without an agent "timeout",
// SIGTERM after shutdown_grace and SIGKILL after as long again); done is
// resolved once the child has been reaped, its status recorded with the
// supervisor and its spec file removed.
//
// The handler throws: std::runtime_error "zmq_agent: expected Agent impl";
// runtime::error::Process_error (config) for configuration errors (prompt
// files, agent types, environment references); std::system_error when no
// temporary file or child can be made. wait_ready throws std::runtime_error
// with "agent <name> died during startup (pid <pid>)", "agent <name> timed
// out during startup (pid <pid>)", "agent <name> died before input
// sendability (pid <pid>)", "agent <name> timed out waiting for input
// sendability (pid <pid>)" or, when the agent is cancelled meanwhile, "agent
// <name> startup cancelled (pid <pid>)"; the child has then been found dead
// or sent SIGTERM, its spec file removed and its shutdown requested.
Subprocess_handler make_handler(Handler_options options);

}  // namespace fabric::zmq_agent
