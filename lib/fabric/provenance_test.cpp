/*
 * Tests the provenance trace API end to end: the form and uniqueness of fresh identifiers, exact
 * JSON text and round trips through to_json, to_text, of_json and of_text, the error messages for
 * malformed input, and depth-first origin and msg_id walks. Most tests run table-driven cases and
 * compare the general JSON path with the stored-text path, so the two must agree on every case.
 * The last test checks that wrapping a received trace's text with Step's head and tail gives the
 * same text as stamping the trace once it is read.
 */
#include "lib/fabric/provenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lib/language/json.h"

namespace fabric::provenance {
namespace {

namespace json = language::json;

// Serialises through the general JSON writer, so comparing it with to_text checks each node's
// stored text against to_json.
std::string text_of(const Trace& t) { return json::to_string(to_json(t)); }

TEST(Provenance, FreshIdsAreFourGroupsOfThirtyBitHex) {
  // A 30-bit number in eight hex digits leaves the top two bits zero, so each group's first digit
  // is 0 to 3.
  const std::regex form("([0-3][0-9a-f]{7}){4}");
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(fresh_id());
    SCOPED_TRACE(ids.back());
    EXPECT_TRUE(std::regex_match(ids.back(), form));
  }
  std::sort(ids.begin(), ids.end());
  // After sorting, std::unique returns end only when no two neighbours are equal, meaning all 50
  // identifiers differ.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_TRUE(
      std::regex_match(text_of(stamp_endpoint("in")),
                       std::regex(R"(\{"endpoint":\{"name":"in","msg_id":"[0-9a-f]{32}"\}\})")));
}

TEST(Provenance, JsonFormRoundTrips) {
  const Trace a = endpoint("a", "id-a");
  const Trace b = endpoint("b", "id-b");
  struct Case {
    Trace trace;
    std::string text;
  };
  const Case cases[] = {
      {empty(), R"({"empty":{}})"},
      {a, R"({"endpoint":{"name":"a","msg_id":"id-a"}})"},
      {endpoint("q\"\n", ""), R"({"endpoint":{"name":"q\"\n","msg_id":""}})"},
      {stamp("f", "map", a),
       R"({"step":{"name":"f","kind":"map","child":{"endpoint":{"name":"a","msg_id":"id-a"}}}})"},
      {join("j", {a, stamp("g", "agent", b)}),
       R"({"join":{"name":"j","children":[{"endpoint":{"name":"a","msg_id":"id-a"}},)"
       R"({"step":{"name":"g","kind":"agent","child":{"endpoint":{"name":"b","msg_id":"id-b"}}}}]}})"},
      {join("none", {}), R"({"join":{"name":"none","children":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(c.trace), c.text);
    EXPECT_EQ(to_text(c.trace), c.text);
    // Each case is read back twice: of_json from a parsed value, and of_text from the text, which
    // here is in the written form.
    Trace back = of_json(json::parse(c.text));
    EXPECT_TRUE(trace_eq(back, c.trace));
    EXPECT_EQ(text_of(back), c.text);
    Trace read = of_text(c.text);
    EXPECT_TRUE(trace_eq(read, c.trace));
    EXPECT_EQ(origin_names(read), origin_names(c.trace));
  }
  // Traces with the same shape but a different endpoint name or step kind must compare unequal.
  EXPECT_FALSE(trace_eq(a, b));
  EXPECT_FALSE(trace_eq(stamp("f", "map", a), stamp("f", "filter", a)));
}

TEST(Provenance, OfJsonReportsWhatIsWrong) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {"5", "expected JSON object, got: 5"},
      {R"(["x"])", R"(expected JSON object, got: ["x"])"},
      {"{}", "unknown node type: {}"},
      {R"({"unknown":{}})", R"(unknown node type: {"unknown":{}})"},
      {R"({"endpoint":{}})", "endpoint: missing name"},
      {R"({"endpoint":5})", "endpoint: missing name"},
      {R"({"endpoint":{"name":1,"msg_id":"x"}})", "endpoint: missing name"},
      {R"({"endpoint":{"name":"a"}})", "endpoint: missing msg_id"},
      {R"({"endpoint":{"name":"a","msg_id":null}})", "endpoint: missing msg_id"},
      {R"({"step":{"kind":"k","child":{"empty":{}}}})", "step: missing name"},
      {R"({"step":{"name":"s","child":{"empty":{}}}})", "step: missing kind"},
      {R"({"step":{"name":"s","kind":"k"}})", "step: missing child"},
      {R"({"step":{"name":"s","kind":"k","child":"x"}})", "step: missing child"},
      {R"({"step":{"name":"s","kind":"k","child":{"bad":1}}})", R"(unknown node type: {"bad":1})"},
      {R"({"join":{"children":[]}})", "join: missing name"},
      {R"({"join":{"name":"j"}})", "join: missing children"},
      {R"({"join":{"name":"j","children":{}}})", "join: missing children"},
      {R"({"join":{"name":"j","children":[7]}})", "expected JSON object, got: 7"},
      // Keys are tried in the order endpoint, step, join, empty.
      {R"({"empty":{},"endpoint":{}})", "endpoint: missing name"},
      {R"({"join":{"name":"j","children":[]},"step":{"name":"s"}})", "step: missing kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each bad input must raise the same message from of_json and from of_text, whichever reader
    // of_text uses.
    try {
      of_json(json::parse(c.json));
      ADD_FAILURE() << "no Provenance_error";
    } catch (const Provenance_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    try {
      of_text(c.json);
      ADD_FAILURE() << "of_text: no Provenance_error";
    } catch (const Provenance_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The outermost brace is never closed, so parsing fails before any node check and the error is a
  // Parse_error, not a Provenance_error.
  EXPECT_THROW(of_text(R"({"step":{"name":"s","kind":"k","child":{"empty":{}}})"),
               json::Parse_error);
  // Only the first node type counts; the others are not looked at.
  EXPECT_TRUE(trace_eq(of_json(json::parse(R"({"empty":5,"other":{}})")), empty()));
}

// Text that is not in the exact written form is read as general JSON, so
// of_text always agrees with of_json.
TEST(Provenance, OfTextAgreesWithOfJsonOffTheWrittenForm) {
  std::string deep = R"({"endpoint":{"name":"e","msg_id":"m"}})";
  // Deeper than the direct reader goes, within what JSON parsing accepts.
  for (int i = 0; i < 220; ++i) {
    // Each pass wraps the text in one more step, so the endpoint ends up 220 steps deep.
    deep = R"({"step":{"name":"s","kind":"id","child":)" + deep + "}}";
  }
  // Each input departs from the written form in some way: leading space, extra members, reordered
  // keys, escapes, non-ASCII bytes, a second node key, or spaces inside an array.
  const std::string inputs[] = {
      R"( {"empty":{}})",
      R"({"empty":{"x":1}})",
      R"({"endpoint":{"msg_id":"m","name":"n"}})",
      R"({"endpoint":{"name":"n","msg_id":"m","extra":true}})",
      R"({"endpoint":{"name":"n\u0041\"","msg_id":"m"}})",
      "{\"endpoint\":{\"name\":\"caf\xc3\xa9\",\"msg_id\":\"m\"}}",
      R"({"step":{"name":"s","kind":"k","child":{"empty":{}}},"join":{}})",
      R"({"join":{"name":"j","children":[ {"empty":{}} ]}})",
      R"({"join":{"name":"j","children":[{"empty":{}},{"endpoint":{"name":"a","msg_id":"b"}}]}})",
      deep,
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 80));
    Trace expected = of_json(json::parse(input));
    Trace read = of_text(input);
    // Comparing to_text puts both results into the single compact form, whichever path built them.
    EXPECT_EQ(to_text(read), to_text(expected));
    EXPECT_EQ(origin_names(read), origin_names(expected));
    EXPECT_EQ(msg_id(read), msg_id(expected));
  }
}

TEST(Provenance, OriginNamesAndMsgIdWalkDepthFirst) {
  const Trace a = endpoint("A", "id-a");
  const Trace b = endpoint("B", "id-b");
  struct Case {
    const char* name;
    Trace trace;
    std::vector<std::string> origins;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"empty", empty(), {}, std::nullopt},
      {"endpoint", a, {"A"}, "id-a"},
      {"join of two", join("j", {a, b}), {"A", "B"}, "id-a"},
      {"step over join",
       stamp("s", "map", join("j", {empty(), stamp("t", "map", b), a})),
       {"B", "A"},
       "id-b"},
      {"join without endpoints",
       join("j", {empty(), stamp("t", "map", empty())}),
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(origin_names(c.trace), c.origins);
    EXPECT_EQ(msg_id(c.trace), c.id);
  }
}

TEST(Provenance, StampingSharesTheChild) {
  const Trace a = endpoint("A", "id-a");
  const Trace s = stamp("s", "map", a);
  const auto& step = std::get<trace::Step>(s->v);
  // The step holds the same child node, not a copy, so stamping allocates only the new node.
  EXPECT_EQ(step.child.get(), a.get());
  EXPECT_EQ(step.name, "s");
  EXPECT_EQ(step.kind, "map");
  // Repeated calls on one thread return the same shared empty node.
  EXPECT_EQ(empty().get(), empty().get());
}

// A hop stamps the trace it received without reading it: the result must be
// what reading it and stamping it gives.
TEST(Provenance, StampingAReceivedTraceEqualsStampingTheTraceItReadsAs) {
  const Trace a = endpoint("A", "id-a");
  const Trace joined = join("j", {stamp("t", "map", a), empty()});
  // Names that need escapes, so the step's text is not a plain concatenation.
  const Step step("p\"1", "i\\d");
  const std::string spaced = R"({ "step": {"name": "s", "kind": "id", "child": {"empty": {}}}})";
  struct Case {
    const char* name;
    std::string text;
    bool written;
  };
  const Case cases[] = {
      {"empty", std::string(to_text(empty())), true},
      {"endpoint", std::string(to_text(a)), true},
      {"join of a step", std::string(to_text(joined)), true},
      {"another spacing", spaced, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace read = of_text(c.text);
    // written() gives a value only for text in the exact to_text form; the spaced case does not
    // qualify, so it is held as the read trace instead.
    std::optional<Received> written = Received::written(c.text);
    ASSERT_EQ(written.has_value(), c.written);
    const Received received = written ? *written : Received(read);
    EXPECT_EQ(received.text(), to_text(read));
    EXPECT_TRUE(trace_eq(received.trace(), read));
    EXPECT_EQ(origin_names(received.trace()), origin_names(read));
    EXPECT_EQ(msg_id(received.trace()), msg_id(read));

    const Trace stamped = stamp("p\"1", "i\\d", read);
    // Whether received text is a view or comes from a held trace, head + text + tail must equal
    // the text of the real stamped trace.
    EXPECT_EQ(std::string(step.head()) + std::string(received.text()) + std::string(Step::tail()),
              to_text(stamped));
    // Parsing the stored text must give the same JSON value as to_json, so the escaped head is
    // valid JSON.
    EXPECT_EQ(to_json(stamped), json::parse(to_text(stamped)));
  }
  // A default-constructed Received has the text of the empty trace.
  EXPECT_EQ(Received().text(), to_text(empty()));
}

}  // namespace
}  // namespace fabric::provenance
