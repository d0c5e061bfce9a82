/*
 * Tests for pin keys and their ordering, the backward history search, the two pin output forms,
 * key escaping and the tool schemas. JSON inputs are built from text with J and from the call,
 * result, message and text_message helpers, which build the block and message shapes that
 * find_tool_result reads.
 */
#include "lib/agent/pinning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::pinning {
namespace {

namespace json = language::json;
using json::Value;

// Parses JSON text into a Value, so cases can be written as literal JSON.
Value J(std::string_view text) { return json::parse(text); }

// Each case gives raw arguments and the exact compact text expected as the key's arguments.
TEST(Pinning, CanonicalKeySortsMembersAndMakesWholeFloatsIntegers) {
  struct Case {
    const char* arguments;
    const char* canonical;
  };
  // -0.0 is a whole float, so it becomes the integer 0; 1e300 is outside the 64-bit range and
  // 12345678901234567891 is not a float, so both print as parsed.
  const Case cases[] = {
      {R"({"b": 1, "a": 2.0})", R"({"a":2,"b":1})"},
      {R"({"a": 2, "b": 1})", R"({"a":2,"b":1})"},
      // Nested all the way down; arrays keep their order.
      {R"({"z": [{"y": 3.0, "x": [2.5, -0.0]}], "m": {"d": 1e2, "c": null}})",
       R"({"m":{"c":null,"d":100},"z":[{"x":[2.5,0],"y":3}]})"},
      // Equal keys keep their relative order.
      {R"({"b": 1, "a": 0, "b": 2})", R"({"a":0,"b":1,"b":2})"},
      // Byte order: upper case before lower case, ASCII before UTF-8.
      {R"({"é": 1, "a": 1, "B": 1})", R"({"B":1,"a":1,"é":1})"},
      // Not whole, too large for 64 bits, or not a float: unchanged.
      {R"([1.5, 1e300, "2.0", 12345678901234567891, true])",
       R"([1.5,1e+300,"2.0",12345678901234567891,true])"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(canonical_key("read", J(c.arguments)),
              (Pin_key{.tool = "read", .arguments = c.canonical}));
  }
  EXPECT_EQ(to_string(canonical_key("read", J(R"({"b": 1, "a": 2.0})"))), R"(read({"a":2,"b":1}))");
  // A default Value stands for absent arguments and prints as null.
  EXPECT_EQ(to_string(canonical_key("list", Value())), "list(null)");
}

// Checks compare in both directions for every pair of the list and that the pin table iterates in
// the same order.
TEST(Pinning, KeysOrderByToolThenArgumentsByteByByte) {
  const std::vector<Pin_key> ordered = {
      {.tool = "grep", .arguments = "{\"z\":1}"},
      {.tool = "read", .arguments = "{\"a\":1}"},
      {.tool = "read", .arguments = "{\"a\":2}"},
      {.tool = "read", .arguments = "{\"\xc3\xa9\":1}"},
      {.tool = "read\xc3\xa9", .arguments = "null"},
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(compare(ordered[i], ordered[i]), 0);
    for (std::size_t j = i + 1; j < ordered.size(); ++j) {
      SCOPED_TRACE(to_string(ordered[i]) + " < " + to_string(ordered[j]));
      EXPECT_LT(compare(ordered[i], ordered[j]), 0);
      EXPECT_GT(compare(ordered[j], ordered[i]), 0);
    }
  }
  Pin_table table;
  // Inserting in reverse proves that the table orders by compare, not by insertion.
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    table.emplace(*it,
                  Pin_entry{.tool = it->tool, .arguments = Value(), .content = "", .sequence = 0});
  }
  std::vector<Pin_key> keys;
  for (const auto& [key, entry] : table) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, ordered);
}

// A tool_use block with id, name and JSON input.
Value call(std::string_view id, std::string_view name, std::string_view input) {
  return Value::object({{.key = "type", .value = Value::string("tool_use")},
                        {.key = "id", .value = Value::string(std::string(id))},
                        {.key = "name", .value = Value::string(std::string(name))},
                        {.key = "input", .value = J(input)}});
}

// A tool_result block with string content, the only content tool_results accepts.
Value result(std::string_view id, std::string_view content) {
  return Value::object({{.key = "type", .value = Value::string("tool_result")},
                        {.key = "tool_use_id", .value = Value::string(std::string(id))},
                        {.key = "content", .value = Value::string(std::string(content))},
                        {.key = "is_error", .value = Value::boolean(false)}});
}

// A message whose content is a list of blocks.
Value message(std::string_view role, std::vector<Value> blocks) {
  return Value::object({{.key = "role", .value = Value::string(std::string(role))},
                        {.key = "content", .value = Value::array(std::move(blocks))}});
}

// A message whose content is a string, which list_content treats as holding no blocks.
Value text_message(std::string_view role, std::string_view text) {
  return Value::object({{.key = "role", .value = Value::string(std::string(role))},
                        {.key = "content", .value = Value::string(std::string(text))}});
}

// The read calls t1 and t3 have the same canonical arguments; the search reaches t3's pair first
// because it walks from the newest message.
TEST(Pinning, FindToolResultTakesTheNewestMatchingCall) {
  const std::vector<Value> history = {
      text_message("user", "\"start\""),
      message("assistant", {call("t1", "read", R"({"path":"a","n":2.0})")}),
      message("user", {result("t1", "old a")}),
      message("assistant", {call("t2", "grep", R"({"pattern":"x"})"),
                            call("t3", "read", R"({"n":2,"path":"a"})")}),
      message("user", {result("t2", "grep x"), result("t3", "new a"), result("t3", "second")}),
      message("assistant", {Value::object({{.key = "type", .value = Value::string("text")},
                                           {.key = "text", .value = Value::string("done")}})}),
  };
  // Message 4 has two results for t3; the first one, "new a", is returned.
  EXPECT_EQ(find_tool_result(history, "read", J(R"({"path":"a","n":2})")), "new a");
  EXPECT_EQ(find_tool_result(history, "grep", J(R"({"pattern":"x"})")), "grep x");
  EXPECT_EQ(find_tool_result(history, "read", J(R"({"path":"b","n":2})")), std::nullopt);
  EXPECT_EQ(find_tool_result(history, "write", J(R"({"path":"a","n":2})")), std::nullopt);
  // An empty history returns nothing without looking at any message.
  EXPECT_EQ(find_tool_result({}, "read", Value()), std::nullopt);
}

// Each case exercises one rule of how a result message is paired with the message before it.
TEST(Pinning, FindToolResultOnlyPairsResultsWithTheCallJustBefore) {
  const Value old_call = message("assistant", {call("t1", "read", R"({"path":"a"})")});
  const Value old_result = message("user", {result("t1", "found")});
  struct Case {
    const char* name;
    std::vector<Value> history;
    std::optional<std::string> found;
  };
  // In the third case, the stray results are paired with the text user message before them, which
  // has no blocks; both are passed over and the older pair gives "found". In the fourth, t9 is the
  // first matching call and has no result, so t1's result is never used. In the last, the result
  // with list content is not a result, so that message and the assistant call before it are each
  // passed over singly.
  const Case cases[] = {
      {"results with nothing before them", {old_result}, std::nullopt},
      {"a call and its results", {old_call, old_result}, "found"},
      {"a user message before the results is passed over with them",
       {old_call, old_result, text_message("user", "x"), message("user", {result("t1", "stray")})},
       "found"},
      {"the first matching call's id has no result",
       {message("assistant",
                {call("t9", "read", R"({"path":"a"})"), call("t1", "read", R"({"path":"a"})")}),
        message("user", {result("t1", "second call")})},
       std::nullopt},
      {"an assistant message with text content",
       {old_call, old_result, text_message("assistant", "hi"),
        message("user", {result("t1", "no call")})},
       "found"},
      {"result blocks without string content are not results",
       {old_call, old_result, message("assistant", {call("t2", "read", R"({"path":"a"})")}),
        message("user", {Value::object({{.key = "type", .value = Value::string("tool_result")},
                                        {.key = "tool_use_id", .value = Value::string("t2")},
                                        {.key = "content", .value = J("[1]")}})})},
       "found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_tool_result(c.history, "read", J(R"({"path":"a"})")), c.found);
  }
}

// Three pins whose table (key) order is grep, list, read while their sequences order them read,
// list, grep.
Pin_table three_pins() {
  Pin_table table;
  auto add = [&table](std::string tool, std::string_view arguments, std::string content,
                      std::int64_t sequence) {
    Value args = J(arguments);
    table.emplace(
        canonical_key(tool, args),
        Pin_entry{
            .tool = tool, .arguments = args, .content = std::move(content), .sequence = sequence});
  };
  // Key order (grep, list, read) differs from the order of pinning.
  add("read", R"({"path":"a.md","n":1.0})", "A \"quoted\"\ntext", 1);
  // Empty content: this pin is kept in the table but left out of both outputs.
  add("list", "{}", "", 2);
  add("grep", R"({"pattern":"x"})", "{\"matches\":[]}", 3);
  return table;
}

TEST(Pinning, SerialisedPinsAreTheOnesWithContentOldestFirst) {
  EXPECT_EQ(
      json::to_string(Value::array(serialise_pins(three_pins()))),
      R"([{"name":"read","arguments":{"path":"a.md","n":1.0},"content":"A \"quoted\"\ntext"},)"
      R"({"name":"grep","arguments":{"pattern":"x"},"content":"{\"matches\":[]}"}])");
  EXPECT_TRUE(serialise_pins({}).empty());
}

// Keys in the message are canonical (n before path, 1.0 as 1) and escaped, while the content goes
// in verbatim.
TEST(Pinning, ReinjectedMessageCarriesEveryPinWithContent) {
  std::optional<Value> m = reinject_pins_as_message(three_pins());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m->find("role"), Value::string("user"));
  EXPECT_EQ(m->find("content")->as_string(),
            "<pinned-documents>\n"
            "The following tool results are pinned in your context. They survive compaction and "
            "are always available. Do not re-fetch them.\n"
            "\n<pinned key=\"read({\\\"n\\\":1,\\\"path\\\":\\\"a.md\\\"})\">\n"
            "A \"quoted\"\ntext\n</pinned>\n"
            "\n<pinned key=\"grep({\\\"pattern\\\":\\\"x\\\"})\">\n"
            "{\"matches\":[]}\n</pinned>\n"
            "</pinned-documents>");

  // An empty table and a table whose only pin has no content both give no message.
  EXPECT_EQ(reinject_pins_as_message({}), std::nullopt);
  Pin_table only_empty;
  only_empty.emplace(canonical_key("list", Value()),
                     Pin_entry{.tool = "list", .arguments = Value(), .content = "", .sequence = 1});
  EXPECT_EQ(reinject_pins_as_message(only_empty), std::nullopt);
}

TEST(Pinning, EscapeKey) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // \x7f and the two bytes of é fall outside 32..126 and print as three decimal digits; the NUL
  // case is built with an explicit length so the string keeps its bytes past the NUL.
  const Case cases[] = {
      {R"(read({"a":"x\\y"}))", R"(read({\"a\":\"x\\\\y\"}))"},
      {"a\nb\tc\rd\be", R"(a\nb\tc\rd\be)"},
      {std::string("\x01~\x7f") + "\xc3\xa9", R"(\001~\127\195\169)"},
      {std::string("nul\0!", 5), R"(nul\000!)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_key(c.text), c.escaped);
  }
}

// Pins the exact serialised schemas, including member order and additionalProperties false.
TEST(Pinning, ToolSchemas) {
  EXPECT_EQ(
      json::to_string(pin_schema()),
      R"j({"name":"pin","description":"Pin a tool result so it survives context compaction. )j"
      R"j(Specify the tool name and arguments of a previous tool call whose result you want to keep )j"
      R"j(in context permanently. If the pin limit is reached, the oldest pin is evicted.",)j"
      R"j("input_schema":{"type":"object","properties":{"tool":{"type":"string","description":)j"
      R"j("Name of the tool whose result to pin"},"arguments":{"type":"object","description":)j"
      R"j("Arguments of the tool call to pin (must match a previous call)"}},)j"
      R"j("required":["tool","arguments"],"additionalProperties":false}})j");
  EXPECT_EQ(
      json::to_string(unpin_schema()),
      R"j({"name":"unpin","description":"Remove a pin, allowing a previously pinned tool result )j"
      R"j(to be compacted normally on the next compaction cycle.",)j"
      R"j("input_schema":{"type":"object","properties":{"tool":{"type":"string","description":)j"
      R"j("Name of the tool whose result to unpin"},"arguments":{"type":"object","description":)j"
      R"j("Arguments of the tool call to unpin"}},)j"
      R"j("required":["tool","arguments"],"additionalProperties":false}})j");
}

}  // namespace
}  // namespace agent::pinning
