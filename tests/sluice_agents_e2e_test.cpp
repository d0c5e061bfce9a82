// End-to-end tests of pipelines with agents: the sluice command starts one
// sluice-agent process per agent (the offline Eliza provider, or Anthropic
// pointed at a local socket), and each test checks the answers, the exit
// status, the telemetry and that nothing is left behind: no run directory,
// no process, no temporary spec file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "sluice_test_paths.h"
#include "tests/e2e_support.h"

namespace {

using e2e::Live_sluice;
using e2e::Result;
using e2e::run_sluice;
using e2e::Temp_dir;

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Temporary files of the run (the agents' spec files) go to a directory of
// the test, which must be empty again afterwards.
class Agents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::unsetenv("SLUICE_PROVIDER");
    ::unsetenv("SLUICE_MODEL");
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("SLUICE_PROVIDER_TIMEOUT_S");
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::vector<std::string> temp_files_left() const {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      left.push_back(entry.path().filename().string());
    }
    return left;
  }

  Temp_dir dir_;
  std::string tmp_ = dir_ / "tmp";
};

const std::string one_agent_spec =
    "let a : !json -> !string = agent { provider: \"eliza\", model: \"eliza\" }\n"
    "let main : !json -> !string = sluice(input, output) { input ; a ; output }\n";

TEST_F(Agents, ExamplePipelineAnswersExactly) {
  const std::string examples = std::string(SLUICE_SOURCE_DIR) + "/examples/";
  Result r = run_sluice(dir_, {examples + "eliza.sluice"}, e2e::slurp(examples + "eliza.jsonl"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The doctor hears ann, bob, dan and eve; the nurse the urgent bob and dan.
  // Each branch keeps its order; the merge may interleave them.
  EXPECT_EQ(
      sorted_lines(r.out),
      (std::vector<std::string>{
          R"({"therapist":"doctor","answer":"Does thinking of your mother's kitchen bring anything else to mind?"})",
          R"({"therapist":"doctor","answer":"How do you do.  Please tell me your problem."})",
          R"({"therapist":"doctor","answer":"What do you think machines have to do with your problem?"})",
          R"({"therapist":"doctor","answer":"What if you never got a holiday?"})",
          R"({"therapist":"nurse","answer":"Do you often think of your mother's kitchen?"})",
          R"({"therapist":"nurse","answer":"Why do you mention computers?"})",
      }));
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  EXPECT_TRUE(temp_files_left().empty()) << temp_files_left().front();
}

// Every event an agent emits reaches --verbose, the last ones included.
TEST_F(Agents, VerboseTelemetryIsComplete) {
  const std::string spec = dir_.write("one.sluice", one_agent_spec);
  Result r = run_sluice(dir_, {"--verbose", spec}, "\"I am sad\"\n\"I am glad\"\n\"hello\"\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\"Is it because you are sad that you came to me?\"\n"
            "\"How long have you been glad?\"\n"
            "\"How do you do.  Please tell me your problem.\"\n");
  EXPECT_EQ(count_of(r.err, "\t{\"kind\":\"config\",\"provider\":\"eliza\",\"model\":\"eliza\"}"),
            1u)
      << r.err;
  EXPECT_EQ(count_of(r.err, "\t{\"kind\":\"usage\","), 3u) << r.err;
  EXPECT_EQ(count_of(r.err, "\t{\"kind\":\"output\",\"content\":"), 3u) << r.err;
  EXPECT_NE(r.err.find("{\"kind\":\"output\",\"content\":\"How do you do.  Please tell me your problem.\"}"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

// An answer that never matches the output type is corrected twice, then the
// agent fails with its own exit code, which becomes the run's.
TEST_F(Agents, TypedOutputFailsAfterCorrectiveRetries) {
  const std::string spec = dir_.write(
      "typed.sluice",
      "let a : !json -> !int = agent { provider: \"eliza\", model: \"eliza\" }\n"
      "let main : !json -> !int = sluice(input, output) { input ; a ; output }\n");
  Result r = run_sluice(dir_, {"--verbose", spec}, "\"how many?\"\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\"kind\":\"error\",\"error\":\"output_validation_failed\""),
            std::string::npos)
      << r.err;
  // The first answer and the two corrected ones.
  EXPECT_EQ(count_of(r.err, "\t{\"kind\":\"usage\","), 3u) << r.err;
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

// A line that is not JSON ends the agent with "parse_error" naming the line;
// what it answered before is delivered.
TEST_F(Agents, BadInputLineFailsTheAgent) {
  const std::string spec = dir_.write("one.sluice", one_agent_spec);
  Result r = run_sluice(dir_, {spec}, "\"I am here\"\n{not json\n\"never read\"\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "\"Is it because you are here that you came to me?\"\n");
  EXPECT_NE(r.err.find("\"error\":\"parse_error\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"line\":2"), std::string::npos) << r.err;
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  EXPECT_TRUE(temp_files_left().empty()) << temp_files_left().front();
}

// An agent that exits before it is ready fails the start of the run.
TEST_F(Agents, AgentThatDiesBeforeReadyFailsTheStart) {
  const std::string spec = dir_.write(
      "nokey.sluice",
      "let a : !json -> !string = agent { provider: \"anthropic\", model: \"m\" }\n"
      "let main : !json -> !string = sluice(input, output) { input ; a ; output }\n");
  Result r = run_sluice(dir_, {spec}, "\"hello\"\n");
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ANTHROPIC_API_KEY not set"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("died during startup"), std::string::npos) << r.err;
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  EXPECT_TRUE(temp_files_left().empty()) << temp_files_left().front();
}

// A provider that takes the connection and never answers times out; the API
// key given in the configuration shows up nowhere.
TEST_F(Agents, ProviderThatNeverAnswersTimesOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string spec = dir_.write(
      "silent.sluice",
      "let a : !json -> !string = agent { provider: \"anthropic\", model: \"m\", endpoint: \"" +
          url +
          "\", api_key: \"sk-test-S3CRET-KEY\" }\n"
          "let main : !json -> !string = sluice(input, output) { input ; a ; output }\n");
  ::setenv("SLUICE_PROVIDER_TIMEOUT_S", "0.5", 1);
  Result r = run_sluice(dir_, {"--verbose", spec}, "\"hello\"\n");
  ::close(listener);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("\"error\":\"api_timeout\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"timeout_phase\":\"request\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("S3CRET"), std::string::npos) << r.err;
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  EXPECT_TRUE(temp_files_left().empty()) << temp_files_left().front();
}

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(task_dir)) {
    std::istringstream in(e2e::slurp(task.path() / "children"));
    for (pid_t child; in >> child;) {
      out.push_back(child);
    }
  }
  return out;
}

// An agent killed in the middle of a run: the run ends with 128 + the signal.
TEST_F(Agents, AgentKilledMidStreamGivesItsSignal) {
  const std::string spec = dir_.write("one.sluice", one_agent_spec);
  Live_sluice sluice({spec});
  ASSERT_TRUE(sluice.write("\"I am awake\"\n"));
  ASSERT_TRUE(sluice.wait_out_lines(1));
  std::vector<pid_t> agents = children_of(sluice.pid());
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_EQ(::kill(agents[0], SIGKILL), 0);
  sluice.close_input();
  Result r = sluice.finish();
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  EXPECT_TRUE(temp_files_left().empty()) << temp_files_left().front();
}

// One streamed answer of the replay server: its text holds a thinking block
// and either a tool call or a final text.
std::string sse_event(const std::string& data) {
  const std::string type = language::json::parse(data).find("type")->as_string();
  return "event: " + type + "\ndata: " + data + "\n\n";
}

std::string answer_with_tool_call() {
  return sse_event(
             R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})") +
         sse_event(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})") +
         sse_event(
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"look it up"}})") +
         sse_event(
             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-1"}})") +
         sse_event(R"({"type":"content_block_stop","index":0})") +
         sse_event(
             R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"lookup"}})") +
         sse_event(
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\": "}})") +
         sse_event(
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"sluice\"}"}})") +
         sse_event(R"({"type":"content_block_stop","index":1})") +
         sse_event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})") +
         sse_event(R"({"type":"message_stop"})");
}

std::string final_answer() {
  return sse_event(
             R"({"type":"message_start","message":{"usage":{"input_tokens":20,"output_tokens":1}}})") +
         sse_event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})") +
         sse_event(
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\"a gate for water\""}})") +
         sse_event(R"({"type":"content_block_stop","index":0})") +
         sse_event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})");
}

// An agent on the Anthropic provider, pointed at a local server that replays
// a tool call and then a final answer: the tool call (refused, without
// --auto-approve) gets the denial as its result, the model sees it and
// answers; thinking and usage reach the telemetry; the key is sent only in
// its header; a prompt file is named as configured.
TEST_F(Agents, AnthropicAgentAgainstReplayServer) {
  int calls = 0;
  client::testing::Test_server server([&](httplib::Server& http, client::testing::Test_server&) {
    http.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(++calls == 1 ? answer_with_tool_call() : final_answer(),
                      "text/event-stream");
    });
  });
  const std::string spec = dir_.write(
      "tool.sluice",
      "type Query = { q: string }\n"
      "let lookup : Query -> json = tool { kind: \"builtin\" }\n"
      "let a : !json -> !string = agent { provider: \"anthropic\", model: \"m-1\", "
      "endpoint: \"" + server.base_url() + "\", tools: [\"lookup\"], prompts: [\"docs/guide.md\"] }\n"
      "let main : !json -> !string = sluice(input, output) { input ; a ; output }\n");
  std::filesystem::create_directory(dir_ / "docs");
  dir_.write("docs/guide.md", "Be brief.");
  ::setenv("ANTHROPIC_API_KEY", "sk-test-S3CRET-KEY", 1);
  Result r = run_sluice(dir_, {"--verbose", spec}, "\"what is a sluice?\"\n");
  server.stop();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"a gate for water\"\n");
  EXPECT_EQ(r.err.find("S3CRET"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("{\"kind\":\"thinking\",\"content\":\"look it up\",\"signature\":\"sig-1\"}"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("{\"kind\":\"tool_call\",\"id\":\"toolu_1\",\"name\":\"lookup\","),
            std::string::npos)
      << r.err;

  const std::vector<client::testing::Recorded_request> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.find("x-api-key")->second, "sk-test-S3CRET-KEY");
  // The prompt document keeps the name the spec gives it, while the agent
  // reads the file through the path resolved for it.
  const language::json::Value first = language::json::parse(requests[0].body);
  EXPECT_EQ(first.find("system")->items().at(0).find("text")->as_string(),
            "<doc id=\"docs/guide.md\">\nBe brief.\n</doc>");
  const language::json::Value second = language::json::parse(requests[1].body);
  const std::vector<language::json::Value>& messages = second.find("messages")->items();
  ASSERT_EQ(messages.size(), 3u) << requests[1].body;
  // The thinking block is not sent back; the tool call is, and its result
  // names the tool.
  EXPECT_EQ(language::json::to_string(messages[1]),
            R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"sluice"}}]})");
  // Without --auto-approve the call is refused: the model is told, and the
  // operator sees the notice.
  EXPECT_EQ(language::json::to_string(messages[2]),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1",)"
            R"("content":"{\"error\":\"tool_denied\",\"category\":\"denied\",)"
            R"(\"detail\":\"tool call denied by operator\"}","is_error":true}]})");
  EXPECT_NE(r.err.find("sluice: denied tool call 'lookup' by agent 'a0' (use --auto-approve)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  EXPECT_TRUE(temp_files_left().empty()) << temp_files_left().front();
}

}  // namespace
