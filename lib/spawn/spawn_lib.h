// Starting the system's child programs: finding executables, prompt files,
// child environments, fork and exec with given descriptors, reduced specs in
// temporary files, port names of spawns, capped reads and timed waits.
// Holds no state; every function may be called from any thread (those that
// read the environment read it at the time of the call).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/language/syntax.h"
#include "lib/language/validation.h"
#include "lib/mcp_client/mcp_client.h"
#include "lib/runtime/unique_fd.h"

namespace spawn::spawn_lib {

// A plain failure of this module (a binding that has no executable, a
// process kind without ports); what() is the message.
class Spawn_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- constants

// The most bytes read_capped keeps of one captured stream (128 KiB).
constexpr std::size_t output_cap = 131072;
// How long a shell command may run.
constexpr std::chrono::duration<double> shell_timeout{30.0};
// Temporary spec files are named <prefix><random><suffix> in the system's
// temporary directory.
constexpr std::string_view temp_spec_prefix = "rillkit_";
constexpr std::string_view temp_spec_suffix = ".sluice";
// The time waitpid_timed gives a child between SIGTERM and SIGKILL.
constexpr std::chrono::duration<double> default_grace{5.0};

// ------------------------------------------------------------- executables

// "sluice-agent" for an agent, "sluice" for a composite sluice body. Throws
// Spawn_error: "exec morphisms are spawned inline, not via binary
// resolution", "tools are not spawned as pipeline nodes" (tools, lowered
// tools, builtins), "structural morphisms do not need binaries" (every other
// operator run inside the runner).
std::string binary_of_impl(const language::syntax::Impl& impl);

// The path of the executable name for a program whose directory is dir and
// whose own file name is program: the first that exists of dir/name,
// <parent of dir>/name/program and, when name starts with "sluice-" and is
// longer, <parent of dir>/<name without "sluice-">/program (the last two find
// sibling programs laid out one directory per program). The bare name when
// none exists or there is no dir.
std::string resolve_binary_from(const std::optional<std::string>& dir, std::string_view program,
                                std::string_view name);

// resolve_binary_from dir (default: the running program's directory, its
// real path; none when that is relative) and the running program's own file
// name.
std::string resolve_binary(std::string_view name);
std::string resolve_binary(const std::string& dir, std::string_view name);

// ------------------------------------------------------------------ prompts

// Finds a resource file by bare name: the resource search of the caller.
// Throws runtime::error::Process_error when it has none.
using Resource_lookup = std::function<std::string(std::string_view name)>;

// The file a "prompts" entry names. A path with "/" is taken relative to
// spec_dir when relative and must exist: else Process_error (config,
// "config_error", "prompt file not found: <resolved path>"). A bare name goes
// to lookup.
std::string resolve_prompt_path(const Resource_lookup& lookup,
                                const std::filesystem::path& spec_dir, std::string_view path);

// config with the value of every "prompts" pair that is a list rewritten:
// each string element interpolated (context "prompts") and resolved by
// resolve_prompt_path; other elements and other pairs unchanged. Throws
// Process_error (config).
language::syntax::Config_pairs resolve_prompts_config(const Resource_lookup& lookup,
                                                      const std::filesystem::path& spec_dir,
                                                      const language::syntax::Config_pairs& config);

// The string elements of the first "prompts" list of config, interpolated
// (context "prompts") but not resolved: the documents' names as the user
// wrote them. Nothing when there is no such list. Throws Process_error.
std::optional<std::vector<std::string>> prompt_ids(const language::syntax::Config_pairs& config);

// -------------------------------------------------------------- environment

using Env_pair = std::pair<std::string, std::string>;
using Env_pairs = std::vector<Env_pair>;

// Copied from this process's environment into every child, in this order,
// when set.
inline constexpr std::array<std::string_view, 22> pass_through_vars = {
    "PATH",
    "HOME",
    "LANG",
    "LC_ALL",
    "LC_CTYPE",
    "LC_MESSAGES",
    "TERM",
    "TMPDIR",
    "USER",
    "SHELL",
    "SLUICE_PATH",
    "SLUICE_RESOURCES",
    "PIPELINE_DEBUG",
    "NO_COLOR",
    "SLUICE_ENDPOINT_INPUT",
    "SLUICE_ENDPOINT_OUTPUT",
    "SLUICE_ENDPOINT_READY",
    "SLUICE_ENDPOINT_CTRL_IN",
    "SLUICE_ENDPOINT_CTRL_OUT",
    "SLUICE_ENDPOINT_TELEMETRY",
    "SLUICE_ENDPOINT_TOOL_REQ",
    "SLUICE_ENDPOINT_TOOL_RESP",
};

// The provider settings passed to agents, in this order, when set.
inline constexpr std::array<std::string_view, 3> provider_vars = {"SLUICE_PROVIDER", "SLUICE_MODEL",
                                                                  "SLUICE_PROVIDER_TIMEOUT_S"};

// A child's environment, each entry "NAME=value": the pass-through
// variables that are set and that extras does not name, in list order, then
// extras with later duplicates of a name dropped (the first pair wins). A
// name in extras thus always reaches the child with the value extras gives.
std::vector<std::string> build_env(const Env_pairs& extras);

// Every API-key variable (runtime::provider_contract) that is set.
Env_pairs credential_env();

// [(the provider's key variable, its value)] when the provider has one and it
// is set; otherwise nothing.
Env_pairs credential_env_for_provider(std::string_view provider);

// Nothing when config has "api_key"; otherwise credential_env_for_provider of
// the provider it resolves to, or nothing when none resolves. Throws
// Process_error when "provider" is not a string.
Env_pairs credential_env_for_agent_config(const language::syntax::Config_pairs& config);

// credential_env_for_agent_config of an agent binding's configuration;
// nothing for any other binding.
Env_pairs credential_env_for_agent_binding(const language::syntax::Binding& binding);

// The provider variables that are set, in order.
Env_pairs provider_env();

// [("SLUICE_ENDPOINT", value)] when set.
Env_pairs endpoint_env();

// The variables the binding's configuration references: its annotations
// (context "<binding>.@<key>"), its implementation's configuration (context
// "<binding>.<key>"), and, for a sluice body, each of its bindings in turn.
// Throws Process_error for a malformed reference.
std::set<std::string> referenced_env_vars_of_binding(const language::syntax::Binding& binding);

// (name, value) for every variable the bindings reference that is set, in
// ascending name order.
Env_pairs referenced_env_pairs_of_bindings(const std::vector<language::syntax::Binding>& bindings);

// ------------------------------------------------------------------ children

// Starts binary (never searched in PATH) with argument zero the binary and
// then args, the environment build_env(extras), the three descriptors as its
// standard input, output and error, in cwd when given. Takes the three
// descriptors and closes them in this process. The child starts with default
// signal handling and an empty signal mask, inherits no other descriptor,
// and gets SIGTERM when the thread that started it ends (so it cannot
// outlive the runner). A child that cannot change to cwd or execute binary
// exits with status 2 after this process has logged the error line
// "spawn_subprocess" {"event": "chdir_failed", "path", "detail"} or
// {"event": "execve_failed", "binary", "detail"}. Returns the child's pid;
// throws std::system_error when no child can be made.
pid_t spawn_subprocess(const std::string& binary, const std::vector<std::string>& args,
                       runtime::unique_fd::Unique_fd stdin_fd,
                       runtime::unique_fd::Unique_fd stdout_fd,
                       runtime::unique_fd::Unique_fd stderr_fd, const Env_pairs& extras = {},
                       const std::optional<std::string>& cwd = std::nullopt);

// waitpid and select, repeated while a signal interrupts them.
pid_t waitpid_nointr(pid_t pid, int* wait_status, int options);
int select_nointr(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                  struct timeval* timeout);

struct Wait_result {
  // The status waitpid reported; nothing when the system has no such child.
  std::optional<int> wait_status;
  // The child had to be signalled.
  bool timed_out = false;
};

// Waits for the child and reaps it. A time-out of 0 or less waits without
// limit. Otherwise, at the time-out, SIGTERM; when the child has not ended
// after grace, SIGKILL and a wait without limit (timed_out in both cases).
// Waits on a pidfd, so an exit is seen at once. Signal errors are ignored.
Wait_result waitpid_timed(pid_t pid, std::chrono::duration<double> timeout,
                          std::chrono::duration<double> grace = default_grace);

// Reads fd to its end, keeping at most cap bytes: (text, truncated). A read
// that does not fit is cut to what fits and ends the reading with truncated
// true. A read error logs "read_capped" {"event": "read_error", "detail"}
// (debug) and ends the reading.
std::pair<std::string, bool> read_capped(int fd, std::size_t cap);

// The "timeout" configuration value of the binding's implementation, in
// seconds, when it is a number.
std::optional<double> timeout_of_binding(const language::syntax::Binding& binding);

// -------------------------------------------------------------- child specs

// The names of the type declarations the binding's input and output types
// reference, closed over the program's declarations: those declarations, in
// program order.
std::vector<language::syntax::Type_decl> required_types(const language::syntax::Program& program,
                                                        const language::syntax::Binding& binding);

// The same over several bindings.
std::vector<language::syntax::Type_decl> required_types_multi(
    const language::syntax::Program& program,
    const std::vector<language::syntax::Binding>& bindings);

// The printed program of the required declarations and the binding alone.
std::string synthesize_spec(const language::syntax::Program& program,
                            const language::syntax::Binding& binding);

// The same for an agent and its tool bindings.
std::string synthesize_agent_spec(const language::syntax::Program& program,
                                  const language::syntax::Binding& agent,
                                  const std::vector<language::syntax::Binding>& tools);

// Writes text to a new file "rillkit_<random>.sluice" in the system's
// temporary directory, readable and writable by this user only, and returns
// its path; removing it is the caller's task. Throws std::system_error.
std::string write_temp_spec(std::string_view text);

// ------------------------------------------------------------- agent ports

// The two stream types (data, control) of an agent's input when it is a
// product of exactly two streams; nothing for a non-product. Throws
// Process_error (config, "config_error", "agent: product input must be a
// pair of streams, e.g. (!A, !C)") for any other product.
std::optional<std::pair<language::syntax::Type_expr_ptr, language::syntax::Type_expr_ptr>>
agent_input_decomposition(const language::validation::Type_env& env,
                          const language::syntax::Binding& binding);

// The same for the output: (data, telemetry), with "agent: product output
// must be a pair of streams, e.g. (!A, !B)".
std::optional<std::pair<language::syntax::Type_expr_ptr, language::syntax::Type_expr_ptr>>
agent_output_decomposition(const language::validation::Type_env& env,
                           const language::syntax::Binding& binding);

// The labelled port names of a structural operator spawned on channel_count
// channels, in positional order: "input", "output" for id, discard,
// format_json and parse_json; "input", "out0", "out1" for copy; "in0",
// "in1", "output" for the merges; "output" for empty; "in0" ... "in<k-2>",
// "output" for barrier.
std::vector<std::string> port_names_of_structural(language::syntax::Structural s,
                                                  std::size_t channel_count);

// The labelled port names of a binding: an agent has "input", then "ctrl_in"
// when its input decomposes, "output", then "ctrl_out" when its input
// decomposes, and "telemetry" when its output decomposes; a sluice body its
// declared ports; a choice tagger "label_in", "input", "output"; the other
// operators "input", "output". Throws Spawn_error "tool bindings cannot be
// spawned as pipeline nodes" for tools, and Process_error as the
// decompositions.
std::vector<std::string> port_names_of_binding(const language::validation::Type_env& env,
                                               const language::syntax::Binding& binding,
                                               std::size_t channel_count);

// The channels of a spawn in the order of ports. Throws Process_error
// (config, "config_error"): "spawn <p>: no arguments", "spawn <p>: cannot
// mix positional and named arguments", "spawn <p>: unknown port '<port>'",
// "spawn <p>: duplicate port '<port>'", "spawn <p>: missing required port
// '<port>'".
std::vector<std::string> resolve_channels(const language::syntax::Spawn_stmt& spawn,
                                          const std::vector<std::string>& ports);

}  // namespace spawn::spawn_lib

namespace spawn::spawn_lib {

// ------------------------------------------------------------- MCP servers

// What connect_mcp_server gives: a connection, or the message of the
// failure.
struct Mcp_server_result {
  // Set on success.
  std::shared_ptr<mcp_client::Connection> connection;
  // The failure's message when connection is not set.
  std::string error;
};

// Connects the MCP server of one "mcp" configuration entry. String keys are
// interpolated (context: the key) and must be strings ("<key> must be a
// string"); list keys ("args", "tools") keep their string elements,
// interpolated. Exactly one of "url" and "command": "mcp entry has both
// 'url' and 'command'", "mcp config requires 'url' or 'command'". "url":
// connect_http with the bearer token "token", else the value of the variable
// named by "token_env" ("env var '<name>' not set"), with "tools" as
// required tools and "prefix". "command": connect_stdio with "args", the
// string values of the object "env" (interpolated, context "env.<key>"),
// "tools" and "prefix". Never throws: every failure is the error result.
Mcp_server_result connect_mcp_server(const language::syntax::Config_pairs& entry);

}  // namespace spawn::spawn_lib
