// A scripted MCP server on standard input and output for the client's
// tests: it answers the handshake and a few tools, and misbehaves on
// request.
//
//   fake_mcp_server [MODE] [SERVER_NAME]
//
// MODE (default "normal") changes the start-up:
//   normal        answers everything
//   log_first     writes a JSON log line before its first answer
//   text_first    writes a line that is not JSON before its first answer
//   no_answer     reads requests and never answers
//   exit_now      exits with status 4 at once
//   stubborn      ignores SIGTERM and the end of its input, answers normally
//   grandchild    starts a process of its own that sleeps, prints its pid on
//                 standard error as "grandchild <pid>", answers normally
//   paged         lists its tools on two pages
//
// Tools (tools/call by "name"):
//   echo       {"text"}: the text back
//   blocks     two text blocks and an image block
//   fail       a result with "isError": true
//   rpc_error  a JSON-RPC error with a message; rpc_error_obj one without
//   exit       exits with status 3 without answering
//   garbage    answers with a line that is not JSON
//   silent     never answers this call; says "silent received" on standard error
//   slow       {"ms"}: answers after that many milliseconds
//   env        {"name"}: the value of that environment variable
//   notify     sends a notification and a request of its own first
//   stderr     writes two lines on standard error first
//   malformed  a text block whose text is a number
//   count      how many calls it has answered
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "lib/language/json.h"

namespace json = language::json;

namespace {

json::Value str(std::string s) { return json::Value::string(std::move(s)); }

void send(const json::Value& v) { std::cout << json::to_string(v) << '\n' << std::flush; }

void result(const json::Value& id, json::Value r) {
  send(json::Value::object({{"jsonrpc", str("2.0")}, {"id", id}, {"result", std::move(r)}}));
}

json::Value text_result(std::string text, bool is_error = false) {
  std::vector<json::Member> members = {
      {"content", json::Value::array({json::Value::object(
                      {{"type", str("text")}, {"text", str(std::move(text))}})})}};
  if (is_error) {
    members.push_back({"isError", json::Value::boolean(true)});
  }
  return json::Value::object(std::move(members));
}

json::Value tool(std::string name) {
  return json::Value::object({{"name", str(name)},
                              {"description", str("the " + name + " tool")},
                              {"inputSchema", json::Value::object({{"type", str("object")}})}});
}

std::string arg_string(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "normal";
  std::string server_name = argc > 2 ? argv[2] : "Fake Server 1";
  if (mode == "exit_now") {
    return 4;
  }
  if (mode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
  }
  if (mode == "grandchild") {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Keeps the output pipes open, as a helper process of a server would.
      while (true) {
        ::pause();
      }
    }
    std::cerr << "grandchild " << pid << std::endl;
  }
  bool first_answer = true;
  int calls = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (mode == "no_answer") {
      continue;
    }
    json::Value msg = json::parse(line);
    const json::Value* id = msg.find("id");
    const json::Value* method = msg.find("method");
    if (id == nullptr || method == nullptr) {
      continue;
    }
    if (first_answer) {
      first_answer = false;
      if (mode == "log_first") {
        std::cout << R"({"level":"info","message":"starting"})" << '\n' << std::flush;
      } else if (mode == "text_first") {
        std::cout << "Server starting..." << '\n' << std::flush;
      }
    }
    std::string m = method->as_string();
    if (m == "initialize") {
      result(*id,
             json::Value::object({{"protocolVersion", str("2025-03-26")},
                                  {"capabilities", json::Value::object({})},
                                  {"serverInfo", json::Value::object({{"name", str(server_name)},
                                                                      {"version", str("1.0")}})}}));
      continue;
    }
    if (m == "tools/list") {
      std::vector<json::Value> tools;
      const json::Value* params = msg.find("params");
      bool second_page = params != nullptr && params->find("cursor") != nullptr;
      if (mode == "paged" && !second_page) {
        result(*id, json::Value::object({{"tools", json::Value::array({tool("echo")})},
                                         {"nextCursor", str("page2")}}));
        continue;
      }
      if (mode == "paged") {
        result(*id, json::Value::object({{"tools", json::Value::array({tool("count")})}}));
        continue;
      }
      for (const char* name :
           {"echo", "blocks", "fail", "rpc_error", "rpc_error_obj", "exit", "garbage", "silent",
            "slow", "env", "notify", "stderr", "malformed", "count"}) {
        tools.push_back(tool(name));
      }
      tools.push_back(json::Value::object({{"description", str("a tool without a name")}}));
      tools.push_back(json::Value::object({{"name", str("bare")}}));
      result(*id, json::Value::object({{"tools", json::Value::array(std::move(tools))}}));
      continue;
    }
    if (m != "tools/call") {
      send(json::Value::object(
          {{"jsonrpc", str("2.0")},
           {"id", *id},
           {"error", json::Value::object({{"code", json::Value::integer(-32601)},
                                          {"message", str("Method not found")}})}}));
      continue;
    }
    const json::Value& params = *msg.find("params");
    std::string name = params.find("name")->as_string();
    const json::Value* found = params.find("arguments");
    json::Value args = found != nullptr ? *found : json::Value::object({});
    ++calls;
    if (name == "echo") {
      result(*id, text_result(arg_string(args, "text")));
    } else if (name == "blocks") {
      result(*id,
             json::Value::object(
                 {{"content",
                   json::Value::array(
                       {json::Value::object({{"type", str("text")}, {"text", str("one")}}),
                        json::Value::object({{"type", str("image")},
                                             {"data", str("AAAA")},
                                             {"mimeType", str("image/png")}}),
                        json::Value::object({{"text", str("no type")}}),
                        json::Value::object({{"type", str("text")}, {"text", str("two")}})})}}));
    } else if (name == "fail") {
      result(*id, text_result("it failed", true));
    } else if (name == "rpc_error" || name == "rpc_error_obj") {
      json::Value error = name == "rpc_error"
                              ? json::Value::object({{"code", json::Value::integer(-32000)},
                                                     {"message", str("boom")}})
                              : json::Value::object({{"code", json::Value::integer(-32001)}});
      send(json::Value::object({{"jsonrpc", str("2.0")}, {"id", *id}, {"error", error}}));
    } else if (name == "exit") {
      return 3;
    } else if (name == "garbage") {
      std::cout << "this is not json" << '\n' << std::flush;
    } else if (name == "silent") {
      std::cerr << "silent received" << std::endl;
    } else if (name == "slow") {
      const json::Value* ms = args.find("ms");
      std::this_thread::sleep_for(
          std::chrono::milliseconds(ms != nullptr && ms->is_int() ? ms->as_int() : 0));
      result(*id, text_result("slow answer"));
    } else if (name == "env") {
      const char* value = std::getenv(arg_string(args, "name").c_str());
      result(*id, text_result(value != nullptr ? value : "<unset>"));
    } else if (name == "notify") {
      send(json::Value::object({{"jsonrpc", str("2.0")},
                                {"method", str("notifications/message")},
                                {"params", json::Value::object({{"data", str("hello")}})}}));
      send(json::Value::object(
          {{"jsonrpc", str("2.0")}, {"id", str("server-1")}, {"method", str("ping")}}));
      result(*id, text_result("after notify"));
    } else if (name == "stderr") {
      std::cerr << "first stderr line\n   \nsecond stderr line" << std::endl;
      result(*id, text_result("wrote stderr"));
    } else if (name == "malformed") {
      result(*id,
             json::Value::object(
                 {{"content",
                   json::Value::array(
                       {json::Value::object(
                            {{"type", str("text")}, {"text", json::Value::integer(5)}}),
                        json::Value::object({{"type", str("text")}, {"text", str("fine")}})})}}));
    } else if (name == "count") {
      result(*id, text_result(std::to_string(calls)));
    } else {
      result(*id, text_result("unknown tool " + name, true));
    }
  }
  if (mode == "stubborn") {
    while (true) {
      ::pause();
    }
  }
  return 0;
}
