// End-to-end tests of tool calls: the sluice command runs an agent on the
// Anthropic provider, pointed at a local server that replays a response
// with tool calls and then a final answer. The runner's tool dispatch serves
// the calls (document-store builtins on a document root, copies, a pipeline
// and an agent run as child programs), and the tool results that reach the
// server are compared byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "tests/e2e_support.h"

namespace {

namespace json = language::json;
using e2e::Result;
using e2e::run_sluice;
using e2e::Temp_dir;

// The SSE event name is read from the payload's own "type" field, so every JSON string passed here
// carries one, and the frame ends with the blank line that separates events.
std::string sse_event(const std::string& data) {
  const std::string type = json::parse(data).find("type")->as_string();
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// One tool call the replayed response asks for; its id comes back as tool_use_id in the matching
// tool_result block.
struct Tool_use {
  std::string id;
  std::string name;
  // The whole input goes out as a single partial_json fragment, so it must already be complete
  // JSON.
  std::string input;  // compact JSON
};

// One streamed response whose content is the given tool calls.
std::string answer_with_tool_calls(const std::vector<Tool_use>& calls) {
  std::string out = sse_event(
      R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})");
  // Each call becomes a start, delta and stop event at its own content index; with three calls the
  // indexes are 0, 1 and 2.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string index = std::to_string(i);
    out += sse_event(R"({"type":"content_block_start","index":)" + index +
                     R"(,"content_block":{"type":"tool_use","id":")" + calls[i].id +
                     R"(","name":")" + calls[i].name + R"("}})");
    std::string partial;
    // The input is quoted as a JSON string, so {"path":"seed.txt"} is sent as
    // "{\"path\":\"seed.txt\"}" and the client must parse it back into an object.
    json::write_string(partial, calls[i].input);
    out += sse_event(R"({"type":"content_block_delta","index":)" + index +
                     R"(,"delta":{"type":"input_json_delta","partial_json":)" + partial + "}}");
    out += sse_event(R"({"type":"content_block_stop","index":)" + index + "}");
  }
  // The stop reason tool_use is what makes the client run the tools and send a second request
  // carrying their results.
  out += sse_event(
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})");
  out += sse_event(R"({"type":"message_stop"})");
  return out;
}

// A single text block ending with stop reason end_turn. Unlike answer_with_tool_calls, no
// message_stop event follows the message_delta.
std::string final_answer(const std::string& text) {
  std::string quoted;
  json::write_string(quoted, text);
  return sse_event(
             R"({"type":"message_start","message":{"usage":{"input_tokens":20,"output_tokens":1}}})") +
         sse_event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})") +
         sse_event(
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
             quoted + "}}") +
         sse_event(R"({"type":"content_block_stop","index":0})") +
         sse_event(
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})");
}

// A model service that asks for calls, then answers "\"done\"".
class Replay {
 public:
  // calls_ and answered_ are declared before server_, so they are initialized before the server's
  // handler, which captures this, can use them.
  explicit Replay(std::vector<Tool_use> calls)
      : calls_(std::move(calls)),
        server_([this](httplib::Server& http, client::testing::Test_server&) {
          http.Post("/v1/messages", [this](const httplib::Request&, httplib::Response& res) {
            // The counter is atomic because the handler runs on the server's threads. Only the
            // request that brings it to 1 gets the tool calls; every later request gets the final
            // answer.
            const bool first = ++answered_ == 1;
            res.set_content(first ? answer_with_tool_calls(calls_) : final_answer("\"done\""),
                            "text/event-stream");
          });
        }) {}

  std::string url() const { return server_.base_url(); }
  void stop() { server_.stop(); }

  // The request bodies the service got.
  std::vector<json::Value> bodies() const {
    std::vector<json::Value> out;
    for (const auto& r : server_.requests()) {
      out.push_back(json::parse(r.body));
    }
    return out;
  }

  // The tool_result blocks of the second request, each as compact JSON.
  std::vector<std::string> tool_results() const {
    std::vector<std::string> out;
    const std::vector<json::Value> all = bodies();
    // With fewer than two requests the results never came back, so an empty list is returned and
    // the test's comparison fails.
    if (all.size() < 2) {
      return out;
    }
    // The tool_result blocks are in the content of the last message of the second request, and
    // each is serialized compactly for byte-for-byte comparison.
    const json::Value& last = all[1].find("messages")->items().back();
    for (const json::Value& block : last.find("content")->items()) {
      out.push_back(json::to_string(block));
    }
    return out;
  }

 private:
  std::vector<Tool_use> calls_;
  std::atomic<int> answered_{0};
  client::testing::Test_server server_;
};

// The expected tool_result block.
std::string tool_result(const std::string& id, const std::string& content, bool is_error) {
  std::string quoted;
  json::write_string(quoted, content);
  return R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":)" + quoted +
         (is_error ? R"(,"is_error":true})" : R"(,"is_error":false})");
}

// Each test gets a fresh directory with tmp and root below it. TMPDIR points at tmp so
// expect_clean can see any temporary files the run leaves, and the provider, model and
// document-root variables are unset so values from the surrounding environment do not reach the
// run.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_);
    std::filesystem::create_directory(root_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", "sk-test-key", 1);
    ::unsetenv("SLUICE_PROVIDER");
    ::unsetenv("SLUICE_MODEL");
    ::unsetenv("SLUICE_DOCROOT");
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("ANTHROPIC_API_KEY");
  }

  // The bindings come first so the agent's tool list, inserted verbatim, can name them. The agent
  // is pointed at the replay server, and main sends each input line through it.
  std::string spec(const Replay& replay, const std::string& tools, const std::string& bindings) {
    return dir_.write("tools.sluice",
                      bindings + "let a : !json -> !string = agent { provider: \"anthropic\", " +
                          "model: \"m-1\", endpoint: \"" + replay.url() + "\", tools: [" + tools +
                          "] }\n" +
                          "let main : !json -> !string = sluice(input, output) { input ; a ; "
                          "output }\n");
  }

  // A clean run leaves no leftovers reported by the runner and nothing in the fixture's TMPDIR.
  void expect_clean(const Result& r) {
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }

  // dir_ must stay declared before tmp_ and root_, whose initializers build paths from it.
  Temp_dir dir_;
  std::string tmp_ = dir_ / "tmp";
  std::string root_ = dir_ / "root";
};

const std::string file_tools =
    "type Path = { path: string }\n"
    "type Write = { path: string, content: string }\n"
    "let read : Path -> json = builtin(read)\n"
    "let write : Write -> json = builtin(write)\n";

// Three calls are made: a write, a read, and a read that climbs out of the root. The refused read
// returns an error result with is_error true while the run itself still exits 0.
TEST_F(Tools, BuiltinsWorkOnTheDocumentRootWhenApproved) {
  Replay replay({{"toolu_1", "write", R"({"path":"/out/new.txt","content":"fresh"})"},
                 {"toolu_2", "read", R"({"path":"seed.txt"})"},
                 {"toolu_3", "read", R"({"path":"../escape.txt"})"}});
  dir_.write("root/seed.txt", "seed text\n");
  const std::string path = spec(replay, "read, write", file_tools);
  // --docroot roots the read and write builtins at root_, and --auto-approve lets every call run
  // without being denied.
  Result r = run_sluice(dir_, {path, "--docroot", root_, "--auto-approve"}, "\"go\"\n");
  replay.stop();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"done\"\n");
  EXPECT_EQ(r.err.find("denied tool call"), std::string::npos) << r.err;
  // An absolute path is taken below the document root.
  EXPECT_EQ(e2e::slurp(root_ + "/out/new.txt"), "fresh");
  // The results arrive in the same order as the calls in the replayed response.
  EXPECT_EQ(
      replay.tool_results(),
      (std::vector<std::string>{
          tool_result("toolu_1", R"({"ok":true})", false),
          tool_result("toolu_2", R"({"content":"seed text\n"})", false),
          tool_result(
              "toolu_3",
              R"({"error":"docstore_denied","category":"denied","detail":"path traversal: ../escape.txt"})",
              true),
      }));
  expect_clean(r);
}

// Without --auto-approve each call is refused with a notice on standard error and a denied result,
// yet the agent still reaches its final answer.
TEST_F(Tools, WithoutAutoApproveEveryCallIsDeniedWithANotice) {
  Replay replay({{"toolu_1", "read", R"({"path":"seed.txt"})"},
                 {"toolu_2", "write", R"({"path":"x.txt","content":"no"})"}});
  dir_.write("root/seed.txt", "seed text\n");
  const std::string path = spec(replay, "read, write", file_tools);
  Result r = run_sluice(dir_, {path, "--docroot", root_}, "\"go\"\n");
  replay.stop();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"done\"\n");
  EXPECT_NE(r.err.find("sluice: denied tool call 'read' by agent 'a0' (use --auto-approve)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("sluice: denied tool call 'write' by agent 'a0' (use --auto-approve)\n"),
            std::string::npos)
      << r.err;
  const std::string denied =
      R"({"error":"tool_denied","category":"denied","detail":"tool call denied by operator"})";
  EXPECT_EQ(replay.tool_results(),
            (std::vector<std::string>{tool_result("toolu_1", denied, true),
                                      tool_result("toolu_2", denied, true)}));
  // The denied write never touched the document root.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x.txt"));
  expect_clean(r);
}

// twice wraps copy, so "x" becomes ["x","x"]; lookup runs the pipeline p; ask runs a second agent
// as a tool. The last call passes 7 where a string is required and gets a validation error result.
TEST_F(Tools, ProcessToolsRunInPlaceOrAsChildPrograms) {
  Replay replay({{"toolu_1", "twice", R"({"input":"x"})"},
                 {"toolu_2", "lookup", R"({"q":"sluice"})"},
                 {"toolu_3", "ask", R"({"input":"I am sad"})"},
                 {"toolu_4", "twice", R"({"input":7})"}});
  const std::string path = spec(replay, "twice, lookup, ask",
                                "type Q = { q: string }\n"
                                "let c : string -> (string, string) = copy\n"
                                "let twice : string -> (string, string) = tool c\n"
                                "let pick : !Q -> !string = map(q)\n"
                                "let p : !Q -> !string = sluice(i, o) { i ; pick ; o }\n"
                                "let lookup : Q -> string = tool p\n"
                                "let helper : !string -> !string = agent { provider: \"eliza\", "
                                "model: \"eliza\" }\n"
                                "let ask : string -> string = tool helper\n");
  Result r = run_sluice(dir_, {path, "--auto-approve"}, "\"go\"\n");
  replay.stop();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"done\"\n");
  EXPECT_EQ(
      replay.tool_results(),
      (std::vector<std::string>{
          tool_result("toolu_1", R"(["x","x"])", false),
          tool_result("toolu_2", R"("sluice")", false),
          tool_result("toolu_3", R"("Is it because you are sad that you came to me?")", false),
          tool_result("toolu_4",
                      "{\"error\":\"mcp_error\",\"category\":\"unavailable\",\"detail\":\"input "
                      "validation failed:   - (root): expected string\"}",
                      true),
      }));
  // The model was offered the non-record input wrapped in an object.
  const json::Value first = replay.bodies().at(0);
  // The check finds the twice tool in the first request and requires its schema to wrap the plain
  // string input in an object with one required property, input.
  bool wrapped = false;
  for (const json::Value& tool : first.find("tools")->items()) {
    if (tool.find("name")->as_string() == "twice") {
      wrapped =
          json::to_string(*tool.find("input_schema")) ==
          R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false})";
    }
  }
  EXPECT_TRUE(wrapped) << json::to_string(first);
  expect_clean(r);
}

}  // namespace
