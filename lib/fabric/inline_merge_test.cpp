#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/fabric/inline.h"
#include "lib/fabric/inline_internal.h"
#include "lib/fabric/inline_test_support.h"

namespace fabric::inline_ {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
namespace zmq = transport::transport_zmq;
using inline_test::Harness;
using inline_test::Log_capture;
using inline_test::make_process;
using inline_test::prim;
using inline_test::stream_of;
using runtime::routing::Kind;
using syntax::Prim;

syntax::Type_expr_ptr pair_of_ints() {
  return stream_of(syntax::make_product({prim(Prim::int_), prim(Prim::int_)}));
}

runtime::routing::Process merge_process(Kind kind, syntax::Structural s) {
  return make_process("m", {kind}, pair_of_ints(), stream_of(prim(Prim::int_)), s);
}

// A merge's readers queue payloads for its sender without waiting, and wait
// for room before taking more input, so a slow output holds them back.
TEST(Outbox, QueuesInOrderAndHoldsReadersBackUntilThereIsRoom) {
  {
    Outbox outbox(1, 2);
    // Queuing never waits, even past the capacity.
    outbox.push("a");
    outbox.push("b");
    outbox.push("c");
    std::atomic<int> pops_started = 0;
    std::atomic<int> pops_seen_by_waiter = -1;
    std::jthread waiter([&](std::stop_token st) {
      EXPECT_TRUE(outbox.wait_for_room(st));
      pops_seen_by_waiter = pops_started.load();
      outbox.push("d");
    });
    for (const char* expected : {"a", "b", "c", "d"}) {
      ++pops_started;
      EXPECT_EQ(outbox.pop({}), expected);
    }
    waiter.join();
    // Three queued and a capacity of two: room only after the second pop.
    EXPECT_GE(pops_seen_by_waiter, 2);
  }
  {
    Outbox outbox(1, 1);
    outbox.push("a");
    std::jthread blocked([&](std::stop_token st) { EXPECT_FALSE(outbox.wait_for_room(st)); });
    outbox.close();
    blocked.join();
    outbox.push("dropped");
    outbox.reader_done();
    // What was queued still leaves; what came after the close does not.
    EXPECT_EQ(outbox.pop({}), "a");
    EXPECT_EQ(outbox.pop({}), std::nullopt);
  }
  {
    Outbox outbox(1, 1);
    outbox.push("a");
    std::jthread stopped([&](std::stop_token st) { EXPECT_FALSE(outbox.wait_for_room(st)); });
    stopped.request_stop();
    stopped.join();
  }
}

TEST(InlineMerge, MergeAllForwardsBothInputsAndEndsAfterBoth) {
  Harness h(merge_process(Kind::merge_all, syntax::Structural::merge_all), {"in0", "in1"}, {"out"});
  h.start();
  provenance::Trace t0 = provenance::endpoint("a", "1");
  h.send("in0", "1", t0);
  payload::Traced_message first = h.recv("out");
  EXPECT_EQ(first.topic, "m");
  EXPECT_EQ(first.data, "1");
  EXPECT_TRUE(provenance::trace_eq(first.trace, provenance::stamp("m", "merge", t0)));
  h.send_eof("in0");
  h.send_marker("in1", "x");
  h.send("in1", "2");
  // in1 is still open: EOF must wait for it, so the value comes first.
  EXPECT_EQ(h.recv("out").data, payload::make_drain_marker("x"));
  EXPECT_EQ(h.recv("out").data, "2");
  h.send_eof("in1");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineMerge, MergeAllTypeChecksEachInputAgainstItsFactor) {
  Log_capture logs;
  Harness h(make_process("m", {Kind::merge_all},
                         stream_of(syntax::make_product({prim(Prim::int_), prim(Prim::string)})),
                         stream_of(prim(Prim::json)), syntax::Structural::merge_all),
            {"in0", "in1"}, {"out"});
  h.start();
  h.send("in1", "\"ok\"");
  EXPECT_EQ(h.recv("out").data, "\"ok\"");
  h.send("in1", "3");
  EXPECT_EQ(h.fatal_message(), "  - (root): expected string");
  EXPECT_TRUE(logs.contains(
      R"({"log":"error","event":"merge[m]/1","error":"  - (root): expected string","value":3})"));
}

TEST(InlineMerge, MergeAnyEndsAsSoonAsEitherInputEnds) {
  Log_capture logs;
  Harness h(merge_process(Kind::merge_any, syntax::Structural::merge_any), {"in0", "in1"}, {"out"});
  h.start();
  h.send("in0", "1");
  h.send("in1", "2");
  EXPECT_EQ(h.recv("out").data.size(), 1u);
  EXPECT_EQ(h.recv("out").data.size(), 1u);
  h.send_eof("in1");
  // in0 never ends; the operator ends anyway.
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_TRUE(logs.contains(
      R"({"log":"debug","event":"merge_any[m]/0","event":"cancelled","detail":"shutdown requested"})"));
}

// A session's join: replies on in0, this side's envelopes on in1, and the
// rounds it serves in its binding's "session_rounds" annotation.
runtime::routing::Process session_join(std::string rounds) {
  auto p = make_process("j", {Kind::merge_any},
                        stream_of(syntax::make_product({prim(Prim::json), prim(Prim::json)})),
                        stream_of(prim(Prim::json)), syntax::Structural::merge_any);
  auto value = language::json::parse(rounds);
  std::function<syntax::Config_value_ptr(const json::Value&)> config =
      [&](const json::Value& v) -> syntax::Config_value_ptr {
    if (v.is_array()) {
      std::vector<syntax::Config_value_ptr> items;
      for (const auto& x : v.items()) {
        items.push_back(config(x));
      }
      return syntax::make_config({syntax::config::List{std::move(items)}});
    }
    if (v.is_object()) {
      syntax::Config_pairs pairs;
      for (const auto& [k, x] : v.members()) {
        pairs.emplace_back(k, config(x));
      }
      return syntax::make_config({syntax::config::Dict{std::move(pairs)}});
    }
    if (v.is_string()) {
      return syntax::make_config({syntax::config::String{v.as_string()}});
    }
    return syntax::make_config({syntax::config::Number{v.as_number()}});
  };
  p.binding.annotations.emplace_back("session_rounds", config(value));
  return p;
}

std::string env_step(int step, const std::string& payload, const std::string& label = "") {
  return label.empty() ? R"({"__step":)" + std::to_string(step) + R"(,"payload":)" + payload + "}"
                       : R"({"__label":")" + label + R"(","__step":)" + std::to_string(step) +
                             R"(,"payload":)" + payload + "}";
}

TEST(InlineMerge, SessionJoinWaitsForTheRepliesOfStartedRounds) {
  Harness h(session_join(R"([{"sends":[0],"replies":[[0,1]]}])"), {"in0", "in1"}, {"out"});
  h.start();
  h.send("in1", env_step(0, "\"a\""));
  h.send("in1", env_step(0, "\"b\""));
  EXPECT_EQ(h.recv("out").data, env_step(0, "\"a\""));
  EXPECT_EQ(h.recv("out").data, env_step(0, "\"b\""));
  h.send("in0", env_step(1, "1"));
  EXPECT_EQ(h.recv("out").data, env_step(1, "1"));
  // The sends end with one reply still owed: the output stays open for it.
  h.send_eof("in1");
  h.send_marker("in0", "x");
  EXPECT_EQ(h.recv("out").data, payload::make_drain_marker("x"));
  h.send("in0", env_step(1, "2"));
  // in0 never ends; the last reply ends the output.
  EXPECT_EQ(h.recv_until_eof("out"), (std::vector<std::string>{env_step(1, "2"), "EOF"}));
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineMerge, SessionJoinEndsAtOnceWhenNothingIsOwed) {
  {
    // Every reply is in when the sends end.
    Harness h(session_join(R"([{"sends":[0],"replies":[[0,1]]}])"), {"in0", "in1"}, {"out"});
    h.start();
    h.send("in1", env_step(0, "1"));
    EXPECT_EQ(h.recv("out").data, env_step(0, "1"));
    h.send("in0", env_step(1, "2"));
    EXPECT_EQ(h.recv("out").data, env_step(1, "2"));
    h.send_eof("in1");
    EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
    EXPECT_EQ(h.join(), nullptr);
  }
  {
    // The replies end first: nothing more can arrive, sends owed or not.
    Harness h(session_join(R"([{"sends":[0],"replies":[[0,1]]}])"), {"in0", "in1"}, {"out"});
    h.start();
    h.send("in1", env_step(0, "1"));
    EXPECT_EQ(h.recv("out").data, env_step(0, "1"));
    h.send_eof("in0");
    EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
    EXPECT_EQ(h.join(), nullptr);
  }
}

TEST(InlineMerge, SessionJoinOwesRepliesOnlyToRoundsThatCanGetThatFar) {
  // send 0 . recv 1 . send 2 . recv 3: two envelopes of step 0 but one of
  // step 2 make one complete round and a second that stops before step 2.
  Harness h(session_join(R"([{"label":"a","sends":[0,2],"replies":[[0,1],[2,3]]}])"),
            {"in0", "in1"}, {"out"});
  h.start();
  for (const auto& e : {env_step(0, "1", "a"), env_step(2, "2", "a"), env_step(0, "3", "a")}) {
    h.send("in1", e);
    EXPECT_EQ(h.recv("out").data, e);
  }
  h.send_eof("in1");
  for (const auto& e : {env_step(1, "4", "a"), env_step(3, "5", "a")}) {
    h.send("in0", e);
    EXPECT_EQ(h.recv("out").data, e);
  }
  // A reply of another branch settles nothing.
  h.send("in0", env_step(1, "6", "b"));
  EXPECT_EQ(h.recv("out").data, env_step(1, "6", "b"));
  // The second round's reply to step 0 is the last one owed.
  h.send("in0", env_step(1, "7", "a"));
  EXPECT_EQ(h.recv_until_eof("out"), (std::vector<std::string>{env_step(1, "7", "a"), "EOF"}));
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineMerge, SessionJoinHoldsSendsBackWhileTooManyRoundsAreOpen) {
  Harness h(session_join(R"([{"sends":[0],"replies":[[0,1]],"last":1}])"), {"in0", "in1"},
            {"out"});
  h.start();
  for (int i = 0; i < 66; ++i) {
    h.send("in1", env_step(0, std::to_string(i)));
  }
  // 64 rounds open: the envelopes that would open more wait for answers.
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(h.recv("out").data, env_step(0, std::to_string(i)));
  }
  for (int i = 64; i < 66; ++i) {
    h.send("in0", env_step(1, "-1"));
    EXPECT_EQ(h.recv("out").data, env_step(1, "-1"));
    EXPECT_EQ(h.recv("out").data, env_step(0, std::to_string(i)));
  }
  h.send_eof("in0");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  h.send_eof("in1");
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineMerge, FeedbackMergeWithNothingFlowingEndsAtOnce) {
  Log_capture logs;
  Harness h(merge_process(Kind::merge, syntax::Structural::merge), {"in0", "in1"}, {"out"});
  h.start();
  h.send_eof("in0");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_TRUE(logs.contains(R"({"log":"debug","event":"merge[m]","event":"zero_flow_eof"})"));
  // The loop's own end then arrives and the operator ends.
  h.send_eof("in1");
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineMerge, FeedbackMergeProbesUntilTheLoopIsQuiet) {
  Log_capture logs;
  Harness h(merge_process(Kind::merge, syntax::Structural::merge), {"in0", "in1"}, {"out"});
  h.start();
  // The test plays the loop body: whatever leaves on out may come back on in1.
  h.send("in0", "1");
  EXPECT_EQ(h.recv("out").data, "1");
  h.send_marker("in0", "upstream");
  EXPECT_EQ(h.recv("out").data, payload::make_drain_marker("upstream"));
  h.send_eof("in0");
  EXPECT_EQ(h.recv("out").data, payload::make_drain_marker("m"));
  // A value still circulates: it comes back before the probe.
  h.send("in1", "2");
  EXPECT_EQ(h.recv("out").data, "2");
  h.send_marker("in1", "other");  // not this merge's probe: dropped
  h.send_marker("in1", "m");
  EXPECT_EQ(h.recv("out").data, payload::make_drain_marker("m"));
  // Nothing passed since the second probe: the loop is quiet.
  h.send_marker("in1", "m");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  h.send_eof("in1");
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_EQ(logs.lines_of("merge[m]"),
            (std::vector<std::string>{
                R"({"log":"debug","event":"merge[m]","event":"drain_start"})",
                R"({"log":"debug","event":"merge[m]","event":"drain_reprobe"})",
                R"({"log":"debug","event":"merge[m]","event":"drain_quiescent"})"}));
}

// ZeroMQ's default high-water mark, which every socket of a running
// pipeline keeps.
constexpr std::size_t default_hwm = 1000;

// A feedback merge wired as in a running pipeline: over inproc://, with every
// socket at its default high-water mark unless the test lifts the limit on
// the inputs, so that an output nobody reads really fills up. The test plays
// the merge's surroundings; each of its sockets is used by one thread at a
// time. A watchdog cancels everything at the test deadline.
class Merge_rig {
 public:
  explicit Merge_rig(bool unlimited_inputs)
      : ctx_(zmq::create_context()), watchdog_([this](std::stop_token st) { watch(st); }) {
    ip_.process = merge_process(Kind::merge, syntax::Structural::merge);
    ip_.env = std::make_shared<const language::validation::Type_env>();
    ip_.run_id = "test";
    for (const char* port : {"in0", "in1"}) {
      std::string ep = std::string("inproc://merge-rig-") + port;
      zmq::Socket feed = zmq::push_socket(ctx_);
      zmq::Socket pull = zmq::pull_socket(ctx_);
      if (unlimited_inputs) {
        zmq::set_unlimited_hwm(feed);
        zmq::set_unlimited_hwm(pull);
      }
      zmq::bind(feed, ep);
      zmq::connect(pull, ep);
      feeds_.emplace(port, std::move(feed));
      ip_.inputs.emplace(port, std::move(pull));
    }
    zmq::Socket push = zmq::push_socket(ctx_);
    zmq::bind(push, "inproc://merge-rig-out");
    zmq::connect(drain_, "inproc://merge-rig-out");
    ip_.outputs.emplace("out", std::move(push));
  }

  ~Merge_rig() {
    op_.request_stop();
    op_ = {};
    ip_.inputs.clear();
    ip_.outputs.clear();
    feeds_.clear();
    zmq::close(drain_);
    watchdog_.request_stop();
  }

  Merge_rig(const Merge_rig&) = delete;
  Merge_rig& operator=(const Merge_rig&) = delete;

  void start() {
    op_ = std::jthread([this](std::stop_token st) {
      std::stop_callback forward(st, [this] { op_stop_.request_stop(); });
      try {
        inline_::run(op_stop_.get_token(), ip_);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }

  void send(const std::string& port, std::string_view payload) {
    zmq::send(feeds_.at(port), "t", payload, cancel_.get_token());
  }
  // The payload of the next message on the merge's output.
  std::string recv() {
    zmq::Frame f;
    zmq::recv_frame(drain_, f, cancel_.get_token());
    return std::string(f.payload());
  }

  // Waits for the merge to end; its exception, if any.
  std::exception_ptr join() {
    if (op_.joinable()) {
      op_.join();
    }
    return failure_;
  }

 private:
  void watch(std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, inline_test::test_deadline, [] { return false; }) &&
        !st.stop_requested()) {
      ADD_FAILURE() << "test deadline reached";
      cancel_.request_stop();
      op_stop_.request_stop();
    }
  }

  zmq::Context ctx_;
  Inline_process ip_;
  std::map<std::string, zmq::Socket> feeds_;
  zmq::Socket drain_ = zmq::pull_socket(ctx_);
  std::stop_source cancel_;
  std::stop_source op_stop_;
  std::exception_ptr failure_;
  std::jthread op_;
  std::jthread watchdog_;
};

// The entry of a loop is held back while the merge's output is not read,
// and the loop-back input is not: the merge takes no more of the entry than
// the output path and its own queue hold, however much waits, and still
// loses nothing.
TEST(InlineMerge, FeedbackMergeHoldsItsEntryBackButNeverTheLoopBack) {
  constexpr int entries = 20000;
  constexpr int loop_backs = 20000;
  Log_capture logs;
  Merge_rig rig(/*unlimited_inputs=*/true);
  // The whole entry waits before the merge starts: the entry is never short
  // of input, so only the merge itself can hold it back.
  for (int i = 0; i < entries; ++i) {
    rig.send("in0", std::to_string(i));
  }
  rig.send("in0", "");
  rig.start();
  for (int i = 1; i <= loop_backs; ++i) {
    rig.send("in1", std::to_string(-i));
  }
  rig.send("in1", "");
  // Nothing has read the output yet, and the loop-back input is read to its
  // end all the same.
  ASSERT_NE(logs.wait_for(R"("event":"merge[m]/1","event":"eof")"), "");

  // What can pass the last loop-back value: the output path (both ends'
  // high-water marks), the payload the sender holds, and the entry's share
  // of the queue.
  const std::size_t held_at_most = 2 * default_hwm + 1 + Outbox::default_capacity;
  std::size_t entries_before_last_loop_back = 0;
  std::vector<int> from_entry;
  std::vector<int> from_loop;
  std::vector<std::string> markers;
  for (std::string p = rig.recv(); !p.empty(); p = rig.recv()) {
    if (payload::is_drain_marker(p)) {
      markers.emplace_back(payload::drain_marker_id(p));
      continue;
    }
    int v = std::stoi(std::string(payload::data_of(p)));
    if (v < 0) {
      from_loop.push_back(v);
    } else {
      from_entry.push_back(v);
      if (from_loop.size() < static_cast<std::size_t>(loop_backs)) {
        ++entries_before_last_loop_back;
      }
    }
  }
  EXPECT_LE(entries_before_last_loop_back, held_at_most);
  std::vector<int> want_entry(entries);
  std::iota(want_entry.begin(), want_entry.end(), 0);
  std::vector<int> want_loop(loop_backs);
  std::iota(want_loop.begin(), want_loop.end(), -loop_backs);
  std::reverse(want_loop.begin(), want_loop.end());
  EXPECT_EQ(from_entry, want_entry);
  EXPECT_EQ(from_loop, want_loop);
  // Both inputs ended with EOF: one probe, then the end.
  EXPECT_EQ(markers, std::vector<std::string>{"m"});
  EXPECT_EQ(rig.join(), nullptr);
}

// A countdown loop under back-pressure: every socket bounded, the body
// handing each value back until its count reaches zero. The loop-back must
// never wait for the output, or the loop would wait on itself; the entry
// waits for it. Every value leaves the loop once, and the loop ends.
TEST(InlineMerge, CountdownLoopOfManyValuesDeliversEveryValueAndEnds) {
  constexpr int values = 20000;
  constexpr int rounds = 4;
  // A value is id * 8 + the rounds it has still to go.
  constexpr int round_bits = 8;
  static_assert(rounds < round_bits);
  Merge_rig rig(/*unlimited_inputs=*/false);
  rig.start();
  std::vector<int> left;
  std::vector<std::string> markers;
  std::string body_error;
  // The loop's body (and the reader of its exit): counts each value down
  // and hands it back, lets it out at zero, sends the merge's probes round
  // the loop, and at the merge's EOF ends the loop-back stream in turn.
  std::jthread body([&] {
    try {
      for (std::string p = rig.recv(); !p.empty(); p = rig.recv()) {
        if (payload::is_drain_marker(p)) {
          markers.emplace_back(payload::drain_marker_id(p));
          rig.send("in1", p);
          continue;
        }
        int v = std::stoi(std::string(payload::data_of(p)));
        if (v % round_bits == 0) {
          left.push_back(v / round_bits);
        } else {
          rig.send("in1", std::to_string(v - 1));
        }
      }
      rig.send("in1", "");
    } catch (const std::exception& e) {
      body_error = e.what();
    }
  });
  // The entry's producer, held back whenever the loop is busy.
  for (int i = 0; i < values; ++i) {
    rig.send("in0", std::to_string(i * round_bits + rounds));
  }
  rig.send("in0", "");
  body.join();
  EXPECT_EQ(body_error, "");
  std::sort(left.begin(), left.end());
  std::vector<int> want(values);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(left, want);
  // At least the first probe went round; the last one found the loop quiet.
  EXPECT_FALSE(markers.empty());
  EXPECT_EQ(rig.join(), nullptr);
}

runtime::routing::Process barrier_process(std::size_t n) {
  std::vector<syntax::Type_expr_ptr> factors(n, prim(Prim::json));
  auto t = stream_of(syntax::make_product(factors));
  return make_process("b", {Kind::barrier}, t, t, syntax::Structural::barrier);
}

TEST(InlineBarrier, JoinsOneValuePerInputInInputOrder) {
  Harness h(barrier_process(2), {"in0", "in1"}, {"out"});
  h.start();
  provenance::Trace ta = provenance::endpoint("s0", "a");
  provenance::Trace tb = provenance::endpoint("s0", "b");
  provenance::Trace tx = provenance::endpoint("s1", "x");
  h.send("in0", "\"a\"", ta);
  h.send("in0", "\"b\"", tb);
  h.send("in1", "\"x\"", tx);
  payload::Traced_message first = h.recv("out");
  EXPECT_EQ(first.data, "[\"a\",\"x\"]");
  EXPECT_EQ(first.topic, "b");
  EXPECT_TRUE(provenance::trace_eq(first.trace, provenance::join("b", {ta, tx})));
  // b was held until the next value on input 1.
  h.send("in1", "\"y\"");
  EXPECT_EQ(h.recv("out").data, "[\"b\",\"y\"]");
  h.send_eof("in0");
  h.send_eof("in1");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineBarrier, SendsTheEmptyTraceInsteadOfAnOverlongOne) {
  Harness h(barrier_process(2), {"in0", "in1"}, {"out"});
  h.start();
  // A trace as a feedback loop grows it: one step per lap.
  provenance::Trace deep = provenance::endpoint("s0", "a");
  for (int lap = 0; lap < 60; ++lap) {
    deep = provenance::stamp("a_feedback_merge_with_a_rather_long_process_name", "merge", deep);
  }
  ASSERT_GT(provenance::to_text(deep).size(), 4096u);
  provenance::Trace small = provenance::endpoint("s1", "x");
  h.send("in0", "1", deep);
  h.send("in1", "2", small);
  payload::Traced_message joined = h.recv("out");
  EXPECT_EQ(joined.data, "[1,2]");
  EXPECT_TRUE(provenance::trace_eq(joined.trace, provenance::empty()));
  // A short trace is joined as usual.
  h.send("in0", "3", small);
  h.send("in1", "4", small);
  payload::Traced_message next = h.recv("out");
  EXPECT_EQ(next.data, "[3,4]");
  EXPECT_TRUE(provenance::trace_eq(next.trace, provenance::join("b", {small, small})));
  h.send_eof("in0");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  h.send_eof("in1");
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineBarrier, EndOfStreamAfterAHeldValueFollowsTheNextArray) {
  Harness h(barrier_process(2), {"in0", "in1"}, {"out"});
  h.start();
  h.send("in0", "1");
  h.send_eof("in0");
  h.send("in1", "2");
  EXPECT_EQ(h.recv_until_eof("out"), (std::vector<std::string>{"[1,2]", "EOF"}));
  h.send_eof("in1");
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineBarrier, EndOfStreamWithAnEmptySlotPropagatesAtOnce) {
  Log_capture logs;
  Harness h(barrier_process(2), {"in0", "in1"}, {"out"});
  h.start();
  h.send("in0", "1");
  h.send_eof("in1");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  h.send_eof("in0");
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_TRUE(logs.contains(R"({"log":"debug","event":"barrier[b]","event":"eof_propagate"})"));
}

TEST(InlineBarrier, HoldsDrainMarkersUntilEveryInputHasOne) {
  Log_capture logs;
  Harness h(barrier_process(3), {"in0", "in1", "in2"}, {"out"});
  h.start();
  h.send_marker("in1", "p1");
  h.send_marker("in0", "p0");
  h.send("in0", "0");
  h.send("in1", "1");
  h.send("in2", "2");
  // The array goes out while the markers are still held.
  EXPECT_EQ(h.recv("out").data, "[0,1,2]");
  h.send_marker("in2", "p2");
  EXPECT_EQ(h.recv("out").data, payload::make_drain_marker("p0"));
  EXPECT_EQ(h.recv("out").data, payload::make_drain_marker("p1"));
  EXPECT_EQ(h.recv("out").data, payload::make_drain_marker("p2"));
  for (const char* port : {"in0", "in1", "in2"}) {
    h.send_eof(port);
  }
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
  std::vector<std::string> lines = logs.lines_of("barrier[b]");
  // The first two markers came on different inputs, in either order.
  ASSERT_GE(lines.size(), 2u);
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"log":"debug","event":"barrier[b]","event":"drain_hold","arm":0,"collective":false})",
          R"({"log":"debug","event":"barrier[b]","event":"drain_hold","arm":1,"collective":false})",
          R"({"log":"debug","event":"barrier[b]","event":"drain_hold","arm":2,"collective":true})",
          R"({"log":"debug","event":"barrier[b]","event":"drain_release"})",
          R"({"log":"debug","event":"barrier[b]","event":"eof_propagate"})"}));
}

TEST(InlineBarrier, MarkersAfterEndOfStreamAreIgnoredAndEndOfStreamGoesOnce) {
  Log_capture logs;
  Harness h(barrier_process(2), {"in0", "in1"}, {"out"});
  h.start();
  h.send_marker("in0", "p0");
  ASSERT_NE(logs.wait_for(R"("event":"drain_hold")"), "");
  h.send_eof("in1");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  h.send_marker("in0", "q0");
  h.send_eof("in0");
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_EQ(
      logs.lines_of("barrier[b]"),
      (std::vector<std::string>{
          R"({"log":"debug","event":"barrier[b]","event":"drain_hold","arm":0,"collective":false})",
          R"({"log":"debug","event":"barrier[b]","event":"eof_propagate"})"}));
}

TEST(InlineBarrier, ReaderWaitingForItsSlotStopsOnceEndOfStreamIsSent) {
  Harness h(barrier_process(2), {"in0", "in1"}, {"out"});
  h.start();
  h.send("in0", "1");
  h.send("in0", "2");
  h.send("in0", "3");
  h.send("in1", "10");
  EXPECT_EQ(h.recv("out").data, "[1,10]");
  // 2 fills slot 0 again and the reader of input 0 waits with 3 for it to
  // empty. Input 1 ends with its slot empty: EOF goes out at once and no
  // array can follow, so that reader stops although input 0 never ends.
  h.send_eof("in1");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineBarrier, OutputClosingMidRunShutsEveryInputDown) {
  Log_capture logs;
  Harness h(barrier_process(2), {"in0", "in1"}, {"out"});
  std::atomic<zmq::Socket*> out = nullptr;
  h.start([&](std::stop_token st, Inline_process& ip) {
    out = &ip.outputs.at("out");
    run(st, ip);
  });
  h.send("in0", "1");
  h.send("in1", "10");
  EXPECT_EQ(h.recv("out").data, "[1,10]");
  ASSERT_NE(out.load(), nullptr);
  zmq::request_socket_shutdown(*out.load());
  // The next array cannot be sent; meanwhile the reader of input 0 waits
  // with 4 for its slot, and the reader of input 1 waits for input.
  h.send("in0", "2");
  h.send("in0", "3");
  h.send("in0", "4");
  h.send("in1", "20");
  // Neither input ends: the barrier's own shutdown of them ends it.
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_EQ(
      logs.lines_of("output_closed"),
      std::vector<std::string>{
          R"({"log":"debug","event":"barrier[b]","event":"output_closed","detail":"shutdown requested"})"});
  EXPECT_TRUE(logs.contains(
      R"({"log":"debug","event":"barrier[b]/1","event":"cancelled","detail":"shutdown requested"})"));
}

TEST(InlineBarrier, InputThatIsNotAProductIsRefusedAtStart) {
  language::validation::Type_env env;
  auto p = make_process("b", {Kind::barrier}, stream_of(prim(Prim::int_)),
                        stream_of(prim(Prim::int_)), syntax::Structural::barrier);
  try {
    check_process(p, env);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "barrier: expected product input");
  }
}

runtime::routing::Process choice_tagger_process() {
  return make_process("ct", {Kind::choice_tagger},
                      stream_of(syntax::make_product({prim(Prim::string), prim(Prim::int_)})),
                      stream_of(prim(Prim::json)),
                      syntax::impl::Choice_tagger{{{"a", {}}, {"b", {5, 6}}}});
}

TEST(InlineChoiceTagger, TagsPayloadsWithTheCurrentLabel) {
  Harness h(choice_tagger_process(), {"label_in", "in"}, {"out"});
  h.start();
  provenance::Trace t = provenance::endpoint("src", "1");
  h.send("label_in", "\"b\"");
  h.send("in", "10", t);
  payload::Traced_message first = h.recv("out");
  EXPECT_EQ(first.data, R"({"__label":"b","__step":5,"payload":10})");
  EXPECT_TRUE(provenance::trace_eq(first.trace, provenance::stamp("ct", "choice_tagger", t)));
  h.send("in", "11");
  EXPECT_EQ(h.recv("out").data, R"({"__label":"b","__step":6,"payload":11})");
  // "b" is used up after its two steps; "a" counts without limit.
  h.send("label_in", "\"a\"");
  h.send("in", "12");
  h.send("in", "13");
  EXPECT_EQ(h.recv("out").data, R"({"__label":"a","__step":0,"payload":12})");
  EXPECT_EQ(h.recv("out").data, R"({"__label":"a","__step":1,"payload":13})");
  h.send_eof("in");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
}

TEST(InlineChoiceTagger, LabelStreamEndingAfterTheLastStepEndsTheOutput) {
  Harness h(choice_tagger_process(), {"label_in", "in"}, {"out"});
  h.start();
  h.send("label_in", "\"b\"");
  h.send_eof("label_in");
  h.send("in", "1");
  h.send("in", "2");
  EXPECT_EQ(h.recv_until_eof("out"),
            (std::vector<std::string>{R"({"__label":"b","__step":5,"payload":1})",
                                      R"({"__label":"b","__step":6,"payload":2})", "EOF"}));
  EXPECT_EQ(h.join(), nullptr);
}

struct Choice_fatal_case {
  const char* label;
  std::vector<std::pair<std::string, std::string>> sends;
  std::string line;
  // The label stream's end also shuts the payload input down, so the payload
  // may never be read: the operator then ends without an error.
  bool may_end_quietly = false;
};

TEST(InlineChoiceTagger, FatalErrors) {
  Choice_fatal_case cases[] = {
      {"label not a string",
       {{"label_in", "1"}},
       R"({"log":"error","event":"choice_tagger[ct]/label","error":"choice_tagger: expected label string","value":1})"},
      {"unknown label",
       {{"label_in", "\"zz\""}},
       R"({"log":"error","event":"choice_tagger[ct]/label","error":"choice_tagger: unknown label zz"})"},
      {"payload of the wrong type",
       {{"in", "\"s\""}},
       R"({"log":"error","event":"choice_tagger[ct]/payload","error":"  - (root): expected integer","value":"s"})"},
      {"payload after the label stream closed",
       {{"label_in", ""}, {"in", "1"}},
       R"({"log":"error","event":"choice_tagger[ct]/payload","error":"choice_tagger: payload arrived after label stream closed"})",
       true},
  };
  for (const Choice_fatal_case& c : cases) {
    SCOPED_TRACE(c.label);
    Log_capture logs;
    Harness h(choice_tagger_process(), {"label_in", "in"}, {"out"});
    h.start();
    for (const auto& [port, text] : c.sends) {
      if (text.empty()) {
        h.send_eof(port);
      } else {
        h.send(port, text);
      }
    }
    std::exception_ptr e = h.join();
    std::vector<std::string> errors;
    for (const std::string& l : logs.lines()) {
      if (l.rfind(R"({"log":"error")", 0) == 0) {
        errors.push_back(l);
      }
    }
    if (c.may_end_quietly && e == nullptr) {
      EXPECT_EQ(errors, std::vector<std::string>{});
      continue;
    }
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(errors, std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace fabric::inline_
