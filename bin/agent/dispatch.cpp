#include "bin/agent/dispatch.h"

#include <utility>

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

constexpr std::string_view cancelled_message = "tool dispatch cancelled during shutdown";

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
    out.push_back(
        Tool_result{.id = call.id,
                    .content = error_content("tool '" + call.name +
                                             "' is not available: no tool dispatch in this run"),
                    .is_error = true});
  }
  return out;
}

std::vector<Tool_result> Remote::operator()(const std::vector<Tool_call>& calls) {
  bool broken = false;
  std::string request;
  for (const Tool_call& call : calls) {
    if (broken || stop_requested_()) {
      break;
    }
    request.clear();
    json::write(request, Value::object({{.key = "id", .value = Value::string(call.id)},
                                        {.key = "name", .value = Value::string(call.name)},
                                        {.key = "input", .value = call.input}}));
    try {
      zmq::send(requests_, topic_, request, stop_);
    } catch (const zmq::Transport_error& e) {
      if (e.kind() != zmq::Transport_error::Kind::cancelled) {
        throw;
      }
      broken = true;
    }
  }
  if (broken || stop_requested_()) {
    return all_errors(calls, cancelled_message);
  }

  // Answers by id, the latest one kept; ids not asked for count too.
  std::vector<Tool_result> answers;
  zmq::Frame frame;
  while (answers.size() < calls.size() && !stop_requested_()) {
    try {
      zmq::recv_frame(responses_, frame, stop_);
    } catch (const zmq::Transport_error& e) {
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

  const bool stopped = stop_requested_();
  std::vector<Tool_result> results;
  results.reserve(calls.size());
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
