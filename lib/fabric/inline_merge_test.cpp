#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "lib/fabric/inline.h"
#include "lib/fabric/inline_internal.h"
#include "lib/fabric/inline_test_support.h"

namespace fabric::inline_ {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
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

// A merge's readers hand payloads to its sender through an outbox; a
// bounded one makes fast readers wait instead of piling up everything.
TEST(Outbox, BoundedPushWaitsForRoomInOrderAndCloseReleasesIt) {
  {
    Outbox outbox(1, 2);
    outbox.push("a");
    outbox.push("b");
    std::jthread late([&] { outbox.push("c"); });
    EXPECT_EQ(outbox.pop({}), "a");
    late.join();
    EXPECT_EQ(outbox.pop({}), "b");
    EXPECT_EQ(outbox.pop({}), "c");
  }
  {
    Outbox outbox(1, 2);
    outbox.push("a");
    outbox.push("b");
    std::jthread blocked([&] { outbox.push("c"); });
    outbox.close();
    blocked.join();
    outbox.reader_done();
    // What was queued still leaves; what waited for room is dropped.
    EXPECT_EQ(outbox.pop({}), "a");
    EXPECT_EQ(outbox.pop({}), "b");
    EXPECT_EQ(outbox.pop({}), std::nullopt);
  }
  {
    Outbox feedback(1, Outbox::unbounded);
    for (std::size_t i = 0; i < Outbox::default_capacity + 5; ++i) {
      feedback.push(std::to_string(i));
    }
    feedback.reader_done();
    std::size_t n = 0;
    while (feedback.pop({})) {
      ++n;
    }
    EXPECT_EQ(n, Outbox::default_capacity + 5);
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
