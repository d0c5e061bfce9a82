/*
 * Tests the chat-completions translation. They cover tool schemas with and without optional
 * members, a table of message shapes, and usage with and without cache counts. Expected JSON is
 * compared as compact text, so member order matters.
 */
#include "lib/client/translate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/language/json.h"

namespace client::translate {
namespace {

namespace json = language::json;

// Parses a JSON array of messages, translates it, and serialises the result compactly for
// comparison.
std::string translated(std::string_view messages_json) {
  return json::to_string(json::Value::array(messages(json::parse(messages_json).items())));
}

TEST(Translate, ToolSchemaAsFunction) {
  EXPECT_EQ(json::to_string(tool(json::parse(
                R"({"name":"fs:read","description":"Read","input_schema":{"type":"object"}})"))),
            R"({"type":"function","function":{"name":"fs:read","description":"Read",)"
            R"("parameters":{"type":"object"}}})");
  EXPECT_EQ(json::to_string(tool(json::parse(R"({"name":"x"})"))),
            R"({"type":"function","function":{"name":"x","description":null,"parameters":null}})");
}

TEST(Translate, Messages) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  // Between them the cases show that thinking blocks are dropped and interleaved text is gathered
  // before the calls. They show that an empty text still counts as text and that "is_error" is
  // dropped. They also show that an empty user list yields no message and that system lists are
  // kept as they are.
  const Case cases[] = {
      {"string contents", R"([{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}])",
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}])"},
      {"assistant with only tool calls",
       R"([{"role":"assistant","content":[
           {"type":"tool_use","id":"t1","name":"read","input":{"path":"a"}},
           {"type":"tool_use","id":"t2","name":"list","input":{}}]}])",
       R"([{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"t1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
       R"({"id":"t2","type":"function","function":{"name":"list","arguments":"{}"}}]}])"},
      {"assistant text, thinking and a call",
       R"([{"role":"assistant","content":[
           {"type":"thinking","thinking":"hmm","signature":"s"},
           {"type":"text","text":"one"},
           {"type":"tool_use","id":"t1","name":"read","input":[1]},
           {"type":"text","text":"two"}]}])",
       R"([{"role":"assistant","content":"one\ntwo","tool_calls":[)"
       R"({"id":"t1","type":"function","function":{"name":"read","arguments":"[1]"}}]}])"},
      {"assistant with only text",
       R"([{"role":"assistant","content":[{"type":"text","text":""}]}])",
       R"([{"role":"assistant","content":""}])"},
      {"user with two results and no text",
       R"([{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"t1","content":"r1"},
           {"type":"tool_result","tool_use_id":"t2","content":"r2","is_error":true}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"r1"},)"
       R"({"role":"tool","tool_call_id":"t2","content":"r2"}])"},
      {"user with results and text",
       R"([{"role":"user","content":[
           {"type":"text","text":"a"},
           {"type":"tool_result","tool_use_id":"t1","content":"r1"},
           {"type":"text","text":"b"}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"r1"},{"role":"user","content":"a\nb"}])"},
      {"user with an empty list", R"([{"role":"user","content":[]}])", R"([])"},
      {"other roles and contents unchanged",
       R"([{"role":"system","content":[{"type":"text","text":"x"}]},{"role":"user","content":7}])",
       R"([{"role":"system","content":[{"type":"text","text":"x"}]},{"role":"user","content":7}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The expected text is parsed and printed again, so whitespace in the literals does not affect
    // the comparison.
    EXPECT_EQ(translated(c.in), json::to_string(json::parse(c.out)));
  }
}

TEST(Translate, Usage) {
  EXPECT_EQ(json::to_string(usage({.input_tokens = 10,
                                   .output_tokens = 5,
                                   .cache_creation_input_tokens = std::nullopt,
                                   .cache_read_input_tokens = std::nullopt})),
            R"({"prompt_tokens":10,"completion_tokens":5})");
  // Although creation is listed first in the input, the output puts "cache_read_tokens" first.
  EXPECT_EQ(json::to_string(usage({.input_tokens = 10,
                                   .output_tokens = 5,
                                   .cache_creation_input_tokens = 7,
                                   .cache_read_input_tokens = 3})),
            R"({"prompt_tokens":10,"completion_tokens":5,"cache_read_tokens":3,)"
            R"("cache_creation_tokens":7})");
}

}  // namespace
}  // namespace client::translate
