#include "bin/agent/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/fabric/payload.h"
#include "lib/language/json.h"

namespace agent_cmd::dispatch {
namespace {

namespace json = language::json;
namespace zmq = transport::transport_zmq;
using json::Value;
using loop::Tool_call;
using loop::Tool_result;

Value J(std::string_view text) { return json::parse(text); }

std::vector<Tool_call> three_calls() {
  return {{.id = "a", .name = "read", .input = J(R"({"path":"x"})")},
          {.id = "b", .name = "grep", .input = J(R"({"pattern":"y"})")},
          {.id = "c", .name = "srv:fetch", .input = J("{}")}};
}

// The agent's two tool sockets and the runner's ends of them, over inproc.
// The runner's ends belong to a responder thread that each test scripts.
struct Wiring {
  Wiring()
      : ctx(zmq::create_context()),
        requests(zmq::push_socket(ctx)),
        responses(zmq::pull_socket(ctx)),
        runner_requests(zmq::pull_socket(ctx)),
        runner_responses(zmq::push_socket(ctx)) {
    zmq::bind(requests, "inproc://tool_req");
    zmq::connect(runner_requests, "inproc://tool_req");
    zmq::bind(runner_responses, "inproc://tool_resp");
    zmq::connect(responses, "inproc://tool_resp");
  }

  // Runs respond(received requests) on a thread that owns the runner's ends.
  template <class Respond>
  std::jthread responder(std::size_t expected, Respond respond) {
    return std::jthread([this, expected, respond](std::stop_token stop) {
      std::vector<zmq::Message> got;
      try {
        while (got.size() < expected) {
          got.push_back(zmq::recv(runner_requests, stop));
        }
        respond(got, runner_responses);
      } catch (const zmq::Transport_error&) {
      }
    });
  }

  zmq::Context ctx;
  zmq::Socket requests;
  zmq::Socket responses;
  zmq::Socket runner_requests;
  zmq::Socket runner_responses;
  std::atomic<bool> stop{false};
  std::stop_source stop_source;
};

TEST(Dispatch, RequestsCarryIdNameInputAndAnswersMatchById) {
  Wiring w;
  std::vector<zmq::Message> seen;
  std::jthread runner =
      w.responder(3, [&seen](const std::vector<zmq::Message>& got, zmq::Socket& out) {
        seen = got;
        // Two answers out of order, one for an id never asked for, and a later
        // answer for "b" that replaces the first.
        zmq::send(out, "agent", R"({"id":"b","content":"first","is_error":false})");
        zmq::send(out, "agent", R"({"id":"zzz","content":"stray","is_error":false})");
        zmq::send(out, "agent", R"({"id":"a","content":"{\"content\":\"x\"}","is_error":false})");
      });
  Remote remote(
      w.requests, w.responses, "agent", [&w] { return w.stop.load(); }, w.stop_source.get_token());
  std::vector<Tool_result> results = remote(three_calls());
  runner.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].topic, "agent");
  EXPECT_EQ(seen[0].payload, R"({"id":"a","name":"read","input":{"path":"x"}})");
  EXPECT_EQ(seen[2].payload, R"({"id":"c","name":"srv:fetch","input":{}})");
  EXPECT_EQ(
      results,
      (std::vector<Tool_result>{
          {.id = "a", .content = R"({"content":"x"})", .is_error = false},
          {.id = "b", .content = "first", .is_error = false},
          {.id = "c", .content = R"({"error":"no response from dispatch"})", .is_error = true}}));
}

TEST(Dispatch, LaterAnswerForAnIdReplacesTheEarlierOne) {
  Wiring w;
  std::jthread runner = w.responder(2, [](const std::vector<zmq::Message>&, zmq::Socket& out) {
    zmq::send(out, "agent", R"({"id":"a","content":"old","is_error":true})");
    zmq::send(out, "agent", "not json");
    zmq::send(out, "agent", R"({"id":"a","content":"new","is_error":false})");
    zmq::send(out, "agent", R"({"id":"b","content":"b","is_error":false})");
  });
  Remote remote(
      w.requests, w.responses, "agent", [&w] { return w.stop.load(); }, w.stop_source.get_token());
  std::vector<Tool_call> calls = three_calls();
  calls.pop_back();
  std::vector<Tool_result> results = remote(calls);
  EXPECT_EQ(results[0], (Tool_result{.id = "a", .content = "new", .is_error = false}));
  EXPECT_EQ(results[1], (Tool_result{.id = "b", .content = "b", .is_error = false}));
}

TEST(Dispatch, EndOfResponsesGivesUpOnTheRest) {
  Wiring w;
  std::jthread runner = w.responder(3, [](const std::vector<zmq::Message>&, zmq::Socket& out) {
    zmq::send(out, "agent", R"({"id":"c","content":"done","is_error":false})");
    fabric::payload::send_eof(out, "agent");
  });
  Remote remote(
      w.requests, w.responses, "agent", [&w] { return w.stop.load(); }, w.stop_source.get_token());
  std::vector<Tool_result> results = remote(three_calls());
  EXPECT_EQ(results[0].content, R"({"error":"no response from dispatch"})");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_EQ(results[1].content, R"({"error":"no response from dispatch"})");
  EXPECT_EQ(results[2], (Tool_result{.id = "c", .content = "done", .is_error = false}));
}

TEST(Dispatch, StopWhileWaitingCancelsTheCallsWithoutAnswers) {
  Wiring w;
  std::jthread runner = w.responder(3, [&w](const std::vector<zmq::Message>&, zmq::Socket& out) {
    zmq::send(out, "agent", R"({"id":"a","content":"done","is_error":false})");
    // The stop comes while the agent still waits for b and c.
    w.stop = true;
    w.stop_source.request_stop();
  });
  Remote remote(
      w.requests, w.responses, "agent", [&w] { return w.stop.load(); }, w.stop_source.get_token());
  std::vector<Tool_result> results = remote(three_calls());
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(results[i].content, R"({"error":"tool dispatch cancelled during shutdown"})");
    EXPECT_TRUE(results[i].is_error);
  }
}

TEST(Dispatch, StopBeforeSendingSendsNothing) {
  Wiring w;
  w.stop = true;
  w.stop_source.request_stop();
  Remote remote(
      w.requests, w.responses, "agent", [&w] { return w.stop.load(); }, w.stop_source.get_token());
  std::vector<Tool_result> results = remote(three_calls());
  ASSERT_EQ(results.size(), 3u);
  for (const Tool_result& r : results) {
    EXPECT_EQ(r.content, R"({"error":"tool dispatch cancelled during shutdown"})");
  }
  EXPECT_FALSE(zmq::try_recv(w.runner_requests).has_value());
}

TEST(Dispatch, WithoutDispatchEveryCallIsAnErrorNamingTheTool) {
  std::vector<Tool_result> results = without_dispatch(three_calls());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(
      results[2],
      (Tool_result{
          .id = "c",
          .content =
              R"({"error":"tool 'srv:fetch' is not available: no tool dispatch in this run"})",
          .is_error = true}));
  EXPECT_EQ(error_content("say \"hi\""), R"({"error":"say \"hi\""})");
}

}  // namespace
}  // namespace agent_cmd::dispatch
