/*
 * Tests for the agent's tool dispatch and the pin table that answers some calls without it. Wiring
 * joins the agent's request and response sockets to a runner's ends over inproc. A responder
 * thread collects a fixed number of requests and then sends scripted answers, while Remote blocks
 * on the test thread until it has its results. Pinned builds Pins over a kept history with tool
 * results and records each telemetry event it emits. The dispatch_tool tests combine the two:
 * calls that Pins answers never reach the runner.
 */
#include "bin/agent/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bin/agent/agent_test_support.h"
#include "lib/agent/pinning.h"
#include "lib/fabric/payload.h"
#include "lib/language/json.h"

namespace agent_cmd::dispatch {
namespace {

namespace json = language::json;
namespace zmq = transport::transport_zmq;
using json::Value;
using loop::Tool_call;
using loop::Tool_result;
namespace pinning = ::agent::pinning;

Value J(std::string_view text) { return json::parse(text); }

// Ids a, b and c are what the dispatch tests match results against; the tests that want two calls
// drop the last one with pop_back.
std::vector<Tool_call> three_calls() {
  return {{.id = "a", .name = "read", .input = J(R"({"path":"x"})")},
          {.id = "b", .name = "grep", .input = J(R"({"pattern":"y"})")},
          {.id = "c", .name = "srv:fetch", .input = J("{}")}};
}

// The agent's two tool sockets and the runner's ends of them, over inproc.
// The runner's ends belong to a responder thread that each test scripts.
struct Wiring {
  // Requests flow from the agent's push to runner_requests, and answers flow from runner_responses
  // to the agent's pull. The push ends bind and the pull ends connect.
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
    // The jthread hands its own stop token to recv. If a responder is destroyed while it still
    // waits, the Transport_error that ends the wait is caught and the thread exits quietly.
    return std::jthread([this, expected, respond](std::stop_token stop) {
      std::vector<zmq::Message> got;
      try {
        // The thread answers only after it has received all expected requests, so every scripted
        // answer arrives after Remote has sent its whole batch.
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
  // Read by the stop predicate given to Remote; tests that simulate shutdown set both this flag
  // and stop_source.
  std::atomic<bool> stop{false};
  std::stop_source stop_source;
};

// Results come back in call order whatever order the answers arrive in. An answer for an id that
// was never asked for is ignored, and a call with no answer gets an error result.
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
  // A request is the topic given to Remote plus a JSON payload whose members are id, name and
  // input, in that order.
  EXPECT_EQ(seen[0].payload, R"({"id":"a","name":"read","input":{"path":"x"}})");
  EXPECT_EQ(seen[2].payload, R"({"id":"c","name":"srv:fetch","input":{}})");
  EXPECT_EQ(
      results,
      (std::vector<Tool_result>{
          {.id = "a", .content = R"({"content":"x"})", .is_error = false},
          {.id = "b", .content = "first", .is_error = false},
          {.id = "c", .content = R"({"error":"no response from dispatch"})", .is_error = true}}));
}

// A payload that is not JSON is skipped, and the second answer for "a" wins over the first. With c
// dropped, the responder waits for only two requests.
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
    // The end-of-stream payload ends the wait, and the calls still unanswered at that point, here
    // a and b, get the no-response error.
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

// After a is answered, the stop arrives, so only b and c are expected to get the cancellation
// error; a's result is not checked.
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

// When the stop is already set before the call, no responder is started. Every call is cancelled,
// and try_recv shows that no request was ever queued.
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

// Without dispatch, the error names the tool. error_content JSON-escapes its message, so embedded
// quotes come out as \".
TEST(Dispatch, WithoutDispatchEveryCallIsAnError) {
  std::vector<Tool_result> results = without_dispatch(three_calls());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(
      results[2],
      (Tool_result{
          .id = "c",
          .content = R"({"error":"tool 'srv:fetch' is not available: no tool dispatch in this run"})",
          .is_error = true}));
  EXPECT_EQ(error_content("say \"hi\""), R"({"error":"say \"hi\""})");
}

// A kept history in which read was called with {"b":1,"a":2.0} and grep with
// {"pattern":"x"}, as a set_memory can leave it.
std::vector<Value> history_with_results() {
  // t1 (read) has content "DOC" and t2 (grep) has a JSON string. The pin tests expect these
  // contents to become the pinned results. read's input is deliberately unsorted and uses 2.0, to
  // exercise key canonicalisation.
  return {
      J(R"j({"role":"user","content":"\"find it\""})j"),
      J(R"j({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"b":1,"a":2.0}},)j"
        R"j({"type":"tool_use","id":"t2","name":"grep","input":{"pattern":"x"}}]})j"),
      J(R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"DOC"},)j"
        R"j({"type":"tool_result","tool_use_id":"t2","content":"{\"matches\":[]}"}]})j"),
      J(R"j({"role":"assistant","content":[{"type":"text","text":"\"done\""}]})j"),
  };
}

// A pin table over a history, its telemetry collected.
struct Pinned {
  // history is declared before pins, so it is already built when the Pins constructor receives it.
  // Each telemetry string is parsed so that tests can compare Values.
  Pinned() : pins(history, [this](std::string_view e) { events.push_back(J(e)); }) {}

  // A result means Pins answered the call itself; nullopt means it must go elsewhere.
  std::optional<Tool_result> local(std::string_view name, std::string_view input,
                                   std::string_view id = "p") {
    return pins.dispatch_local(
        {.id = std::string(id), .name = std::string(name), .input = J(input)});
  }

  std::vector<Value> history = history_with_results();
  std::vector<Value> events;
  Pins pins;
};

Tool_result ok(std::string content, std::string id = "p") {
  return {.id = std::move(id), .content = std::move(content), .is_error = false};
}

// The key sorts members and writes 2.0 as 2, giving read({"a":2,"b":1}). The serialised pin keeps
// the arguments as they appear in history. A later read with the same arguments in another order
// is answered with a note instead of the content, and a pin_cache_hit info log names the tool.
TEST(Pins, PinnedCallIsAnsweredFromThePinWhateverItsMemberOrder) {
  testing::Log_capture log;
  Pinned p;
  EXPECT_EQ(p.local("pin", R"j({"tool":"read","arguments":{"b":1,"a":2.0}})j"),
            ok(R"j({"ok":true,"pin_count":1})j"));
  EXPECT_EQ(p.events, (std::vector<Value>{J(R"j({"kind":"pin_state","action":"pin","count":1,)j"
                                            R"j("keys":["read({\"a\":2,\"b\":1})"]})j")}));
  EXPECT_EQ(json::to_string(Value::array(pinning::serialise_pins(p.pins.table()))),
            R"j([{"name":"read","arguments":{"b":1,"a":2.0},"content":"DOC"}])j");

  std::optional<Tool_result> repeat = p.local("read", R"j({"a":2,"b":1})j", "r");
  EXPECT_EQ(repeat,
            ok(R"j({"pinned":true,"note":"This tool result is already pinned in your context. )j"
               R"j(Look for <pinned key=\"read({\"a\":2,\"b\":1})\"> in the pinned-documents )j"
               R"j(block at the top of your conversation."})j",
               "r"));
  // The note is JSON whose text names the key as the pinned-documents block does.
  EXPECT_NE(
      J(repeat->content).find("note")->as_string().find(R"j(<pinned key="read({"a":2,"b":1})">)j"),
      std::string::npos);
  std::vector<Value> hits = log.events("pin_cache_hit");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(*hits[0].find("log"), Value::string("info"));
  EXPECT_EQ(*hits[0].find("tool"), Value::string("read"));

  // Other arguments, other tools: not answered here.
  EXPECT_EQ(p.local("read", R"j({"a":3,"b":1})j"), std::nullopt);
  EXPECT_EQ(p.local("grep", R"j({"pattern":"x"})j"), std::nullopt);
}

// Re-pinning with reordered members finds the same key. It answers already_pinned even though the
// history has been cleared, leaves the table unchanged, and still emits a second pin_state event.
TEST(Pins, PinningTwiceAnswersAlreadyPinnedAndKeepsTheEntry) {
  Pinned p;
  ASSERT_EQ(p.local("pin", R"j({"tool":"grep","arguments":{"pattern":"x"}})j"),
            ok(R"j({"ok":true,"pin_count":1})j"));
  const pinning::Pin_table before = p.pins.table();
  p.history.clear();
  EXPECT_EQ(p.local("pin", R"j({"arguments":{"pattern":"x"},"tool":"grep"})j"),
            ok(R"j({"ok":true,"already_pinned":true})j"));
  EXPECT_EQ(p.pins.table(), before);
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[1], J(R"j({"kind":"pin_state","action":"pin","count":1,)j"
                           R"j("keys":["grep({\"pattern\":\"x\"})"]})j"));
}

// Twenty pins fill the table to max_pins. The 21st evicts the entry with the lowest sequence (n =
// 20, pinned first), not the lowest key, and gets sequence 21. The count stays 20.
TEST(Pins, TheTwentyFirstPinEvictsTheOldest) {
  Pinned p;
  // Pinned in an order unlike the key order, so that eviction must follow
  // the sequence: n = 20, 1, 2, ..., 19.
  std::vector<int> order{20};
  for (int n = 1; n < 20; ++n) {
    order.push_back(n);
  }
  for (int n : order) {
    ASSERT_TRUE(p.local("pin", R"j({"tool":"read","arguments":{"n":)j" + std::to_string(n) + "}}"));
  }
  ASSERT_EQ(p.pins.table().size(), pinning::max_pins);
  // A null arguments value gives a key whose arguments are a null Value.
  EXPECT_EQ(p.local("pin", R"j({"tool":"list","arguments":null})j"),
            ok(R"j({"ok":true,"pin_count":20})j"));
  EXPECT_FALSE(p.pins.table().contains(pinning::canonical_key("read", J(R"j({"n":20})j"))));
  EXPECT_TRUE(p.pins.table().contains(pinning::canonical_key("read", J(R"j({"n":1})j"))));
  EXPECT_TRUE(p.pins.table().contains(pinning::canonical_key("list", Value())));
  EXPECT_EQ(p.pins.table().at(pinning::canonical_key("list", Value())).sequence, 21);
  EXPECT_EQ(*p.events.back().find("count"), Value::integer(20));
}

// Unpinning a key that is not in the table still reports the current count and emits an event.
// Event keys are listed sorted, so grep comes before read.
TEST(Pins, UnpinAnswersTheCountLeftWhetherOrNotTheKeyWasPinned) {
  Pinned p;
  ASSERT_TRUE(p.local("pin", R"j({"tool":"read","arguments":{"a":2,"b":1}})j"));
  ASSERT_TRUE(p.local("pin", R"j({"tool":"grep","arguments":{"pattern":"x"}})j"));
  EXPECT_EQ(p.local("unpin", R"j({"tool":"read","arguments":{"a":9}})j"),
            ok(R"j({"ok":true,"pin_count":2})j"));
  EXPECT_EQ(p.events.back(),
            J(R"j({"kind":"pin_state","action":"unpin","count":2,)j"
              R"j("keys":["grep({\"pattern\":\"x\"})","read({\"a\":2,\"b\":1})"]})j"));
  // {"b":1.0,"a":2} canonicalises to the pinned read({"a":2,"b":1}) key, so this unpin removes it.
  EXPECT_EQ(p.local("unpin", R"j({"tool":"read","arguments":{"b":1.0,"a":2}})j"),
            ok(R"j({"ok":true,"pin_count":1})j"));
  EXPECT_EQ(p.events.back(), J(R"j({"kind":"pin_state","action":"unpin","count":1,)j"
                               R"j("keys":["grep({\"pattern\":\"x\"})"]})j"));
  // No longer answered from the pin.
  EXPECT_EQ(p.local("read", R"j({"a":2,"b":1})j"), std::nullopt);
}

// No history result has this read's arguments, so the pin is kept with empty content. Such entries
// answer no calls, are left out by serialise_pins, and give no reinjected message.
TEST(Pins, PinOfACallWithoutAResultIsKeptEmpty) {
  Pinned p;
  EXPECT_EQ(p.local("pin", R"j({"tool":"read","arguments":{"path":"never"}})j"),
            ok(R"j({"ok":true,"pin_count":1})j"));
  // Without arguments the key's arguments are null.
  EXPECT_EQ(p.local("pin", R"j({"tool":"list"})j"), ok(R"j({"ok":true,"pin_count":2})j"));
  EXPECT_EQ(p.pins.table().at(pinning::canonical_key("list", Value())).content, "");
  EXPECT_EQ(p.local("read", R"j({"path":"never"})j"), std::nullopt);
  EXPECT_EQ(p.local("list", "null"), std::nullopt);
  EXPECT_TRUE(pinning::serialise_pins(p.pins.table()).empty());
  EXPECT_EQ(pinning::reinject_pins_as_message(p.pins.table()), std::nullopt);
}

TEST(Pins, PinWithoutAToolNameIsAnErrorAndChangesNothing) {
  Pinned p;
  // A missing tool, a non-string tool and a null input are each rejected by both pin and unpin
  // before the table or the events are touched.
  for (const char* input : {R"j({"arguments":{}})j", R"j({"tool":3,"arguments":{}})j", "null"}) {
    SCOPED_TRACE(input);
    std::optional<Tool_result> r = p.local("pin", input);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(r->content, R"j({"error":"pin: \"tool\" must be a string"})j");
    EXPECT_TRUE(p.local("unpin", input)->is_error);
  }
  EXPECT_TRUE(p.pins.table().empty());
  EXPECT_TRUE(p.events.empty());
}

// With an empty remote, results list the locally answered calls first (a, then c), then b's error,
// so the order differs from the call order. c is answered because a's pin takes effect earlier in
// the same batch.
TEST(Dispatch, PinsAreAnsweredHereAndOtherCallsWithoutEndpointsGetNoTools) {
  Pinned p;
  std::vector<Tool_result> results = dispatch_tool(
      p.pins, {},
      {{.id = "a", .name = "pin", .input = J(R"j({"tool":"read","arguments":{"a":2,"b":1}})j")},
       {.id = "b", .name = "grep", .input = J(R"j({"pattern":"y"})j")},
       // Pinned by the call before it in the same response.
       {.id = "c", .name = "read", .input = J(R"j({"b":1,"a":2})j")}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], ok(R"j({"ok":true,"pin_count":1})j", "a"));
  EXPECT_EQ(results[1].id, "c");
  EXPECT_EQ(J(results[1].content).find("pinned")->as_bool(), true);
  EXPECT_EQ(
      results[2],
      (Tool_result{
          .id = "b",
          .content = R"j({"error":"tool 'grep' is not available: no tool dispatch in this run"})j",
          .is_error = true}));
}

// read's {"a":2.0,"b":1} matches the pin, so only grep is sent. The responder expects one request,
// and try_recv confirms that nothing else was queued.
TEST(Dispatch, PinnedRepeatsNeverReachTheRunner) {
  Wiring w;
  Pinned p;
  ASSERT_TRUE(p.local("pin", R"j({"tool":"read","arguments":{"a":2,"b":1}})j"));
  std::vector<zmq::Message> seen;
  std::jthread runner =
      w.responder(1, [&seen](const std::vector<zmq::Message>& got, zmq::Socket& out) {
        seen = got;
        zmq::send(out, "agent", R"j({"id":"g","content":"{\"matches\":[]}","is_error":false})j");
      });
  Remote remote(
      w.requests, w.responses, "agent", [&w] { return w.stop.load(); }, w.stop_source.get_token());
  std::vector<Tool_result> results =
      dispatch_tool(p.pins, [&remote](const std::vector<Tool_call>& c) { return remote(c); },
                    {{.id = "r", .name = "read", .input = J(R"j({"a":2.0,"b":1})j")},
                     {.id = "g", .name = "grep", .input = J(R"j({"pattern":"x"})j")}});
  runner.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, R"j({"id":"g","name":"grep","input":{"pattern":"x"}})j");
  EXPECT_FALSE(zmq::try_recv(w.runner_requests).has_value());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, "r");
  EXPECT_FALSE(results[0].is_error);
  EXPECT_EQ(results[1], ok(R"j({"matches":[]})j", "g"));
}

}  // namespace
}  // namespace agent_cmd::dispatch
