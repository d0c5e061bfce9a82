/*
 * Answers a turn's tool calls, either locally from the pin table or by sending them to the runner
 * and collecting the replies. dispatch_tool offers each call to Pins::dispatch_local first. There,
 * "pin" and "unpin" change the table, and a call whose canonical key is pinned with content gets a
 * pointer to the pinned result instead of a new run. The remaining calls go to remote, or to
 * without_dispatch when remote is empty. Remote publishes each call as JSON on the request socket
 * and then polls the response socket, matching answers to calls by id.
 */
#include "bin/agent/dispatch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "bin/agent/telemetry.h"
#include "lib/fabric/payload.h"
#include "lib/language/json.h"
#include "lib/runtime/log.h"

namespace agent_cmd::dispatch {

namespace {

namespace json = language::json;
namespace zmq = transport::transport_zmq;
using json::Value;
using loop::Tool_call;
using loop::Tool_result;
namespace pinning = ::agent::pinning;

// How long one wait for a tool response lasts before the stop is looked at
// again.
constexpr std::chrono::milliseconds response_poll{50};

// Used for calls left unanswered because a stop came during sending or waiting.
constexpr std::string_view cancelled_message = "tool dispatch cancelled during shutdown";

// Every call gets the same error result under its own id.
std::vector<Tool_result> all_errors(const std::vector<Tool_call>& calls, std::string_view message) {
  std::vector<Tool_result> out;
  out.reserve(calls.size());
  for (const Tool_call& call : calls) {
    out.push_back(Tool_result{.id = call.id, .content = error_content(message), .is_error = true});
  }
  return out;
}

// A response {"id","content","is_error"}, or nothing when data is not one.
std::optional<Tool_result> parse_response(std::string_view data) {
  Value v;
  try {
    v = json::parse(data);
  } catch (const json::Parse_error&) {
    return std::nullopt;
  }
  // All three fields must be present with exact types; an is_error of "false" as a string rejects
  // the whole response.
  const Value* id = v.find("id");
  const Value* content = v.find("content");
  const Value* is_error = v.find("is_error");
  if (id == nullptr || !id->is_string() || content == nullptr || !content->is_string() ||
      is_error == nullptr || !is_error->is_bool()) {
    return std::nullopt;
  }
  return Tool_result{
      .id = id->as_string(), .content = content->as_string(), .is_error = is_error->as_bool()};
}

}  // namespace

// For example, the message "no response from dispatch" gives {"error":"no response from
// dispatch"}.
std::string error_content(std::string_view message) {
  std::string content = "{\"error\":";
  json::write_string(content, message);
  content.push_back('}');
  return content;
}

std::vector<Tool_result> without_dispatch(const std::vector<Tool_call>& calls) {
  std::vector<Tool_result> out;
  out.reserve(calls.size());
  for (const Tool_call& call : calls) {
    out.push_back(Tool_result{
        .id = call.id,
        .content = error_content("tool '" + call.name +
                                 "' is not available: no tool dispatch in this run"),
        .is_error = true});
  }
  return out;
}

std::optional<Tool_result> Pins::dispatch_local(const Tool_call& call) {
  // pin and unpin are handled before the cache lookup, so they are never answered from the cache.
  // A missing "arguments" is passed on as a default Value.
  if (call.name == "pin" || call.name == "unpin") {
    const Value* tool = call.input.find("tool");
    if (tool == nullptr || !tool->is_string()) {
      return Tool_result{.id = call.id,
                         .content = error_content(call.name + ": \"tool\" must be a string"),
                         .is_error = true};
    }
    const Value* arguments = call.input.find("arguments");
    const Value args = arguments != nullptr ? *arguments : Value();
    return call.name == "pin" ? pin(call, tool->as_string(), args)
                              : unpin(call, tool->as_string(), args);
  }
  const pinning::Pin_key key = pinning::canonical_key(call.name, call.input);
  auto found = table_.find(key);
  // An entry pinned with empty content, meaning pin found no result in the history, does not
  // short-circuit, so the call still goes to remote.
  if (found == table_.end() || found->second.content.empty()) {
    return std::nullopt;
  }
  runtime::log::info("pin_cache_hit", {{.key = "tool", .value = Value::string(call.name)}});
  std::string note =
      "{\"pinned\":true,\"note\":\"This tool result is already pinned in your context. Look for "
      "<pinned key=\\\"";
  // The key is escaped so that it can sit inside the quoted key attribute within the note's JSON
  // string.
  note.append(pinning::escape_key(pinning::to_string(key)));
  note.append("\\\"> in the pinned-documents block at the top of your conversation.\"}");
  return Tool_result{.id = call.id, .content = std::move(note), .is_error = false};
}

Tool_result Pins::pin(const Tool_call& call, const std::string& tool, const Value& arguments) {
  pinning::Pin_key key = pinning::canonical_key(tool, arguments);
  // Pinning again keeps the old content and sequence but still emits telemetry.
  if (table_.contains(key)) {
    emit_pin_telemetry("pin");
    return Tool_result{
        .id = call.id, .content = R"({"ok":true,"already_pinned":true})", .is_error = false};
  }
  // The oldest pin is the one with the smallest sequence: with a full table holding sequences 1, 2
  // and 3, entry 1 goes and the new pin gets 4.
  if (table_.size() >= pinning::max_pins) {
    auto oldest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
      return a.second.sequence < b.second.sequence;
    });
    table_.erase(oldest);
  }
  // The result is looked up in the history as it stands now; if none is found, content is empty
  // and the pin never serves cache hits.
  std::string content = pinning::find_tool_result(history_, tool, arguments).value_or("");
  ++sequence_;
  table_.emplace(std::move(key), pinning::Pin_entry{.tool = tool,
                                                    .arguments = arguments,
                                                    .content = std::move(content),
                                                    .sequence = sequence_});
  emit_pin_telemetry("pin");
  return Tool_result{.id = call.id,
                     .content = R"({"ok":true,"pin_count":)" + std::to_string(table_.size()) + "}",
                     .is_error = false};
}

Tool_result Pins::unpin(const Tool_call& call, const std::string& tool, const Value& arguments) {
  // Erasing a key that is not pinned does nothing, but the reply and telemetry are the same either
  // way.
  table_.erase(pinning::canonical_key(tool, arguments));
  emit_pin_telemetry("unpin");
  return Tool_result{.id = call.id,
                     .content = R"({"ok":true,"pin_count":)" + std::to_string(table_.size()) + "}",
                     .is_error = false};
}

void Pins::emit_pin_telemetry(std::string_view action) const {
  if (telemetry_) {
    telemetry_(json::to_string(telemetry::pin_state_event(action, table_)));
  }
}

std::vector<Tool_result> dispatch_tool(Pins& pins, const loop::Tool_dispatcher& remote,
                                       const std::vector<Tool_call>& calls) {
  std::vector<Tool_result> results;
  std::vector<Tool_call> remote_calls;
  // Local answers are collected first, and only the unanswered calls are kept, in order, for
  // remote.
  for (const Tool_call& call : calls) {
    if (std::optional<Tool_result> local = pins.dispatch_local(call)) {
      results.push_back(std::move(*local));
    } else {
      remote_calls.push_back(call);
    }
  }
  if (remote_calls.empty()) {
    return results;
  }
  std::vector<Tool_result> answered =
      remote ? remote(remote_calls) : without_dispatch(remote_calls);
  for (Tool_result& r : answered) {
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<Tool_result> Remote::operator()(const std::vector<Tool_call>& calls) {
  bool broken = false;
  std::string request;
  for (const Tool_call& call : calls) {
    // The stop is checked before each send, so after a cancel the remaining calls are not sent.
    if (broken || stop_requested_()) {
      break;
    }
    request.clear();
    json::write(request, Value::object({{.key = "id", .value = Value::string(call.id)},
                                        {.key = "name", .value = Value::string(call.name)},
                                        {.key = "input", .value = call.input}}));
    try {
      // A send cancelled by stop_ marks the batch broken; any other transport error propagates out
      // of dispatch_tool.
      zmq::send(requests_, topic_, request, stop_);
    } catch (const zmq::Transport_error& e) {
      if (e.kind() != zmq::Transport_error::Kind::cancelled) {
        throw;
      }
      broken = true;
    }
  }
  // Once the sending was cut short, nothing is awaited, and even calls already sent get the
  // cancelled error.
  if (broken || stop_requested_()) {
    return all_errors(calls, cancelled_message);
  }

  // Answers by id, the latest one kept; ids not asked for count too.
  std::vector<Tool_result> answers;
  zmq::Frame frame;
  std::array<zmq::Poll_item, 1> waiting{zmq::Poll_item{.socket = &responses_, .want_read = true}};
  // With calls a and b, answers for a and for an unknown x end the wait, so b gets "no response
  // from dispatch".
  while (answers.size() < calls.size() && !stop_requested_()) {
    try {
      // This receive does not block; when nothing is waiting, a poll of at most 50 ms precedes the
      // next check of the stop.
      if (!zmq::try_recv_frame(responses_, frame)) {
        // Short waits, so that a stop is seen soon.
        zmq::poll_items(waiting, response_poll);
        continue;
      }
    } catch (const zmq::Transport_error& e) {
      // A cancel ends the wait and a framing error is logged and skipped; every other transport
      // error is rethrown.
      if (e.kind() == zmq::Transport_error::Kind::cancelled) {
        break;
      }
      if (e.kind() == zmq::Transport_error::Kind::framing) {
        runtime::log::warn("tool_response_malformed",
                           {{.key = "detail", .value = Value::string(e.what())}});
        continue;
      }
      throw;
    }
    std::string_view payload = frame.payload();
    // When the response stream ends, the wait ends too, and every unanswered call gets an error.
    if (fabric::payload::is_eof(payload)) {
      runtime::log::warn("tool_response_ended", {});
      break;
    }
    if (fabric::payload::is_drain_marker(payload)) {
      continue;
    }
    std::optional<Tool_result> answer = parse_response(fabric::payload::data_of(payload));
    if (!answer) {
      runtime::log::warn(
          "tool_response_malformed",
          {{.key = "payload",
            .value = Value::string(std::string(fabric::payload::data_of(payload)))}});
      continue;
    }
    // A later answer with the same id replaces the earlier one, so the last answer received wins.
    bool replaced = false;
    for (Tool_result& a : answers) {
      if (a.id == answer->id) {
        a = std::move(*answer);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      answers.push_back(std::move(*answer));
    }
  }

  // The stop is read once, so every missing answer in this batch gets the same error text.
  const bool stopped = stop_requested_();
  std::vector<Tool_result> results;
  results.reserve(calls.size());
  // Results follow call order; two calls sharing an id would both receive the same answer.
  for (const Tool_call& call : calls) {
    const Tool_result* found = nullptr;
    for (const Tool_result& a : answers) {
      if (a.id == call.id) {
        found = &a;
        break;
      }
    }
    if (found != nullptr) {
      results.push_back(*found);
    } else {
      results.push_back(Tool_result{
          .id = call.id,
          .content = error_content(stopped ? cancelled_message : "no response from dispatch"),
          .is_error = true});
    }
  }
  return results;
}

}  // namespace agent_cmd::dispatch
