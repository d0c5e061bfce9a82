// Client of Model Context Protocol servers: connects a server either as a
// child process spoken to over its standard input and output (one JSON-RPC
// message per line) or over streamable HTTP, performs the initialisation
// handshake, lists the server's tools under a prefix ("prefix:name") and
// calls them.
//
// A Connection may be used from several threads at once: whole tool calls
// are serialised per connection, and its tool list, prefix and pid never
// change after connecting. A stdio connection owns its child process (in a
// process group of its own) and one thread draining the child's standard
// error; an HTTP connection owns one worker thread. Both are released by
// shutdown, which the destructor also runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/language/json.h"

namespace mcp_client {

// ---------------------------------------------------------------- constants

inline constexpr std::string_view protocol_version = "2025-03-26";
inline constexpr std::string_view client_name = "sluiceway";
inline constexpr std::string_view client_version = "0.1";
inline constexpr std::string_view jsonrpc_version = "2.0";
// How long a stdio server may take to answer one request.
inline constexpr double default_timeout_s = 30.0;
// The largest message read from a server: one stdio line, an HTTP body or a
// whole event stream (10 MiB).
inline constexpr std::size_t max_message_bytes = 10485760;

// ------------------------------------------------------------------- errors

// A failure with a message that leaves the server usable: a read time-out, a
// JSON-RPC error answer, an HTTP failure, a missing required tool. Also what
// connect_stdio and connect_http throw for every failure.
class Mcp_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transport itself broke: the server's output ended, its process exited,
// a write hit a closed pipe, or it sent a line that is not JSON. A call that
// meets it marks its connection disconnected.
class Transport_error : public Mcp_error {
 public:
  using Mcp_error::Mcp_error;
};

// -------------------------------------------------------------------- types

// One tool a server offers.
struct Mcp_tool {
  // The server's own name, used when calling it.
  std::string name;
  // prefix + ":" + name, the name offered to models.
  std::string qualified_name;
  std::string description;
  // The server's "inputSchema", JSON null when it gave none.
  language::json::Value input_schema;

  friend bool operator==(const Mcp_tool& a, const Mcp_tool& b) = default;
};

// (name, value) of an environment variable added for a stdio server.
using Env_pair = std::pair<std::string, std::string>;

// How a message reaches a server and its answer comes back. Implementations
// are used by one thread at a time (the connection serialises them), except
// shutdown, which may run while another thread waits in send_request and
// makes that wait end (a stdio wait at once; an HTTP request in flight
// once it is answered or its phase times out).
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends a JSON-RPC request and returns the server's response object (the
  // message whose "id" equals the request's). Throws Mcp_error (time-out,
  // HTTP failure) or Transport_error.
  virtual language::json::Value send_request(const language::json::Value& request) = 0;

  // Sends a JSON-RPC notification; no answer is awaited. Throws as
  // send_request.
  virtual void send_notification(const language::json::Value& notification) = 0;

  // Releases everything the transport holds (child, threads, session).
  // Idempotent; never throws.
  virtual void shutdown() noexcept = 0;
};

// The answer of a tool call: the text of its text blocks, and whether it is
// an error (the tool's "isError", or a failure to call it at all, in which
// case text is a printed error record).
struct Call_result {
  std::string text;
  bool is_error = false;

  friend bool operator==(const Call_result& a, const Call_result& b) = default;
};

// What the handshake learned.
struct Handshake_result {
  std::string prefix;
  std::vector<Mcp_tool> tools;
};

// A connected server. Made by connect_stdio and connect_http; shared by the
// code that calls its tools.
class Connection {
 public:
  // Takes a transport over which the handshake succeeded, with the id
  // counter as the handshake left it. pid is the stdio child, for pid().
  Connection(std::unique_ptr<Transport> transport, Handshake_result handshake,
             std::int64_t last_request_id, std::optional<pid_t> pid);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Runs shutdown.
  ~Connection();

  // The tools offered (only the required ones when a list was required).
  const std::vector<Mcp_tool>& tools() const { return tools_; }
  // The sanitised server prefix.
  const std::string& prefix() const { return prefix_; }
  // The child's process id for a stdio server, nothing for HTTP.
  std::optional<pid_t> pid() const { return pid_; }
  // False after a transport failure of a call or after shutdown.
  bool connected() const;

  // Calls the tool tool_name (the server's own name, not the qualified one)
  // with input as its arguments. Never throws: every failure becomes an
  // error answer whose text is a printed error record of category
  // unavailable: "mcp_disconnected" ("MCP server <prefix> is disconnected"),
  // "mcp_call_error" (a JSON-RPC error, a time-out, an HTTP failure; the
  // connection stays usable) or "mcp_transport_error" (the transport broke;
  // the connection becomes disconnected). Calls to one connection never
  // overlap.
  Call_result call_tool(std::string_view tool_name, const language::json::Value& input);

  // Marks the connection disconnected and shuts its transport down (for a
  // stdio server: closes its input, then SIGTERM and SIGKILL to its process
  // group as needed, and reaps it). Idempotent; never throws.
  void shutdown() noexcept;

 private:
  // Held for the whole of one tool call.
  std::mutex call_mu_;
  // Guards connected_ and last_request_id_.
  mutable std::mutex state_mu_;
  bool connected_ = true;             // guarded by state_mu_
  std::int64_t last_request_id_ = 0;  // guarded by state_mu_
  // Set once in the constructor; shutdown is safe to run concurrently.
  std::unique_ptr<Transport> transport_;
  std::once_flag shutdown_once_;
  const std::vector<Mcp_tool> tools_;
  const std::string prefix_;
  const std::optional<pid_t> pid_;
};

// ------------------------------------------------------------- connecting

struct Stdio_options {
  std::vector<std::string> args{};
  // Added after this process's whole environment.
  std::vector<Env_pair> env{};
  // When set, only these tools are kept, and each must exist.
  std::optional<std::vector<std::string>> required_tools{};
  // The prefix to use instead of the server's name.
  std::optional<std::string> prefix{};
  // The longest wait for one answer.
  double timeout_s = default_timeout_s;
};

// Starts command (looked up in PATH when it has no "/") with options.args in
// a process group of its own, its standard input and output on pipes and
// its standard error drained into debug log lines "mcp_server_stderr", then
// performs the handshake and logs "mcp_connected" (info). Throws Mcp_error:
// "MCP server spawn failed: <command> <reason>", the handshake's failures,
// and "MCP server <prefix>: required tool '<name>' not found (available:
// <names>)". Nothing is left running when it throws.
std::shared_ptr<Connection> connect_stdio(const std::string& command,
                                          const Stdio_options& options = {});

struct Http_options {
  // Sent as "Authorization: Bearer <token>"; never logged.
  std::optional<std::string> token{};
  std::optional<std::vector<std::string>> required_tools{};
  std::optional<std::string> prefix{};
  // Not used by the HTTP transport, whose phases have the HTTP client's own
  // time-outs.
  double timeout_s = default_timeout_s;
};

// Connects a streamable-HTTP server at url (http or https) and performs the
// handshake; logs "mcp_connected" (info). Throws Mcp_error: "MCP HTTP
// transport init failed: <reason>", "MCP HTTP error: <reason>", the
// handshake's failures.
std::shared_ptr<Connection> connect_http(const std::string& url, const Http_options& options = {});

// {"name": qualified name, "description", "input_schema"}: the tool as
// offered to a model.
language::json::Value tool_schema(const Mcp_tool& tool);

// ------------------------------------------------------- lower-level parts

// Keeps ASCII letters and digits, writes each space, "-", "." and "/" as
// "_", drops every other character, then strips leading "_"; "mcp" when
// nothing is left.
std::string sanitise_prefix(std::string_view text);

// The last path component of command, without its extension.
std::string command_basename(std::string_view command);

// {"jsonrpc":"2.0","id":id,"method":method[,"params":params]}.
language::json::Value make_request(std::int64_t id, std::string_view method,
                                   const std::optional<language::json::Value>& params = {});

// {"jsonrpc":"2.0","method":method}.
language::json::Value make_notification(std::string_view method);

// The "result" of a response (JSON null when it has none). Throws Mcp_error
// "MCP server error: <message>" when its "error" is present and not null
// (the error's "message" when a string, else the error as compact JSON).
language::json::Value check_rpc_error(const language::json::Value& response);

// The tools of a "tools" array, qualified with prefix. Elements without a
// string "name" are skipped with the warning "mcp_tool_parse_error".
std::vector<Mcp_tool> parse_tools(const language::json::Value& tools, std::string_view prefix);

// initialize, notifications/initialized and tools/list over transport, with
// ids taken from last_request_id (increased before each request). The
// prefix is the sanitised given prefix, else the server's name, else
// fallback_name. Throws Mcp_error (Transport_error when the transport broke).
Handshake_result handshake(Transport& transport, std::int64_t& last_request_id,
                           const std::optional<std::string>& prefix,
                           const std::optional<std::vector<std::string>>& required_tools,
                           std::string_view fallback_name);

// The HTTP transport on its own (the handshake is not run). Throws Mcp_error
// "MCP HTTP transport init failed: <reason>".
std::unique_ptr<Transport> http_transport(const std::string& url,
                                          const std::optional<std::string>& token);

}  // namespace mcp_client
