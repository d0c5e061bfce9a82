// A stand-in for sluice-agent in the launcher's tests. It speaks the agent's
// side of the launcher protocol (endpoints from the environment, the
// readiness message, end of stream, {"stop":true}) and takes its behaviour
// from its agent's configuration in the spec file it is given:
//   fake_mode: "echo" (default)  ready, then echo every input message;
//              "die"             exit 3 before anything;
//              "garbage"         three messages that are not the readiness
//                                message, then ready and echo;
//              "eof_ready"       an empty payload as its readiness message,
//                                then wait to be killed;
//              "never"           bind the readiness endpoint, never send;
//              "no_connect"      ready, but never connect to its input;
//              "ignore_term"     ignore SIGTERM, echo, and stay after the
//                                input has ended;
//              "crash"           echo, then die of SIGKILL at the end of
//                                the input, without ending its outputs;
//   fake_exit: N                 exit code once done (default 0);
//   fake_tool: "name"            with tool endpoints, every input message
//                                becomes the call {"id":"call-<n>","name":
//                                name,"input":<message>} on the tool request
//                                endpoint, and the answer that comes back
//                                on the tool response endpoint is sent on
//                                as the output message; the tool requests
//                                end with the input;
//   fake_record: "path"          append what happened to this file: "env:"
//                                and each environment entry, "spec_mode:" and
//                                the spec file's permission bits,
//                                "spec_path:" and its path, "spec:" and the
//                                spec's first line, "mcp_tools:" and the
//                                file SLUICE_MCP_TOOLS names, then
//                                "data:<text>", "tool_resp:<text>", "eos"
//                                and "ctrl:<text>" as they arrive.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/fabric/payload.h"
#include "lib/transport/transport_zmq.h"

extern char** environ;

namespace {

namespace zmq = transport::transport_zmq;

// The text after `key: ` in the spec: a quoted string's contents, or the
// characters of a number.
std::optional<std::string> config_value(const std::string& spec, const std::string& key) {
  const std::string needle = key + ": ";
  const auto at = spec.find(needle);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::size_t i = at + needle.size();
  if (i < spec.size() && spec[i] == '"') {
    const auto end = spec.find('"', i + 1);
    return spec.substr(i + 1, end - i - 1);
  }
  const auto end = spec.find_first_of(",} ", i);
  return spec.substr(i, end - i);
}

std::optional<std::string> env(const char* name) {
  if (const char* v = std::getenv(name)) {
    return std::string(v);
  }
  return std::nullopt;
}

class Recorder {
 public:
  explicit Recorder(std::optional<std::string> path) : path_(std::move(path)) {}
  void line(const std::string& text) const {
    if (path_) {
      std::ofstream(*path_, std::ios::app) << text << "\n";
    }
  }

 private:
  std::optional<std::string> path_;
};

int run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_agent <spec>\n");
    return 2;
  }
  std::stringstream text;
  text << std::ifstream(argv[1]).rdbuf();
  const std::string spec = text.str();
  const std::string mode = config_value(spec, "fake_mode").value_or("echo");
  const int exit_code = std::atoi(config_value(spec, "fake_exit").value_or("0").c_str());
  const Recorder record(config_value(spec, "fake_record"));
  if (mode == "die") {
    return 3;
  }
  for (char** e = environ; *e != nullptr; ++e) {
    record.line(std::string("env:") + *e);
  }
  struct stat st {};
  ::stat(argv[1], &st);
  char bits[8];
  std::snprintf(bits, sizeof bits, "%o", static_cast<unsigned>(st.st_mode & 0777));
  record.line(std::string("spec_mode:") + bits);
  record.line(std::string("spec_path:") + argv[1]);
  record.line("spec:" + spec.substr(0, spec.find('\n')));
  if (auto path = env("SLUICE_MCP_TOOLS")) {
    std::stringstream tools;
    tools << std::ifstream(*path).rdbuf();
    record.line("mcp_tools:" + tools.str());
  }
  const std::optional<std::string> tool = config_value(spec, "fake_tool");
  if (mode == "ignore_term") {
    ::signal(SIGTERM, SIG_IGN);
  }
  const std::string name = env("SLUICE_AGENT_NAME").value_or("agent");

  zmq::Context ctx = zmq::create_context();
  zmq::Socket ready = zmq::push_socket(ctx);
  zmq::bind(ready, env("SLUICE_ENDPOINT_READY").value());
  zmq::Socket out = zmq::push_socket(ctx);
  zmq::set_linger(out, 2000);
  zmq::bind(out, env("SLUICE_ENDPOINT_OUTPUT").value());
  // Outputs the agent only ends: the runner waits for their end of stream.
  std::vector<zmq::Socket> side_outputs;
  for (const char* var : {"SLUICE_ENDPOINT_TELEMETRY", "SLUICE_ENDPOINT_CTRL_OUT"}) {
    if (auto ep = env(var)) {
      side_outputs.push_back(zmq::push_socket(ctx));
      zmq::set_linger(side_outputs.back(), 2000);
      zmq::bind(side_outputs.back(), *ep);
    }
  }
  zmq::Socket in = zmq::pull_socket(ctx);
  if (mode != "no_connect") {
    zmq::connect(in, env("SLUICE_ENDPOINT_INPUT").value());
  }
  std::optional<zmq::Socket> ctrl;
  if (auto ep = env("SLUICE_ENDPOINT_CTRL_IN")) {
    ctrl.emplace(zmq::pull_socket(ctx));
    zmq::connect(*ctrl, *ep);
  }
  std::optional<zmq::Socket> tool_req;
  std::optional<zmq::Socket> tool_resp;
  if (auto req = env("SLUICE_ENDPOINT_TOOL_REQ"), resp = env("SLUICE_ENDPOINT_TOOL_RESP");
      req && resp) {
    tool_req.emplace(zmq::push_socket(ctx));
    zmq::bind(*tool_req, *req);
    tool_resp.emplace(zmq::pull_socket(ctx));
    zmq::connect(*tool_resp, *resp);
  }
  int calls = 0;

  if (mode == "never" || mode == "eof_ready") {
    if (mode == "eof_ready") {
      zmq::send(ready, name, "");
    }
    for (;;) {
      ::pause();
    }
  }
  if (mode == "garbage") {
    zmq::send(ready, name, "not json");
    zmq::send(ready, name, R"({"status":"nope"})");
    zmq::send(ready, name, R"(["ready"])");
  }
  zmq::set_linger(ready, 1000);
  zmq::send(ready, name, R"({"status":"ready"})");
  zmq::close(ready);

  bool input_done = false;
  for (;;) {
    zmq::Socket* socks[2] = {&in, ctrl ? &*ctrl : nullptr};
    const std::uint64_t readable =
        zmq::poll_readable(std::span<zmq::Socket* const>(socks, ctrl ? 2 : 1));
    if ((readable & 1) != 0) {
      zmq::Message m = zmq::recv(in);
      if (input_done) {
        record.line("after_eos:" + m.payload);
      } else if (fabric::payload::is_eof(m.payload)) {
        if (mode == "crash") {
          ::raise(SIGKILL);
        }
        record.line("eos");
        fabric::payload::send_eof(out, name);
        input_done = true;
        if (!ctrl && mode != "ignore_term") {
          break;
        }
      } else if (tool && tool_req) {
        record.line("data:" + m.payload);
        zmq::send(*tool_req, name,
                  R"({"id":"call-)" + std::to_string(++calls) + R"(","name":")" + *tool +
                      R"(","input":)" + m.payload + "}");
        zmq::Message answer = zmq::recv(*tool_resp);
        record.line("tool_resp:" + answer.payload);
        zmq::send(out, name, answer.payload);
      } else {
        record.line("data:" + m.payload);
        zmq::send(out, name, m.payload);
      }
    }
    if ((readable & 2) != 0) {
      zmq::Message m = zmq::recv(*ctrl);
      record.line("ctrl:" + m.payload);
      if (m.payload == R"({"stop":true})" || fabric::payload::is_eof(m.payload)) {
        // An end of input sent before the stop may still be on its way.
        for (int slices = 0; !input_done && slices < 20; ++slices) {
          zmq::Socket* data[1] = {&in};
          if (zmq::poll_readable(data) != 0) {
            zmq::Message d = zmq::recv(in);
            if (fabric::payload::is_eof(d.payload)) {
              record.line("eos");
              input_done = true;
            }
          }
        }
        break;
      }
    }
  }
  if (tool_req) {
    zmq::set_linger(*tool_req, 2000);
    zmq::try_send(*tool_req, name, "");
  }
  for (zmq::Socket& side : side_outputs) {
    // Once the runner has connected (it may not have, if it never reads).
    zmq::Poll_item item{.socket = &side, .want_write = true};
    zmq::poll_items({&item, 1}, std::chrono::milliseconds(2000));
    zmq::try_send(side, name, "");
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
