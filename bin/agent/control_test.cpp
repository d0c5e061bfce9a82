/*
 * Checks how apply_message treats each key, malformed input and debug logging, then how Control
 * handles stops, sleeps and overrides. Each test starts from a fresh State or Control and inspects
 * its fields or the captured log events.
 */
#include "bin/agent/control.h"

#include <gtest/gtest.h>

#include <thread>

#include "bin/agent/agent_test_support.h"

namespace agent_cmd::control {
namespace {

namespace json = language::json;
using json::Value;

TEST(Control, MessagesChangeTheState) {
  State s;
  // Zero must arrive as a set value of 0.0, not as an empty optional.
  apply_message(s, R"({"set_temp": 0})");
  EXPECT_EQ(s.temperature, std::optional<double>(0.0));
  apply_message(s, R"({"set_temp": 0.7, "set_model": "big"})");
  EXPECT_EQ(s.temperature, std::optional<double>(0.7));
  EXPECT_EQ(s.model, std::optional<std::string>("big"));
  // Values of the wrong type must leave both earlier settings in place.
  apply_message(s, R"({"set_temp": "hot", "set_model": 3})");
  EXPECT_EQ(s.temperature, std::optional<double>(0.7));
  EXPECT_EQ(s.model, std::optional<std::string>("big"));
  apply_message(s, R"({"set_temp": null, "set_model": null})");
  EXPECT_FALSE(s.temperature || s.model);

  apply_message(s, R"({"pause": true})");
  EXPECT_TRUE(s.paused);
  // Only a true resume acts; false leaves the pause.
  apply_message(s, R"({"resume": false})");
  EXPECT_TRUE(s.paused);
  // Keys are acted on in a fixed order: resume after pause.
  apply_message(s, R"({"resume": true, "pause": true})");
  EXPECT_FALSE(s.paused);
  // A number is not a true, so no stop is requested.
  apply_message(s, R"({"stop": 1})");
  EXPECT_FALSE(s.stop_requested);
  apply_message(s, R"({"stop": true})");
  EXPECT_TRUE(s.stop_requested);
}

TEST(Control, MemoryRequests) {
  State s;
  apply_message(s, R"({"get_memory": true})");
  ASSERT_TRUE(s.memory_request.has_value());
  EXPECT_FALSE(std::get<Get_memory>(*s.memory_request).openai);
  apply_message(s, R"({"get_memory": true, "format": "openai"})");
  EXPECT_TRUE(std::get<Get_memory>(*s.memory_request).openai);

  // Extra keys and non-string content still pass, so both messages are kept.
  apply_message(s, R"({"set_memory": [{"role": "user", "content": "hi", "extra": 1},
                                      {"role": "assistant", "content": [1]}]})");
  ASSERT_TRUE(std::holds_alternative<Set_memory>(*s.memory_request));
  EXPECT_EQ(std::get<Set_memory>(*s.memory_request).messages.size(), 2u);

  // An empty list is well formed and replaces the earlier request with an empty history.
  apply_message(s, R"({"set_memory": []})");
  EXPECT_TRUE(std::get<Set_memory>(*s.memory_request).messages.empty());
}

TEST(Control, MalformedMessagesAreLoggedAndIgnored) {
  struct Case {
    std::string message;
    std::string warning;
  };
  // Each case must leave the State untouched. warning names the one event expected, and an empty
  // string means neither warning is logged, as for a non-object "[1, 2]" or a non-array
  // set_memory.
  const Case cases[] = {
      {R"({"set_memory": [{"role": "user"}]})", "set_memory_malformed"},
      {R"({"set_memory": [{"role": 1, "content": "x"}]})", "set_memory_malformed"},
      {R"({"set_memory": ["text"]})", "set_memory_malformed"},
      {"{not json", "control_parse"},
      {"   ", ""},
      {"", ""},
      {"[1, 2]", ""},
      {R"({"set_memory": "all"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::Log_capture log;
    State s;
    apply_message(s, c.message);
    EXPECT_FALSE(s.memory_request.has_value());
    EXPECT_FALSE(s.paused || s.stop_requested || s.temperature || s.model);
    // Both events are checked in every case, so a case expecting one warning also proves the other
    // stays silent.
    for (const char* event : {"set_memory_malformed", "control_parse"}) {
      std::vector<Value> lines = log.events(event);
      if (c.warning == event) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(*lines[0].find("log"), Value::string("warn"));
        // The warning carries the exact text that was received, not a reformatted version.
        EXPECT_EQ(*lines[0].find("line"), Value::string(c.message));
      } else {
        EXPECT_TRUE(lines.empty());
      }
    }
  }
}

// This passes only while the capture runs at debug level, since apply_message logs parsed messages
// at no other level.
TEST(Control, ParsedMessagesAreLoggedAtDebug) {
  testing::Log_capture log;
  State s;
  apply_message(s, R"({"pause":true})");
  std::vector<Value> lines = log.events("control");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::to_string(lines[0]),
            R"({"log":"debug","event":"control","message":{"pause":true}})");
}

TEST(Control, StopEndsSleepsAndFiresTheToken) {
  Control control;
  EXPECT_FALSE(control.stop_requested());
  std::stop_token token = control.stop_token();
  // The sleeper waits 600 seconds; join returns promptly only if the stop message wakes it.
  std::jthread sleeper([&control] { control.sleep(600.0); });
  control.handle_message(R"({"stop": true})");
  sleeper.join();
  EXPECT_TRUE(control.stop_requested());
  EXPECT_TRUE(token.stop_requested());

  Control other;
  other.request_stop();
  EXPECT_TRUE(other.stop_requested());
  EXPECT_TRUE(other.stop_token().stop_requested());
  // The stop is already set, so this sleep must return at once instead of waiting.
  other.sleep(600.0);
}

TEST(Control, OverridesReadTheState) {
  Control control;
  control.handle_message(R"({"set_model": "m2", "set_temp": 1})");
  Overrides o = control.overrides();
  EXPECT_EQ(o.model, std::optional<std::string>("m2"));
  EXPECT_EQ(o.temperature, std::optional<double>(1.0));
  // Setting overrides must not fire the stop token.
  EXPECT_FALSE(control.stop_token().stop_requested());
}

}  // namespace
}  // namespace agent_cmd::control
