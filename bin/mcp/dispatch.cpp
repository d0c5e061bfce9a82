/*
 * Serves the sluice-mcp JSON-RPC surface. handle_text parses one message, handle_message drops
 * notifications, and dispatch routes by method either to fixed answers or to the check and call
 * tools. Answers are built as json::Value from the str and object helpers, so member order in the
 * output follows the order written here. check loads and validates a source. call also starts a
 * run, feeds it one input, keeps the last output and shuts the run down. Exceptions from either
 * tool become tool results with isError set, built by current_failure_text, rather than JSON-RPC
 * errors.
 */
#include "bin/mcp/dispatch.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "lib/language/loader.h"
#include "lib/language/parser.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/error.h"
#include "lib/runtime/spec.h"
#include "lib/sluice/run.h"
#include "lib/sluice/stdlib_path.h"
#include "lib/sluice/tool_dispatch.h"

namespace mcp_cmd::dispatch {

namespace {

namespace json = language::json;
using runtime::error::Process_error;
using sluice::run::Collect_end;

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

json::Value object(std::vector<json::Member> members) {
  return json::Value::object(std::move(members));
}

// Shared by both tools' input schemas, so the source property reads the same in each.
json::Value source_schema() {
  return object({{"type", str("string")}, {"description", str("Sluiceway program source text")}});
}

json::Value tool_entry(std::string_view name, std::string_view description,
                       json::Value input_schema) {
  return object({{"name", str(name)},
                 {"description", str(description)},
                 {"inputSchema", std::move(input_schema)}});
}

// A string member of an object, or nothing when the value is not an object
// or the member is missing or not a string.
const std::string* string_member(const json::Value* v, std::string_view key) {
  // Accepting null lets callers pass the result of find directly; dispatch relies on this when a
  // request has no params or no arguments.
  if (v == nullptr) {
    return nullptr;
  }
  const json::Value* member = v->find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// Every approval the pipeline's agents ask for is refused: sluice-mcp has
// nobody to ask, and a question nobody answers would hold the call forever.
sluice::tool_dispatch::Approval_decision refuse(const sluice::tool_dispatch::Approval_request&,
                                                const std::stop_token&) {
  return sluice::tool_dispatch::Approval_decision{.approved = false, .remember = std::nullopt};
}

}  // namespace

// base is computed before docroot is moved into the Context, so base_dir equals the document root
// when one is given. Otherwise the working directory is read once, here, when the context is
// built.
Context make_context(std::optional<std::string> docroot) {
  std::string base = docroot ? *docroot : std::filesystem::current_path().string();
  return Context{.search_path = sluice::stdlib_path::search_path(),
                 .docroot = std::move(docroot),
                 .base_dir = std::move(base)};
}

// The id is copied as received, so a string id such as "a-1" comes back as a string.
json::Value result_message(const json::Value& id, json::Value result) {
  return object({{"jsonrpc", str("2.0")}, {"id", id}, {"result", std::move(result)}});
}

json::Value error_message(const json::Value& id, int code, std::string_view message) {
  return object(
      {{"jsonrpc", str("2.0")},
       {"id", id},
       {"error", object({{"code", json::Value::integer(code)}, {"message", str(message)}})}});
}

// A message that fails to parse has no readable id, so the JSON-RPC null id is used.
json::Value parse_error_message() {
  return error_message(json::Value::null(), parse_error_code, "parse error");
}

json::Value server_information() {
  return object({{"protocolVersion", str(protocol_version)},
                 {"capabilities", object({{"tools", object({})}})},
                 {"serverInfo", object({{"name", str(server_name)},
                                        {"version", str(runtime::entry::version())}})}});
}

// call's schema gives input no type, so any JSON value fits. Both tools require source, and call
// also lists input as required, although dispatch treats a missing input as null.
json::Value tool_list() {
  json::Value check_entry = tool_entry(
      "check",
      "Type-check a sluiceway program. Returns ok or a list of errors. No execution, no cost.",
      object({{"type", str("object")},
              {"properties", object({{"source", source_schema()}})},
              {"required", json::Value::array({str("source")})}}));
  json::Value call_entry = tool_entry(
      "call",
      "Execute a sluiceway pipeline. Feeds input to the main binding and returns the output. "
      "One-shot: the pipeline is torn down after all output is collected.",
      object({{"type", str("object")},
              {"properties",
               object({{"source", source_schema()},
                       {"input",
                        object({{"description", str("JSON value to feed as pipeline input")}})}})},
              {"required", json::Value::array({str("source"), str("input")})}}));
  return object({{"tools", json::Value::array({std::move(check_entry), std::move(call_entry)})}});
}

// isError is appended only on failure and is never written as false, so a success has content as
// its only member.
json::Value tool_result(std::string text, bool is_error) {
  std::vector<json::Member> members = {
      {"content", json::Value::array({object(
                      {{"type", str("text")}, {"text", json::Value::string(std::move(text))}})})}};
  if (is_error) {
    members.push_back({"isError", json::Value::boolean(true)});
  }
  return object(std::move(members));
}

// The outer try guards the formatting itself. If building any of the texts below throws, the fixed
// text at the end is returned instead, which keeps the noexcept promise.
std::string current_failure_text() noexcept {
  try {
    try {
      // Rethrowing the exception in flight lets the catch clauses below sort it by type. With no
      // exception in flight this would terminate the program.
      throw;
    } catch (const language::loader::Load_error& e) {
      return runtime::error::to_string(
          runtime::error::make(runtime::error::Category::config, "load_error", e.what()));
    } catch (const language::parser::Parse_error& e) {
      return runtime::error::to_string(
          runtime::error::make(runtime::error::Category::invalid, "parse_error", e.message(),
                               {{"line", json::Value::integer(e.line())},
                                {"column", json::Value::integer(e.column())}}));
    } catch (const Process_error& e) {
      return runtime::error::to_string(e.record());
    } catch (...) {
      return json::to_string(object(
          {{"error", str("internal")}, {"detail", str(runtime::error::current_exception_text())}}));
    }
  } catch (...) {
    // Building the text itself failed (out of memory): a fixed text still
    // tells the client.
    return R"({"error":"internal","detail":"unknown exception"})";
  }
}

// Members appear in the order error, detail, exit_code, then stderr, and clients and tests compare
// them byte for byte.
std::string pipeline_failed_text(std::string_view detail, int code,
                                 const std::optional<std::string>& message) {
  std::vector<json::Member> members = {{"error", str("pipeline_failed")},
                                       {"detail", str(detail)},
                                       {"exit_code", json::Value::integer(code)}};
  if (message) {
    members.push_back({"stderr", str(*message)});
  }
  return json::to_string(object(std::move(members)));
}

// load_string resolves `use` against base_dir and the search path, and names the source
// check_source_name in messages. validate_program then applies the program checks; a program
// without main still passes.
json::Value check(const Context& context, std::string_view source) {
  try {
    language::syntax::Program program = language::loader::load_string(
        source, context.search_path, context.base_dir, check_source_name);
    runtime::spec::validate_program(program);
    return tool_result(R"({"ok":true})", false);
  } catch (...) {
    // Load and validation failures both end here. The catch-all is required because
    // current_failure_text rethrows the exception in flight.
    return tool_result(current_failure_text(), true);
  }
}

// When the source does not load or has no main, load_main_from_string throws before any run
// starts, so those failures need no cancel or shutdown.
json::Value call(const Context& context, std::string_view source, const json::Value& input,
                 const std::stop_token& stop) {
  try {
    runtime::spec::Loaded loaded = runtime::spec::load_main_from_string(
        call_source_name, source, context.search_path, context.base_dir);
    std::unique_ptr<sluice::run::Run> run =
        sluice::run::start(sluice::run::Options{.search_path = context.search_path,
                                                .docroot = context.docroot,
                                                .spec_path = std::string(call_source_name),
                                                .approval = refuse},
                           loaded.program, loaded.main);
    std::optional<std::string> last;
    Collect_end end = Collect_end::stopped;
    // If sending or collecting throws, the run is cancelled and shut down before the exception
    // propagates, so no pipeline outlives the call.
    try {
      // One line of compact JSON, then end of input, lets the pipeline see exactly one value and
      // finish on its own.
      run->send(json::to_string(input));
      run->send_eof();
      // The run's approvals go to refuse, through its approval handler.
      end = sluice::run::collect_last_output(*run, last, stop, context.call_timeout,
                                             /*refuse_tools=*/false);
    } catch (...) {
      run->cancel();
      run->shutdown();
      throw;
    }
    if (end != Collect_end::output_ended) {
      // Children are ended and operators stopped; shutdown still collects
      // the result.
      run->cancel();
    }
    // shutdown is reached on every path that does not throw, including after cancel, so its exit
    // code and message can go into the failure text.
    const sluice::run::Run_result result = run->shutdown();
    switch (end) {
      case Collect_end::stopped:
        return tool_result(pipeline_failed_text("pipeline cancelled", result.code, result.message),
                           true);
      case Collect_end::timed_out:
        // The timeout is truncated to whole seconds: 1500 ms reads "within 1 s", and anything
        // under a second reads "within 0 s".
        return tool_result(pipeline_failed_text(
                               "pipeline did not finish within " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                      context.call_timeout)
                                                      .count()) +
                                   " s",
                               result.code, result.message),
                           true);
      case Collect_end::output_ended:
        break;
    }
    // Success needs both an output value and exit code 0; a value produced before a failing exit
    // is still reported as a failure.
    if (last && result.code == 0) {
      return tool_result(std::move(*last), false);
    }
    // The run's message comes first. Without one, a nonzero code such as 3 gives "pipeline exited
    // with code 3", and code 0 without output gives "pipeline produced no output".
    std::string detail = result.message ? *result.message
                         : result.code != 0
                             ? "pipeline exited with code " + std::to_string(result.code)
                             : "pipeline produced no output";
    return tool_result(pipeline_failed_text(detail, result.code, result.message), true);
  } catch (...) {
    return tool_result(current_failure_text(), true);
  }
}

// Methods are tested in order: the two answered protocol methods, the one unanswered notification,
// then anything other than tools/call is method not found. Within tools/call, a missing name is a
// protocol error, an unknown name a failed tool result, and a missing source a protocol error
// again.
std::optional<json::Value> dispatch(const Context& context, std::string_view method,
                                    const json::Value& id, const json::Value* params,
                                    const std::stop_token& stop) {
  if (method == "initialize") {
    return result_message(id, server_information());
  }
  if (method == "tools/list") {
    return result_message(id, tool_list());
  }
  if (method == "notifications/initialized") {
    return std::nullopt;
  }
  if (method != "tools/call") {
    return error_message(id, method_not_found_code, "method not found: " + std::string(method));
  }
  // params may be null here; string_member then reports it the same way as a missing name.
  const std::string* name = string_member(params, "name");
  if (name == nullptr) {
    return error_message(id, invalid_params_code, "invalid params: name must be a string");
  }
  // An unknown tool gets a failed tool result rather than a JSON-RPC error, and its arguments are
  // never examined.
  if (*name != "check" && *name != "call") {
    return result_message(id, tool_result("unknown tool: " + *name, true));
  }
  // params is known non-null here because a name was found in it. arguments may still be null,
  // which string_member handles.
  const json::Value* arguments = params->find("arguments");
  const std::string* source = string_member(arguments, "source");
  if (source == nullptr) {
    return error_message(id, invalid_params_code,
                         "invalid params: arguments.source must be a string");
  }
  if (*name == "check") {
    return result_message(id, check(context, *source));
  }
  // arguments is non-null because source was found in it. A missing input is passed on as JSON
  // null.
  const json::Value* input = arguments->find("input");
  return result_message(
      id, call(context, *source, input != nullptr ? *input : json::Value::null(), stop));
}

std::optional<json::Value> handle_message(const Context& context, const json::Value& message,
                                          const std::stop_token& stop) {
  // A message that is not an object, such as [1,2], yields no id and is dropped like a
  // notification.
  const json::Value* id = message.find("id");
  // A missing or null id marks a notification, which gets no response even when its method, such
  // as initialize, would otherwise be answered.
  if (id == nullptr || id->is_null()) {
    return std::nullopt;
  }
  const json::Value* method = message.find("method");
  // A method that is not a string becomes the empty name, which dispatch answers as method not
  // found.
  const std::string_view name =
      method != nullptr && method->is_string() ? std::string_view(method->as_string()) : "";
  return dispatch(context, name, *id, message.find("params"), stop);
}

std::optional<json::Value> handle_text(const Context& context, std::string_view text,
                                       const std::stop_token& stop) {
  json::Value message;
  // Only json::Parse_error is caught here; other exceptions from handling are not caught at this
  // level.
  try {
    message = json::parse(text);
  } catch (const json::Parse_error&) {
    return parse_error_message();
  }
  return handle_message(context, message, stop);
}

}  // namespace mcp_cmd::dispatch
