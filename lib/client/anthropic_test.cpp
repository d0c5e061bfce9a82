#include "lib/client/anthropic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/client/provider.h"
#include "lib/client/provider_error.h"
#include "lib/client/provider_retry.h"
#include "lib/language/json.h"
#include "lib/runtime/error.h"
#include "sluice_test_paths.h"

namespace client::anthropic {
namespace {

namespace json = language::json;
using runtime::error::Process_error;
using testing::Log_capture;
using testing::Scoped_env;
using testing::Test_server;

constexpr const char* api_key = "sk-ant-test-key-7d1f";

std::string fixture(std::string_view name) {
  std::ifstream in(std::string(SLUICE_SOURCE_DIR) + "/lib/client/testdata/" + std::string(name),
                   std::ios::binary);
  if (!in) {
    throw std::runtime_error("missing fixture " + std::string(name));
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class F>
runtime::error::Error error_of(F f) {
  try {
    f();
  } catch (const Process_error& e) {
    return e.record();
  }
  ADD_FAILURE() << "no Process_error";
  return {};
}

// Runs parse_sse_stream over the lines of text and builds the response.
types::Chat_response parse_text(std::string_view text) {
  std::istringstream in{std::string(text)};
  Accumulator acc = new_accumulator();
  parse_sse_stream(acc, [&in]() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(in, line)) {
      return std::nullopt;
    }
    return line;
  });
  return build_response(acc);
}

std::string content_json(const types::Chat_response& r) {
  return json::to_string(json::Value::array(r.content));
}

std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.members()) {
    out.push_back(m.key);
  }
  return out;
}

types::Chat_request hello_request() {
  return types::Chat_request{.model = "m-1",
                             .system = {},
                             .messages = {types::message("user", json::Value::string("Hi"))},
                             .max_tokens = 1024,
                             .thinking_budget = std::nullopt,
                             .temperature = std::nullopt,
                             .tools = std::nullopt};
}

// Serves body as an event stream, in small pieces so that lines arrive split.
void serve_stream(httplib::Response& res, std::string body) {
  auto text = std::make_shared<std::string>(std::move(body));
  res.set_chunked_content_provider(
      "text/event-stream", [text](size_t offset, httplib::DataSink& sink) {
        std::size_t n = std::min<std::size_t>(37, text->size() - offset);
        sink.write(text->data() + offset, n);
        if (offset + n == text->size()) {
          sink.done();
        }
        return true;
      });
}

// A server answering "/v1/messages" with each of answers in turn (the last
// one again after that).
struct Replay {
  struct Answer {
    int status = 200;
    httplib::Headers headers;
    std::string body;
  };
  std::vector<Answer> answers;
  std::mutex mu;
  std::size_t next = 0;  // guarded by mu

  void install(httplib::Server& s) {
    s.Post("/v1/messages", [this](const httplib::Request&, httplib::Response& res) {
      Answer a;
      {
        std::scoped_lock lock(mu);
        a = answers[std::min(next, answers.size() - 1)];
        ++next;
      }
      res.status = a.status;
      for (const auto& [name, value] : a.headers) {
        res.set_header(name, value);
      }
      if (a.status == 200) {
        serve_stream(res, a.body);
      } else {
        res.set_content(a.body, "application/json");
      }
    });
  }
};

std::unique_ptr<Test_server> replay_server(Replay& replay) {
  return std::make_unique<Test_server>(
      [&replay](httplib::Server& s, Test_server&) { replay.install(s); });
}

// ---- Request shape -------------------------------------------------------

TEST(Anthropic, SystemToJson) {
  EXPECT_EQ(json::to_string(system_to_json({})), "[]");
  EXPECT_EQ(json::to_string(
                system_to_json({{.text = "a", .cache = false}, {.text = "b", .cache = true}})),
            R"([{"type":"text","text":"a"},)"
            R"({"type":"text","text":"b","cache_control":{"type":"ephemeral"}}])");
}

TEST(Anthropic, RequestBodyMembersAndPresenceRules) {
  types::Chat_request r = hello_request();
  std::vector<json::Value> messages = {json::parse(R"({"content":"Hi","role":"user","extra":1})")};
  json::Value plain = request_body(r, messages, std::nullopt);
  EXPECT_EQ(json::to_string(plain), R"({"model":"m-1","max_tokens":1024,"stream":true,"system":[],)"
                                    R"("messages":[{"role":"user","content":"Hi"}]})");

  r.temperature = 0.5;
  EXPECT_EQ(keys(request_body(r, messages, std::vector<json::Value>{})),
            (std::vector<std::string>{"model", "max_tokens", "stream", "system", "messages",
                                      "temperature"}));
  r.thinking_budget = 2048;
  json::Value both =
      request_body(r, messages, std::vector<json::Value>{json::parse(R"({"name":"t"})")});
  EXPECT_EQ(keys(both), (std::vector<std::string>{"model", "max_tokens", "stream", "system",
                                                  "messages", "thinking", "temperature", "tools"}));
  EXPECT_EQ(json::to_string(*both.find("thinking")), R"({"type":"enabled","budget_tokens":2048})");
  EXPECT_EQ(*both.find("temperature"), json::Value::floating(0.5));
  r.temperature = std::nullopt;
  EXPECT_EQ(keys(request_body(r, messages, std::nullopt)),
            (std::vector<std::string>{"model", "max_tokens", "stream", "system", "messages",
                                      "thinking"}));
}

TEST(Anthropic, ParseStopReason) {
  EXPECT_EQ(parse_stop_reason("end_turn"), types::Stop_reason::end_turn);
  EXPECT_EQ(parse_stop_reason("tool_use"), types::Stop_reason::tool_use);
  EXPECT_EQ(parse_stop_reason("max_tokens"), types::Stop_reason::max_tokens);
  runtime::error::Error e = error_of([] { parse_stop_reason("stop_sequence"); });
  EXPECT_EQ(e.category, runtime::error::Category::unavailable);
  EXPECT_EQ(e.error, "api_error");
  EXPECT_EQ(e.detail, "unknown stop_reason: stop_sequence");
}

// ---- Event stream --------------------------------------------------------

TEST(AnthropicSse, RecordedStreams) {
  types::Chat_response text = parse_text(fixture("anthropic_text.sse"));
  EXPECT_EQ(content_json(text), R"([{"type":"text","text":"Hello, world"}])");
  EXPECT_EQ(text.stop_reason, types::Stop_reason::end_turn);
  EXPECT_EQ(text.usage, (types::Usage{.input_tokens = 25,
                                      .output_tokens = 15,
                                      .cache_creation_input_tokens = std::nullopt,
                                      .cache_read_input_tokens = std::nullopt}));

  types::Chat_response thinking = parse_text(fixture("anthropic_thinking.sse"));
  EXPECT_EQ(content_json(thinking),
            R"([{"type":"thinking","thinking":"Two plus two is four.",)"
            R"("signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3h"},{"type":"text","text":"4"}])");
  // The last event has no blank line after it and still counts.
  EXPECT_EQ(thinking.stop_reason, types::Stop_reason::max_tokens);
  EXPECT_EQ(thinking.usage.output_tokens, 40);
}

TEST(AnthropicSse, DataLinesAreJoinedAndOtherLinesIgnored) {
  types::Chat_response r = parse_text(
      ": a comment\n"
      "id: 7\n"
      "event: content_block_start\n"
      "data: {\"type\":\"content_block_start\",\n"
      "data:   \"index\":0,\"content_block\":{\"type\":\"text\"}}\n"
      "\n"
      "\n"
      "event:content_block_delta\n"
      "data:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"x\"}}\n"
      "retry: 10\n"
      "\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n");
  EXPECT_EQ(content_json(r), R"([{"type":"text","text":"x"}])");
  EXPECT_EQ(r.stop_reason, types::Stop_reason::end_turn);
}

TEST(AnthropicSse, BlocksComeOutInIndexOrder) {
  types::Chat_response r = parse_text(
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"second\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"first\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n");
  EXPECT_EQ(content_json(r), R"([{"type":"text","text":"first"},{"type":"text","text":"second"}])");
}

TEST(AnthropicSse, StopReasonWithoutMessageDelta) {
  Log_capture log;
  types::Chat_response tool = parse_text(
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"t\",\"name\":\"n\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n");
  EXPECT_EQ(tool.stop_reason, types::Stop_reason::tool_use);
  // A tool use without input deltas keeps the empty text as a JSON string.
  EXPECT_EQ(content_json(tool),
            R"([{"type":"text","text":""},{"type":"tool_use","id":"t","name":"n","input":""}])");
  std::vector<json::Value> warnings = log.events("tool_input_parse_error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].find("raw"), json::Value::string(""));

  types::Chat_response text = parse_text(
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
  EXPECT_EQ(text.stop_reason, types::Stop_reason::end_turn);

  runtime::error::Error e = error_of([] {
    parse_text(
        "data: "
        "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1,\"output_tokens\":"
        "1}}}\n\n"
        "data: "
        "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n");
  });
  EXPECT_EQ(
      runtime::error::to_string(e),
      R"({"error":"api_error","category":"unavailable","detail":"no stop_reason in SSE stream"})");
}

TEST(AnthropicSse, WarningsDoNotStopTheCall) {
  Log_capture log;
  types::Chat_response r = parse_text(
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"output_tokens\":\"3\"}}}\n\n"
      "event: content_block_start\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"redacted_"
      "thinking\",\"data\":\"x\"}}\n\n"
      "event: content_block_delta\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"citations_delta\"}}\n\n"
      "event: content_block_delta\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"{}\"}}\n\n"
      "event: content_block_delta\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":5,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"lost\"}}\n\n"
      "event: content_block_delta\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"kept\"}}\n\n"
      "event: content_block_stop\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: content_block_stop\n"
      "data: {\"type\":\"content_block_stop\",\"index\":9}\n\n"
      "event: surprise\n"
      "data: {\"type\":\"brand_new\"}\n\n"
      "event: message_delta\n"
      "data: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_"
      "tokens\":4}}\n\n");
  EXPECT_EQ(content_json(r), R"([{"type":"text","text":"kept"}])");
  EXPECT_EQ(r.usage.input_tokens, 0);
  EXPECT_EQ(r.usage.output_tokens, 4);
  EXPECT_EQ(r.usage.cache_creation_input_tokens, std::nullopt);
  EXPECT_EQ(r.usage.cache_read_input_tokens, std::nullopt);

  auto only = [&log](std::string_view event) {
    std::vector<json::Value> lines = log.events(event);
    EXPECT_EQ(lines.size(), event == "usage_field_missing" ? 2u : 1u) << event;
    return lines;
  };
  std::vector<json::Value> usage = only("usage_field_missing");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(*usage[0].find("field"), json::Value::string("input_tokens"));
  EXPECT_EQ(*usage[1].find("field"), json::Value::string("output_tokens"));
  EXPECT_TRUE(usage[1].find("error")->is_string());
  std::vector<json::Value> delta = only("sse_unknown_delta");
  ASSERT_FALSE(delta.empty());
  EXPECT_EQ(json::to_string(delta[0]),
            R"({"log":"warn","event":"sse_unknown_delta","index":0,)"
            R"("delta_type":"citations_delta","event_type":"content_block_delta"})");
  std::vector<json::Value> orphan = only("sse_orphan_stop");
  ASSERT_FALSE(orphan.empty());
  EXPECT_EQ(json::to_string(orphan[0]), R"({"log":"warn","event":"sse_orphan_stop","index":9})");
  std::vector<json::Value> unknown = only("sse_unknown_event");
  ASSERT_FALSE(unknown.empty());
  EXPECT_EQ(
      json::to_string(unknown[0]),
      R"({"log":"warn","event":"sse_unknown_event","type":"brand_new","event_type":"surprise"})");
}

TEST(AnthropicSse, ErrorEventsAndBadData) {
  runtime::error::Error e = error_of([] { parse_text(fixture("anthropic_error_event.sse")); });
  EXPECT_EQ(runtime::error::to_string(e),
            R"({"error":"api_error","category":"unavailable","detail":"SSE error: Overloaded"})");
  runtime::error::Error stop = error_of([] {
    parse_text("data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"refusal\"}}\n\n");
  });
  EXPECT_EQ(stop.detail, "unknown stop_reason: refusal");
  EXPECT_THROW(parse_text("event: message_start\ndata: {\"type\": message_start}\n\n"),
               json::Parse_error);
  runtime::error::Error no_index =
      error_of([] { parse_text("data: {\"type\":\"content_block_stop\",\"index\":\"0\"}\n\n"); });
  EXPECT_EQ(no_index.detail, "SSE content_block_stop event without an integer index");
}

// ---- Against a local server ---------------------------------------------

TEST(AnthropicServer, TextAnswerAndTheRequestOnTheWire) {
  Replay replay;
  replay.answers = {{.status = 200, .headers = {}, .body = fixture("anthropic_text.sse")}};
  auto server = replay_server(replay);
  Log_capture log;
  types::Provider_ptr provider = make(api_key, server->base_url() + "/");
  types::Chat_request request = hello_request();
  request.system = {{.text = "Be brief.", .cache = true}};
  request.messages.push_back(json::parse(
      R"({"role":"assistant","content":[{"type":"text","text":"Hello"}],"id":"kept-out"})"));
  request.messages.push_back(types::message("user", json::Value::string("Again")));
  request.temperature = 0.25;
  request.tools = std::vector<json::Value>{};
  types::Chat_response r = provider->chat(request);
  EXPECT_EQ(content_json(r), R"([{"type":"text","text":"Hello, world"}])");
  EXPECT_EQ(r.stop_reason, types::Stop_reason::end_turn);
  EXPECT_EQ(r.usage.input_tokens, 25);
  EXPECT_EQ(r.usage.output_tokens, 15);

  std::vector<testing::Recorded_request> requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::Recorded_request& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.headers.find("x-api-key")->second, api_key);
  EXPECT_EQ(sent.headers.find("anthropic-version")->second, "2023-06-01");
  EXPECT_EQ(sent.headers.find("content-type")->second, "application/json");
  EXPECT_EQ(sent.body,
            R"({"model":"m-1","max_tokens":1024,"stream":true,)"
            R"("system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],)"
            R"("messages":[{"role":"user","content":"Hi"},)"
            R"({"role":"assistant","content":[{"type":"text","text":"Hello"}]},)"
            R"({"role":"user","content":"Again"}],"temperature":0.25})");

  std::vector<json::Value> sent_log = log.events("api_request");
  ASSERT_EQ(sent_log.size(), 1u);
  EXPECT_EQ(json::to_string(sent_log[0]),
            R"({"log":"debug","event":"api_request","model":"m-1","max_tokens":1024,)"
            R"("thinking_budget":null,"message_count":3})");
  std::vector<json::Value> got_log = log.events("api_response");
  ASSERT_EQ(got_log.size(), 1u);
  EXPECT_EQ(json::to_string(got_log[0]),
            R"({"log":"debug","event":"api_response","status":200,"content_blocks":1,)"
            R"("stop_reason":"end_turn","input_tokens":25,"output_tokens":15})");
  EXPECT_EQ(log.text().find(api_key), std::string::npos);
}

TEST(AnthropicServer, ToolUseWithNamesThroughTheCodec) {
  Replay replay;
  replay.answers = {{.status = 200, .headers = {}, .body = fixture("anthropic_tool_use.sse")}};
  auto server = replay_server(replay);
  Log_capture log;
  types::Provider_ptr provider = provider::make("anthropic", api_key, server->base_url());
  types::Chat_request request = hello_request();
  request.thinking_budget = 4000;
  request.messages = {
      types::message("user", json::Value::string("read a")),
      json::parse(
          R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_00","name":"fs:read","input":{"path":"b"}}]})"),
      json::parse(
          R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_00","content":"B"}]})")};
  request.tools = std::vector<json::Value>{json::parse(
      R"({"name":"fs:read","description":"Read a file","input_schema":{"type":"object"}})")};
  types::Chat_response r = provider->chat(request);
  EXPECT_EQ(content_json(r),
            R"([{"type":"text","text":"Let me read it."},{"type":"tool_use","id":"toolu_01",)"
            R"("name":"fs:read","input":{"path":"/tmp/a.txt","lines":[1,2]}}])");
  EXPECT_EQ(r.stop_reason, types::Stop_reason::tool_use);
  EXPECT_EQ(r.usage, (types::Usage{.input_tokens = 472,
                                   .output_tokens = 89,
                                   .cache_creation_input_tokens = 100,
                                   .cache_read_input_tokens = 300}));

  json::Value body = json::parse(server->requests().at(0).body);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"model", "max_tokens", "stream", "system",
                                                  "messages", "thinking", "tools"}));
  EXPECT_EQ(
      json::to_string(*body.find("tools")),
      R"([{"name":"fs__read","description":"Read a file","input_schema":{"type":"object"}}])");
  EXPECT_EQ(
      json::to_string(body.find("messages")->items()[1]),
      R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_00","name":"fs__read","input":{"path":"b"}}]})");
  EXPECT_EQ(json::to_string(*body.find("thinking")), R"({"type":"enabled","budget_tokens":4000})");

  std::vector<json::Value> sent_log = log.events("api_request");
  ASSERT_EQ(sent_log.size(), 1u);
  EXPECT_EQ(*sent_log[0].find("thinking_budget"), json::Value::integer(4000));
  std::vector<json::Value> got_log = log.events("api_response");
  ASSERT_EQ(got_log.size(), 1u);
  EXPECT_EQ(json::to_string(got_log[0]),
            R"({"log":"debug","event":"api_response","status":200,"content_blocks":2,)"
            R"("stop_reason":"tool_use","input_tokens":472,"output_tokens":89,)"
            R"("cache_creation_input_tokens":100,"cache_read_input_tokens":300})");
}

TEST(AnthropicServer, ThinkingBlocksOverCrlfLines) {
  std::string crlf;
  for (char c : fixture("anthropic_thinking.sse")) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  Replay replay;
  replay.answers = {{.status = 200, .headers = {}, .body = crlf}};
  auto server = replay_server(replay);
  types::Chat_response r = make(api_key, server->base_url())->chat(hello_request());
  EXPECT_EQ(content_json(r),
            R"([{"type":"thinking","thinking":"Two plus two is four.",)"
            R"("signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3h"},{"type":"text","text":"4"}])");
  EXPECT_EQ(r.stop_reason, types::Stop_reason::max_tokens);
}

TEST(AnthropicServer, ErrorEventInTheStream) {
  Replay replay;
  replay.answers = {{.status = 200, .headers = {}, .body = fixture("anthropic_error_event.sse")}};
  auto server = replay_server(replay);
  runtime::error::Error e =
      error_of([&] { make(api_key, server->base_url())->chat(hello_request()); });
  EXPECT_EQ(e.error, "api_error");
  EXPECT_EQ(e.detail, "SSE error: Overloaded");
}

const char* rate_limit_body =
    R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests has exceeded your rate limit"}})";

TEST(AnthropicServer, RateLimitIsRetriedAfterRetryAfter) {
  httplib::Headers limited = {{"retry-after", "3"},
                              {"anthropic-ratelimit-requests-remaining", "0"},
                              {"anthropic-ratelimit-requests-reset", "2024-01-01T00:00:03Z"},
                              {"request-id", "req_1"}};
  Replay replay;
  replay.answers = {{.status = 429, .headers = limited, .body = rate_limit_body},
                    {.status = 429, .headers = limited, .body = rate_limit_body},
                    {.status = 200, .headers = {}, .body = fixture("anthropic_text.sse")}};
  auto server = replay_server(replay);
  types::Provider_ptr provider = make(api_key, server->base_url());
  std::vector<double> sleeps;
  std::vector<provider_retry::Retry_notice> notices;
  Log_capture log;
  std::optional<types::Chat_response> r = provider_retry::call(
      2, [&](double s) { sleeps.push_back(s); }, [] { return false; },
      [&](const provider_retry::Retry_notice& n) { notices.push_back(n); },
      [&] { return provider->chat(hello_request()); });
  ASSERT_TRUE(r);
  EXPECT_EQ(content_json(*r), R"([{"type":"text","text":"Hello, world"}])");
  EXPECT_EQ(server->requests().size(), 3u);
  ASSERT_EQ(notices.size(), 2u);
  for (const provider_retry::Retry_notice& n : notices) {
    EXPECT_EQ(n.provider, "anthropic");
    EXPECT_EQ(n.status, 429);
    EXPECT_EQ(n.wait_s, 3.0);
    EXPECT_EQ(n.retry_after_s, 3.0);
    EXPECT_EQ(n.source, provider_retry::Source::retry_after);
    EXPECT_EQ(n.rate_limit_headers,
              json::parse(R"({"anthropic-ratelimit-requests-remaining":"0",)"
                          R"("anthropic-ratelimit-requests-reset":"2024-01-01T00:00:03Z",)"
                          R"("retry-after":"3"})"));
  }
  EXPECT_EQ(notices[1].attempt, 2);
  EXPECT_EQ(sleeps.size(), 60u);
  ASSERT_EQ(log.events("api_error_response").size(), 2u);
  EXPECT_EQ(*log.events("api_error_response")[0].find("body"), json::parse(rate_limit_body));
}

TEST(AnthropicServer, RateLimitGivesUpAfterTheRetries) {
  Replay replay;
  replay.answers = {{.status = 429, .headers = {}, .body = "rate limited"}};
  auto server = replay_server(replay);
  types::Provider_ptr provider = make(api_key, server->base_url());
  std::vector<double> sleeps;
  Log_capture log;
  runtime::error::Error e = error_of([&] {
    provider_retry::call(
        1, [&](double s) { sleeps.push_back(s); }, [] { return false; }, nullptr,
        [&] { return provider->chat(hello_request()); });
  });
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(
      runtime::error::to_string(e),
      R"({"error":"api_error","category":"unavailable","detail":"Anthropic API returned 429",)"
      R"("provider":"anthropic","status":429,"body":"rate limited","attempts":2,"api_max_retries":1})");
  double slept = 0;
  for (double s : sleeps) {
    slept += s;
  }
  EXPECT_GE(slept, 0.5);
  EXPECT_LT(slept, 0.625);
}

TEST(AnthropicServer, OverloadedIsRaisedAtOnce) {
  Replay replay;
  replay.answers = {
      {.status = 529,
       .headers = {{"retry-after", "10"}, {"anthropic-ratelimit-tokens-remaining", "5"}},
       .body = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}};
  auto server = replay_server(replay);
  types::Provider_ptr provider = make(api_key, server->base_url());
  Log_capture log;
  int retries = 0;
  runtime::error::Error e = error_of([&] {
    provider_retry::call(
        2, [](double) {}, [] { return false; },
        [&](const provider_retry::Retry_notice&) { ++retries; },
        [&] { return provider->chat(hello_request()); });
  });
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(
      runtime::error::to_string(e),
      R"({"error":"api_error","category":"unavailable","detail":"Overloaded",)"
      R"("provider":"anthropic","status":529,)"
      R"("body":{"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}},)"
      R"("retry_after_s":10.0,"rate_limit_headers":{"anthropic-ratelimit-tokens-remaining":"5",)"
      R"("retry-after":"10"}})");
}

// Serves prefix, then closes the connection without ending the stream.
std::unique_ptr<Test_server> cut_server(std::string prefix) {
  return std::make_unique<Test_server>([prefix](httplib::Server& s, Test_server&) {
    s.Post("/v1/messages", [prefix](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [prefix](size_t offset, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                           return false;
                                         }
                                         sink.write(prefix.data(), prefix.size());
                                         return true;
                                       });
    });
  });
}

TEST(AnthropicServer, AStreamCutShortDropsPendingBlocks) {
  const std::string start =
      "event: message_start\n"
      "data: "
      "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}"
      "}\n\n";
  const std::string open_block =
      "event: content_block_start\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\"}}\n\n"
      "event: content_block_delta\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"never seen\"}}\n\n"
      "event: content_block_stop\n";
  Log_capture log;
  {
    auto server = cut_server(start + open_block);
    runtime::error::Error e =
        error_of([&] { make(api_key, server->base_url())->chat(hello_request()); });
    EXPECT_EQ(e.detail, "no stop_reason in SSE stream");
  }
  {
    const std::string finished =
        "data: "
        "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n"
        "data: "
        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
        "\"done\"}}\n\n"
        "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
    auto server = cut_server(start + finished + open_block);
    types::Chat_response r = make(api_key, server->base_url())->chat(hello_request());
    EXPECT_EQ(content_json(r), R"([{"type":"text","text":"done"}])");
    EXPECT_EQ(r.stop_reason, types::Stop_reason::end_turn);
  }
  EXPECT_EQ(log.events("http_stream_error").size(), 2u);
}

TEST(AnthropicServer, AnUnparseableEventFailsTheCall) {
  Replay replay;
  replay.answers = {{.status = 200,
                     .headers = {},
                     .body = "event: message_start\ndata: {\"type\":\"message_start\",\n\n"}};
  auto server = replay_server(replay);
  types::Provider_ptr provider = make(api_key, server->base_url());
  EXPECT_THROW(provider->chat(hello_request()), json::Parse_error);
}

TEST(AnthropicServer, TimeOuts) {
  Scoped_env env("SLUICE_PROVIDER_TIMEOUT_S", "0.5");
  Test_server server([](httplib::Server& s, Test_server& self) {
    s.Post("/silent/v1/messages",
           [&self](const httplib::Request&, httplib::Response&) { self.wait_released(); });
    s.Post("/stall/v1/messages", [&self](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [&self](size_t offset, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                           self.wait_released();
                                           return false;
                                         }
                                         std::string events =
                                             "event: message_start\n"
                                             "data: "
                                             "{\"type\":\"message_start\",\"message\":{\"usage\":{"
                                             "\"input_tokens\":3,\"output_tokens\":1}}}\n\n"
                                             "event: content_block_start\n";
                                         sink.write(events.data(), events.size());
                                         return true;
                                       });
    });
  });
  runtime::error::Error request =
      error_of([&] { make(api_key, server.base_url() + "/silent")->chat(hello_request()); });
  EXPECT_EQ(runtime::error::to_string(request),
            R"({"error":"api_timeout","category":"unavailable",)"
            R"("detail":"Anthropic API timed out during request","provider":"anthropic",)"
            R"("timeout_s":0.5,"timeout_phase":"request"})");
  runtime::error::Error stream =
      error_of([&] { make(api_key, server.base_url() + "/stall")->chat(hello_request()); });
  EXPECT_EQ(runtime::error::to_string(stream),
            R"({"error":"api_timeout","category":"unavailable",)"
            R"("detail":"Anthropic API timed out during stream_read","provider":"anthropic",)"
            R"("timeout_s":0.5,"timeout_phase":"stream_read"})");
}

TEST(AnthropicServer, ProviderSelection) {
  EXPECT_NO_THROW(provider::make("anthropic", api_key, std::nullopt));
  try {
    make(api_key, std::string("file:///etc/passwd"));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unsupported URL scheme: file:///etc/passwd");
  }
}

}  // namespace
}  // namespace client::anthropic
