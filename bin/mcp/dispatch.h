// Dispatch: the JSON-RPC methods of sluice-mcp (initialize, tools/list,
// tools/call) and its two tools, `check` (load and validate a program given as
// source text) and `call` (run a program on one input and return its last
// output value). Keeps no state between requests: every check loads from
// scratch and every call starts and shuts down its own run.
//
// Thread-safe: any number of threads may dispatch at once over one Context;
// each call owns its run, and a stop request cancels only the calls it was
// handed to.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/language/json.h"

namespace mcp_cmd::dispatch {

// The protocol version answered to initialize.
inline constexpr std::string_view protocol_version = "2025-03-26";
// The server name answered to initialize.
inline constexpr std::string_view server_name = "sluice-mcp";
// The display names of loaded sources in messages.
inline constexpr std::string_view check_source_name = "<mcp:check>";
inline constexpr std::string_view call_source_name = "<mcp:call>";

// JSON-RPC error codes.
inline constexpr int parse_error_code = -32700;
inline constexpr int method_not_found_code = -32601;
inline constexpr int invalid_params_code = -32602;

// What every request is served with. Read-only once built.
struct Context {
  // Library directories for `use` (the standard library search path).
  std::vector<std::string> search_path{};
  // The document root handed to every run (its tools and relative paths);
  // absent: the working directory.
  std::optional<std::string> docroot{};
  // Where relative `use` paths of a source are resolved: the document root,
  // else the working directory at start-up.
  std::string base_dir{};
  // How long a call waits for its pipeline's output to end before it
  // cancels the run.
  std::chrono::milliseconds call_timeout{std::chrono::minutes(10)};
};

// The context of the server: the standard library search path, the document
// root (absent when docroot is) and as base directory the document root or
// else the current working directory.
Context make_context(std::optional<std::string> docroot);

// {"jsonrpc":"2.0","id":id,"result":result}.
language::json::Value result_message(const language::json::Value& id, language::json::Value result);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}.
language::json::Value error_message(const language::json::Value& id, int code,
                                    std::string_view message);

// The answer to a line or body that is not JSON: error_message with id null,
// -32700 and "parse error".
language::json::Value parse_error_message();

// The result of initialize: protocol version, capabilities and server info
// with the build's version.
language::json::Value server_information();

// The result of tools/list: the `check` and `call` tools with their
// descriptions and input schemas.
language::json::Value tool_list();

// {"content":[{"type":"text","text":text}]}, with "isError":true appended
// when is_error.
language::json::Value tool_result(std::string text, bool is_error);

// The text of a failed tool result for the exception being handled: a load
// error, a parse error (with line and column), a Process_error's own record,
// or {"error":"internal","detail":...} for anything else. Call only inside a
// catch block.
std::string current_failure_text() noexcept;

// The text of a failed call whose pipeline ran: {"error":"pipeline_failed",
// "detail":detail,"exit_code":code} with "stderr":message appended when the
// run reported a message.
std::string pipeline_failed_text(std::string_view detail, int code,
                                 const std::optional<std::string>& message);

// The tool result of `check` on source text: {"ok":true} when it loads and
// validates, else the failure text.
language::json::Value check(const Context& context, std::string_view source);

// The tool result of `call`: runs source's main on input (one line of compact
// JSON, then end of input) and answers with the last output value when the
// run ends with code 0. Every approval its agents ask for is refused. A stop
// request, or the context's call timeout, cancels the run; the result is then
// a pipeline_failed text ("pipeline cancelled", "pipeline did not finish
// within %d s"). The run is always shut down before this returns.
language::json::Value call(const Context& context, std::string_view source,
                           const language::json::Value& input, const std::stop_token& stop = {});

// The response to one request that has an id: the result or error message of
// method with params (nullptr when the request had none), or nothing for
// methods that are not answered (notifications/initialized). tools/call with
// a tool name or a source that is missing or not a string is answered with
// -32602 "invalid params: ...". stop cancels a call in progress.
std::optional<language::json::Value> dispatch(const Context& context, std::string_view method,
                                              const language::json::Value& id,
                                              const language::json::Value* params,
                                              const std::stop_token& stop = {});

// What a transport does with one parsed JSON-RPC message: nothing for a
// notification (a message whose "id" is missing or null), else dispatch with
// its "method" (a string; any other value counts as "") and "params".
std::optional<language::json::Value> handle_message(const Context& context,
                                                    const language::json::Value& message,
                                                    const std::stop_token& stop = {});

// handle_message of one line or body of text: the parse error message when
// it is not JSON.
std::optional<language::json::Value> handle_text(const Context& context, std::string_view text,
                                                 const std::stop_token& stop = {});

}  // namespace mcp_cmd::dispatch
