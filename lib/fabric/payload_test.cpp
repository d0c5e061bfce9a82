/*
 * Tests the payload format with gtest. The cases cover the exact bytes of an encoded empty trace,
 * trace bounding, a table of payloads decoded by every reader, kind classification with drain
 * markers, and a round trip over a real push/pull socket pair on an ipc path. Log_capture
 * redirects runtime::log output into a vector, so each case can compare its warning lines with
 * ones built by warning(). u32 and traced assemble traced payloads by hand rather than through the
 * encoder, so the wire format is checked independently of it.
 */
#include "lib/fabric/payload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/language/json.h"
#include "lib/runtime/log.h"
#include "lib/transport/test_support.h"

namespace fabric::payload {
namespace {

namespace json = language::json;
namespace zmq = transport::transport_zmq;
using provenance::Trace;

// Collects the log lines written during one test.
class Log_capture {
 public:
  // Raising the level to debug makes warnings appear whatever level the test process started with;
  // the destructor restores the saved level.
  Log_capture() : saved_level_(runtime::log::get_level()) {
    runtime::log::set_level(runtime::log::Level::debug);
    // The mutex guards lines_ because the output callback may run on whichever thread logs.
    runtime::log::set_output([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Output is reset before the object dies, because the callback captures this.
  ~Log_capture() {
    runtime::log::reset_output();
    runtime::log::set_level(saved_level_);
  }
  std::vector<std::string> take() {
    std::scoped_lock lock(mu_);
    // Exchanging with an empty vector means each take returns only lines written since the
    // previous one.
    return std::exchange(lines_, {});
  }

 private:
  runtime::log::Level saved_level_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Mirrors put_u32: u32(12) is the bytes 00 00 00 0c.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string traced(std::string_view trace_json, std::string_view data) {
  return "\x02" + u32(static_cast<std::uint32_t>(trace_json.size())) + std::string(trace_json) +
         std::string(data);
}

// Yields the parser's own message for text, so the expected warning follows json::parse's wording;
// "<parsed>" if it parses.
std::string parse_error_of(std::string_view text) {
  try {
    json::parse(text);
  } catch (const json::Parse_error& e) {
    return e.what();
  }
  return "<parsed>";
}

// Builds the expected line with log and event first, then fields in the given order, serialized
// like runtime::log output.
std::string warning(std::vector<json::Member> fields) {
  std::vector<json::Member> members = {{"log", json::Value::string("warn")},
                                       {"event", json::Value::string("provenance_decode")}};
  members.insert(members.end(), fields.begin(), fields.end());
  return json::to_string(json::Value::object(std::move(members)));
}

json::Value str(std::string s) { return json::Value::string(std::move(s)); }

TEST(Payload, EmptyTraceEncodesToTheDocumentedBytes) {
  std::string encoded = encode_traced_payload(provenance::empty(), "abc");
  // 0x0c is 12, the byte length of {"empty":{}}.
  EXPECT_EQ(encoded, std::string("\x02\x00\x00\x00\x0c", 5) + R"({"empty":{}})" + "abc");
  Decoded decoded = decode_traced_payload(encoded);
  EXPECT_TRUE(provenance::trace_eq(decoded.trace, provenance::empty()));
  EXPECT_EQ(decoded.data, "abc");
}

TEST(Payload, AnOverlongTraceGivesWayToTheEmptyOne) {
  provenance::Trace small = provenance::endpoint("s0", "a");
  const std::string short_traced = encode_traced_payload(small, "1");
  // A limit equal to this keeps the trace; one less replaces it.
  const std::size_t small_len = provenance::to_text(small).size();
  std::string scratch;
  // Within the limit, and anything that is not traced, passes unchanged.
  EXPECT_EQ(with_bounded_trace(short_traced, small_len, scratch), short_traced);
  EXPECT_EQ(with_bounded_trace("plain", 0, scratch), "plain");
  EXPECT_EQ(with_bounded_trace("", 0, scratch), "");
  // Beyond it, the same data with the empty trace.
  std::string_view bounded = with_bounded_trace(short_traced, small_len - 1, scratch);
  EXPECT_EQ(bounded, encode_traced_payload(provenance::empty(), "1"));
  // A header whose length runs past the end is left for the reader to report.
  const std::string truncated = short_traced.substr(0, short_traced.size() - 3);
  EXPECT_EQ(with_bounded_trace(truncated, 0, scratch), truncated);
}

TEST(Payload, DecodingKeepsEveryMessage) {
  const std::string endpoint_json = R"({"endpoint":{"name":"in","msg_id":"m1"}})";
  // The header claims 16 trace bytes but only 2 follow; 1 + 4 + 2 = 7 is the payload_len in the
  // expected warning.
  const std::string truncated = "\x02" + u32(16) + "{}";
  struct Case {
    const char* name;
    std::string payload;
    std::string trace_json;
    std::string data;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"end of stream", "", R"({"empty":{}})", "", {}},
      {"plain data", R"({"x":1})", R"({"empty":{}})", R"({"x":1})", {}},
      {"too short for the header",
       "\x02"
       "abc",
       R"({"empty":{}})",
       "\x02"
       "abc",
       {}},
      {"drain marker",
       "\x01"
       "m",
       R"({"empty":{}})",
       "\x01"
       "m",
       {}},
      {"zero trace length", traced("", "data"), R"({"empty":{}})", "data", {}},
      {"traced", traced(endpoint_json, "[1,2]"), endpoint_json, "[1,2]", {}},
      {"traced, no data", traced(endpoint_json, ""), endpoint_json, "", {}},
      {"traced in another spacing",
       traced(R"({ "endpoint" : {"name":"in", "msg_id":"m1"} })", "7"),
       endpoint_json,
       "7",
       {}},
      {"truncated",
       truncated,
       R"({"empty":{}})",
       truncated,
       {warning({{"error", str("truncated v2 payload")},
                 {"trace_len", json::Value::integer(16)},
                 {"payload_len", json::Value::integer(7)}})}},
      {"bad JSON",
       traced("{x}", "data"),
       R"({"empty":{}})",
       "data",
       {warning({{"error", str(parse_error_of("{x}"))}})}},
      {"unknown node",
       traced(R"({"unknown":{}})", "data"),
       R"({"empty":{}})",
       "data",
       {warning({{"error", str(R"(unknown node type: {"unknown":{}})")}})}},
      {"bad node",
       traced(R"({"step":{"name":"s"}})", "d"),
       R"({"empty":{}})",
       "d",
       {warning({{"error", str("step: missing kind")}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Readers that want only the data get the same data.
      Log_capture quiet;
      EXPECT_EQ(data_of(c.payload), c.data);
    }
    Log_capture log;
    Decoded decoded = decode_traced_payload(c.payload);
    // Compares through the compact JSON text, so the differently spaced case must come back as
    // endpoint_json.
    EXPECT_EQ(json::to_string(provenance::to_json(decoded.trace)), c.trace_json);
    EXPECT_EQ(decoded.data, c.data);
    EXPECT_EQ(log.take(), c.warnings);

    // A hop that stamps the trace as received sends what stamping the
    // decoded trace would.
    Decoded_received received = decode_received(c.payload);
    EXPECT_EQ(received.trace.text(), c.trace_json);
    EXPECT_EQ(received.data, c.data);
    EXPECT_EQ(log.take(), c.warnings);
    const provenance::Step step("hop", "id");
    // Stamping the received text directly must produce the same bytes as stamping the decoded
    // trace.
    EXPECT_EQ(encode_stamped_payload(step, received.trace, received.data),
              encode_traced_payload(provenance::stamp("hop", "id", decoded.trace), c.data));
  }
}

TEST(Payload, KindsAndDrainMarkers) {
  struct Case {
    std::string payload;
    Payload_kind kind;
  };
  const Case cases[] = {
      {"", Payload_kind::eof},
      {"\x01", Payload_kind::drain_marker},
      {"\x01"
       "id",
       Payload_kind::drain_marker},
      {std::string("\x02\0\0\0", 4), Payload_kind::plain},
      {std::string("\x02\0\0\0\0", 5), Payload_kind::traced},
      {"data", Payload_kind::plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(kind_of(c.payload), c.kind);
    EXPECT_EQ(is_eof(c.payload), c.kind == Payload_kind::eof);
    EXPECT_EQ(is_drain_marker(c.payload), c.kind == Payload_kind::drain_marker);
  }
  std::string marker = make_drain_marker("batch-7");
  EXPECT_EQ(marker,
            "\x01"
            "batch-7");
  EXPECT_EQ(drain_marker_id(marker), "batch-7");
  // An empty id round-trips: the marker is just the tag byte.
  EXPECT_EQ(drain_marker_id(make_drain_marker("")), "");
}

TEST(Payload, TracedMessagesMarkersAndEndOfStreamCrossASocket) {
  transport::test_support::Temp_dir dir;
  zmq::Context ctx = zmq::create_context();
  zmq::Socket pull = zmq::pull_socket(ctx);
  zmq::bind(pull, dir.ipc("pipe"));
  zmq::Socket push = zmq::push_socket(ctx);
  zmq::connect(push, dir.ipc("pipe"));
  // Nothing has been sent yet, so the non-blocking receive returns nothing.
  EXPECT_FALSE(try_recv_with_trace(pull));

  const Trace trace = provenance::stamp("f", "map", provenance::endpoint("in", "m1"));
  send_with_trace(push, "route", trace, R"({"v":1})");
  send_drain_marker(push, "route", "d1");
  send_eof(push, "route");

  Traced_message got = recv_with_trace(pull);
  EXPECT_EQ(got.topic, "route");
  EXPECT_TRUE(provenance::trace_eq(got.trace, trace));
  EXPECT_EQ(got.data, R"({"v":1})");

  // Read with plain zmq::recv to check the marker bytes as they arrived.
  zmq::Message marker = zmq::recv(pull);
  ASSERT_TRUE(is_drain_marker(marker.payload));
  EXPECT_EQ(drain_marker_id(marker.payload), "d1");

  Traced_message end = recv_with_trace(pull);
  EXPECT_EQ(end.topic, "route");
  EXPECT_TRUE(is_eof(end.data));

  send_with_trace(push, "t", provenance::stamp_endpoint("in"), "x");
  std::optional<Traced_message> later;
  // try_recv_with_trace does not block, so the loop polls until the message arrives or 20 seconds
  // pass.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(later = try_recv_with_trace(pull)) && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->topic, "t");
  // stamp_endpoint picks a fresh msg_id, so only the origin name is checked.
  EXPECT_EQ(provenance::origin_names(later->trace), std::vector<std::string>{"in"});
  EXPECT_EQ(later->data, "x");
}

}  // namespace
}  // namespace fabric::payload
