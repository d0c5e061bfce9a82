// Test helpers of the agent program: a provider that plays a script of
// responses and records every request (and the shared log capture).
// For the tests only.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/types.h"
#include "lib/language/json.h"
#include "lib/runtime/log.h"
#include "lib/runtime/test_support.h"

namespace agent_cmd::testing {

using runtime::testing::Log_capture;

// Answers each chat call with the next step of its script; a call past the
// end of the script fails the test's expectations with an exception.
class Scripted_provider : public client::types::Provider {
 public:
  using Step = std::function<client::types::Chat_response(const client::types::Chat_request&)>;

  void then(client::types::Chat_response response) {
    steps_.push_back([response](const client::types::Chat_request&) { return response; });
  }
  void then(Step step) { steps_.push_back(std::move(step)); }

  client::types::Chat_response chat(const client::types::Chat_request& request) override {
    requests.push_back(request);
    if (steps_.empty()) {
      throw std::logic_error("the script has no more responses");
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step(request);
  }

  // Every request received, in order.
  std::vector<client::types::Chat_request> requests;

 private:
  std::deque<Step> steps_;
};

inline language::json::Value text_block(std::string text) {
  using language::json::Value;
  return Value::object({{.key = "type", .value = Value::string("text")},
                        {.key = "text", .value = Value::string(std::move(text))}});
}

inline language::json::Value tool_use_block(std::string id, std::string name,
                                            language::json::Value input) {
  using language::json::Value;
  return Value::object({{.key = "type", .value = Value::string("tool_use")},
                        {.key = "id", .value = Value::string(std::move(id))},
                        {.key = "name", .value = Value::string(std::move(name))},
                        {.key = "input", .value = std::move(input)}});
}

inline client::types::Chat_response response(
    std::vector<language::json::Value> content,
    client::types::Stop_reason stop = client::types::Stop_reason::end_turn,
    client::types::Usage usage = {.input_tokens = 10,
                                  .output_tokens = 5,
                                  .cache_creation_input_tokens = std::nullopt,
                                  .cache_read_input_tokens = std::nullopt}) {
  return client::types::Chat_response{
      .content = std::move(content), .stop_reason = stop, .usage = usage};
}

}  // namespace agent_cmd::testing
