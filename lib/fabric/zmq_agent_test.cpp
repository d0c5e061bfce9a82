// Agent launcher tests: pipelines run by the fabric, with the stand-in agent
// of testdata/fake_agent.cpp as the child program.
#include "lib/fabric/zmq_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/fabric/payload.h"
#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/routing.h"
#include "lib/runtime/spec.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::zmq_agent {
namespace {

namespace fs = std::filesystem;
namespace zmq = transport::transport_zmq;
namespace syntax = language::syntax;
using namespace std::chrono_literals;
using runtime::routing::Routing_table;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Exported as ANTHROPIC_API_KEY; the first test checks that the child receives this exact value
// and that no captured log line contains it.
constexpr std::string_view secret = "sk-test-secret-4711";

// Every temporary file of this program (the agents' spec files among them)
// goes to a private directory, and the environment the agents should see is
// set, before main and so before any thread exists.
class Test_environment {
 public:
  // mkdtemp rewrites the trailing six X characters inside the buffer itself, which is why the
  // pattern string's own data is passed and then copied into dir_ afterwards.
  Test_environment() {
    std::string pattern = "/tmp/sluice-zmq-agent-test-XXXXXX";
    // This runs during static initialisation, before gtest is running, so no test could report a
    // failure; aborting is the only way to stop.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", std::string(secret).c_str(), 1);
    ::setenv("ZA_REFERENCED", "ref-value", 1);
    ::setenv("ZA_PROMPT_DIR", "more", 1);
    ::setenv("ZA_NOT_PASSED", "x", 1);
    ::unsetenv("SLUICE_PROVIDER");
    // As in the programs: a closed pipe is a write error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // Runs at static destruction and removes every remaining case directory and agent file with it;
  // the error_code overload keeps a failure from throwing while the program exits.
  ~Test_environment() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A function-local static is built once, on first call, and its construction is thread-safe; every
// later call returns the same directory.
const Test_environment& test_environment() {
  static Test_environment env;
  return env;
}
// The comma expression calls test_environment() only for its side effect and yields true;
// initialising this namespace-scope constant is what makes that first call happen during static
// initialisation.
const bool environment_ready = (test_environment(), true);

// Spec files of agents still in the temporary directory.
int spec_files_left() {
  // Counts only entries directly in the private directory whose names start with "rillkit_"; case
  // directories are named "case-*" and do not count. The MCP schema files "rillkit_mcp_*.json"
  // match the prefix as well.
  int n = 0;
  for (const auto& e : fs::directory_iterator(test_environment().dir())) {
    n += e.path().filename().string().starts_with("rillkit_") ? 1 : 0;
  }
  return n;
}

// A directory of this test, removed at its end.
class Test_dir {
 public:
  // Each case directory sits inside the private directory, so the environment's removal at exit
  // also covers any that were left behind; this one throws, since a test is running when it is
  // made.
  Test_dir() {
    std::string pattern = (test_environment().dir() / "case-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~Test_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Creates the parent directories, writes the text (empty by default, truncating any old file)
  // and returns the absolute path; for example file("spec/prompts/p.md", "first") also creates
  // spec/prompts.
  std::string file(const std::string& rel, const std::string& text = "") const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
    return (path_ / rel).string();
  }
  // Builds a path and creates nothing. The tests use it for files the agent writes itself, such as
  // its record.
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every log line at info level and above; can run an action on a line.
class Log_capture {
 public:
  // The previous level is saved here and restored in the destructor. The log output is replaced
  // rather than added to, so only one capture should be alive at a time.
  Log_capture() : saved_level_(runtime::log::get_level()) {
    runtime::log::set_level(runtime::log::Level::info);
    // The hook is copied under the lock and called after the lock is released. A hook may
    // therefore call lines() or request a stop without deadlocking on mu_, and a log line written
    // from any thread is still recorded before the hook runs.
    runtime::log::set_output([this](std::string_view line) {
      std::function<void(std::string_view)> hook;
      {
        std::scoped_lock lock(mu_);
        lines_.emplace_back(line);
        hook = hook_;
      }
      if (hook) {
        hook(line);
      }
    });
  }
  ~Log_capture() {
    runtime::log::reset_output();
    runtime::log::set_level(saved_level_);
  }
  // Replaces any earlier hook; later lines go to the new one.
  void on_line(std::function<void(std::string_view)> hook) {
    std::scoped_lock lock(mu_);
    hook_ = std::move(hook);
  }
  // Returns a copy, so callers can iterate while agents keep logging on other threads.
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
  // The pid an agent was spawned with, from its "spawned" line.
  pid_t spawned_pid(std::string_view agent) {
    // Only the first "spawned" line that names this agent counts. The match includes the closing
    // quote, so "echo0" does not also match a longer name that starts with it.
    for (const std::string& l : lines_with(R"("event":"spawned")")) {
      if (l.find(R"("agent":")" + std::string(agent) + "\"") != std::string::npos) {
        // The 6 skips the text "pid": itself, and stoi stops at the following comma; for example
        // ..."pid":1234,"has_control"... gives 1234.
        return std::stoi(l.substr(l.find(R"("pid":)") + 6));
      }
    }
    // -1 when no line was found, which process_exists treats as absent.
    return -1;
  }

 private:
  runtime::log::Level saved_level_;
  std::mutex mu_;
  // All guarded by mu_.
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> hook_;
};

// A stop token triggered after a generous deadline, so that a blocking
// receive fails the test instead of hanging it.
class Deadline {
 public:
  // The predicate is always false, so the wait ends only on the 20s timeout or when the jthread's
  // destructor requests a stop on st. Only the timeout triggers expired_. Because expired_ is
  // declared before thread_, it exists before the thread starts and outlives the join.
  Deadline()
      : thread_([this](std::stop_token st) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, st, 20s, [] { return false; });
          if (!st.stop_requested()) {
            expired_.request_stop();
          }
        }) {}
  // Each test passes this token to its blocking receives and completion waits, which then give up
  // after 20 seconds.
  std::stop_token token() const { return expired_.get_token(); }

 private:
  std::stop_source expired_;
  std::jthread thread_;
};

std::string unique_run_id() {
  static std::atomic<int> counter{0};
  return "zmq-agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

struct Compiled {
  syntax::Program program;
  Routing_table table;
  std::shared_ptr<const language::validation::Type_env> env;
};

// Loads the source, lowers main, and compiles the routing table from main's body. std::get throws
// if main is not a sluice, so every source here must define main that way.
Compiled compile_source(std::string_view source) {
  auto [program, env] = runtime::spec::load_program(source);
  runtime::spec::Loaded loaded = runtime::spec::lower_main(env, program);
  const auto& impl = std::get<syntax::impl::Sluice>(loaded.main.impl);
  Routing_table table = runtime::routing::compile(env, loaded.program.bindings, loaded.main,
                                                  *impl.body, impl.body->seeded);
  // The environment is copied into a shared pointer to const because Handler_options requires a
  // non-null env and the fabric takes the same pointer.
  return {loaded.program, std::move(table),
          std::make_shared<const language::validation::Type_env>(env)};
}

// A pipeline of fake agents ready to be executed.
struct Pipeline {
  Compiled compiled;
  // The same supervisor goes to the handler options and to fabric::execute, so status_of reads the
  // statuses the handler records.
  std::shared_ptr<supervisor::Supervisor> supervisor = std::make_shared<supervisor::Supervisor>();
  std::string run_id = unique_run_id();
  Handler_options options;

  // options is assigned in the body because it refers to compiled's program and env, which the
  // member initialiser has already built. Bare prompt names resolve under "/resources/", and every
  // executable name resolves to the test agent binary.
  Pipeline(std::string_view source, const fs::path& spec_dir) : compiled(compile_source(source)) {
    options = Handler_options{
        .program = compiled.program,
        .env = compiled.env,
        .resource_lookup = [](std::string_view name) { return "/resources/" + std::string(name); },
        .spec_dir = spec_dir,
        .resolve_executable = [](std::string_view) -> std::string { return SLUICE_FAKE_AGENT; },
        .supervisor = supervisor,
    };
  }

  // The completion of every agent started, in start order.
  std::vector<Completion_ptr> dones;

  // A fresh handler is made from options on each call, so changes made to options after
  // construction (timeouts, tool_dispatch) take effect. The wrapper captures this, so the Pipeline
  // must outlive every handler call.
  Fabric execute(std::stop_token stop = {}) {
    Subprocess_handler handler = make_handler(options);
    return fabric::execute(compiled.table, compiled.env,
                           {.run_id = run_id,
                            .supervisor = supervisor,
                            .subprocess_handler =
                                [this, handler](const Subprocess_request& request) {
                                  // The handle is passed through unchanged after its done is
                                  // recorded; a handler that throws records nothing.
                                  Subprocess_handle handle = handler(request);
                                  dones.push_back(handle.done);
                                  return handle;
                                },
                            .stop = stop});
  }

  // Waits until every agent has been reaped and is done.
  bool wait_agents(const std::stop_token& stop) {
    // all_of stops at the first wait that returns false, such as one ended by the deadline, and
    // the result is then false.
    return std::all_of(dones.begin(), dones.end(),
                       [&](const Completion_ptr& done) { return done->wait(stop); });
  }

  // The first registered process with that name decides the result; Unknown means the handler
  // never registered one, as when a configuration error comes before any child.
  supervisor::Status status_of(std::string_view name) const {
    for (const auto& p : supervisor->processes()) {
      if (p->name() == name) {
        return p->status();
      }
    }
    return supervisor::status::Unknown{};
  }
};

// The runner sockets are shared with the fabric's threads, hence the mutex. Each value is sent
// with the boundary name as topic. With end false, no end of stream is sent, so the agent keeps
// running until it is cancelled.
void feed(Fabric& fabric, std::string_view boundary, const std::vector<std::string>& values,
          bool end = true) {
  std::scoped_lock lock(*fabric.runner_sockets_mutex());
  zmq::Socket& in = fabric.boundary_input(boundary);
  for (const std::string& v : values) {
    zmq::send(in, boundary, v);
  }
  if (end) {
    payload::send_eof(in, boundary);
  }
}

// An empty payload ends the read; every value before it is returned in arrival order.
std::vector<std::string> read_until_eof(zmq::Socket& sock, const std::stop_token& stop) {
  std::vector<std::string> out;
  for (;;) {
    payload::Traced_message m = payload::recv_with_trace(sock, stop);
    if (m.data.empty()) {
      return out;
    }
    out.push_back(m.data);
  }
}

// The record is written by the test agent, one entry per line such as "env:NAME=value",
// "spec:...", "data:..." or "eos". A missing file gives an empty vector.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// The rest of the first line with the prefix. "(none)" makes a missing entry show up plainly in a
// failed expectation instead of matching an empty value.
std::string record_value(const std::vector<std::string>& record, std::string_view prefix) {
  for (const std::string& l : record) {
    if (l.starts_with(prefix)) {
      return l.substr(prefix.size());
    }
  }
  return "(none)";
}

// Signal 0 only checks that the pid exists. The pid > 0 guard matters because kill with 0 or -1
// addresses process groups, and spawned_pid returns -1 when it finds no line.
bool process_exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The tool dispatch of these tests: answers each request with the content
// "<name>(<input>)", except an input "block", which it answers only once
// its shutdown is requested.
class Test_dispatch {
 public:
  // Each call records its request, one per agent given a dispatcher, and returns a dispatcher that
  // serves on this object. Both lambdas capture this, so the Test_dispatch must outlive every
  // agent's dispatch thread.
  Tool_dispatch_starter starter() {
    return [this](const Tool_dispatch_request& request) {
      {
        std::scoped_lock lock(mu_);
        requests_.push_back(request);
      }
      return Tool_dispatcher([this](runtime::unique_fd::Unique_fd in,
                                    runtime::unique_fd::Unique_fd out,
                                    const std::stop_token& shutdown) {
        serve(std::move(in), std::move(out), shutdown);
      });
    };
  }

  std::vector<Tool_dispatch_request> requests() {
    std::scoped_lock lock(mu_);
    return requests_;
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  // Whether the dispatcher has returned, and whether its shutdown had been
  // requested by then.
  bool ended() {
    std::scoped_lock lock(mu_);
    return ended_;
  }
  bool saw_shutdown() {
    std::scoped_lock lock(mu_);
    return saw_shutdown_;
  }
  // Waits until n request lines have arrived.
  bool wait_lines(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return lines_.size() >= n; });
  }

 private:
  // Bytes are buffered across reads and split on newlines, so a line split over two reads is still
  // handled whole. The loop ends when read returns 0, because the requests pipe was closed, or an
  // error.
  void serve(runtime::unique_fd::Unique_fd in, runtime::unique_fd::Unique_fd out,
             const std::stop_token& shutdown) {
    std::string buf;
    char chunk[4096];
    for (ssize_t n; (n = ::read(in.get(), chunk, sizeof chunk)) > 0;) {
      buf.append(chunk, static_cast<std::size_t>(n));
      // Each pass consumes one complete line together with its newline; any trailing partial line
      // stays in buf for the next read.
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        const std::string line = buf.substr(0, nl);
        {
          std::scoped_lock lock(mu_);
          lines_.push_back(line);
        }
        // Notified after the lock is released, so a waiter in wait_lines can take mu_ at once.
        cv_.notify_all();
        const language::json::Value request = language::json::parse(line);
        // The input is serialised back to JSON text, so the string a becomes "a" with its quotes;
        // the content then reads twice("a"), and only the JSON string "block" matches below.
        const std::string input = language::json::to_string(*request.find("input"));
        if (input == "\"block\"") {
          std::mutex m;
          std::condition_variable_any never;
          std::unique_lock lock(m);
          // The always-false predicate means only a shutdown request ends this wait. The response
          // is then still written, and the test checks that the dispatcher saw the shutdown.
          never.wait(lock, shutdown, [] { return false; });
        }
        const std::string response =
            language::json::to_string(language::json::Value::object(
                {{"id", *request.find("id")},
                 {"content", language::json::Value::string(request.find("name")->as_string() + "(" +
                                                           input + ")")},
                 {"is_error", language::json::Value::boolean(false)}})) +
            "\n";
        // A failed write (SIGPIPE is ignored, so a closed pipe gives an error) stops the serving.
        if (::write(out.get(), response.data(), response.size()) < 0) {
          break;
        }
      }
    }
    // saw_shutdown_ records whether a stop had been requested by the time the requests ended. The
    // tool-call test expects false because the agent closed its requests first; the stop test
    // expects true.
    std::scoped_lock lock(mu_);
    ended_ = true;
    saw_shutdown_ = shutdown.stop_requested();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // All guarded by mu_.
  std::vector<Tool_dispatch_request> requests_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  bool saw_shutdown_ = false;
};

// A stand-in MCP server on standard input and output: answers the handshake
// and every call with the request's id, offering one tool "echo".
std::string fake_mcp_server(const Test_dir& dir) {
  // The script's answer function takes the numeric id out of the request line and prints a
  // JSON-RPC result with that id. It answers the first line with serverInfo "fake srv", reads the
  // second without answering, answers the third with the one-tool list, and answers every later
  // line with empty content.
  const std::string path =
      dir.file("mcp.sh",
               "answer() { id=$(printf '%s' \"$1\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p'); "
               "printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":%s}\\n' \"$id\" \"$2\"; }\n"
               "read -r l; answer \"$l\" '{\"serverInfo\":{\"name\":\"fake srv\"}}'\n"
               "read -r l\n"
               "read -r l; answer \"$l\" "
               "'{\"tools\":[{\"name\":\"echo\",\"description\":\"d\",\"inputSchema\":{\"type\":"
               "\"object\"}}]}'\n"
               "while read -r l; do answer \"$l\" '{\"content\":[]}'; done\n");
  return path;
}

// ------------------------------------------------------------------- tests

TEST(ZmqAgent, ReadyAgentGetsItsEnvironmentAndSpecAndCarriesTheStream) {
  Test_dir dir;
  dir.file("spec/prompts/p.md", "first");
  dir.file("spec/more/q.md", "second");
  const std::string record = dir / "record";
  // Prompts are resolved against dir/spec. ${ZA_PROMPT_DIR} interpolates to "more", so the second
  // prompt is spec/more/q.md and its id in SLUICE_PROMPT_IDS is "more/q.md".
  Pipeline pipeline(
      "let echo : !string -> !string = agent { model: \"m\", provider: \"anthropic\", "
      "fake_record: \"" +
          record +
          "\", note: \"${ZA_REFERENCED}\", "
          "prompts: [\"prompts/p.md\", \"${ZA_PROMPT_DIR}/q.md\"] }\n"
          "let main : !string -> !string = sluice(i, o) { i ; echo ; o }\n",
      dir / "spec");
  // The capture must exist before execute so the "spawned" line is recorded; the deadline bounds
  // every blocking read below.
  Log_capture log;
  Deadline deadline;
  Fabric fabric = pipeline.execute();
  const std::string& run = pipeline.run_id;
  // The agent's name in logs and environment is echo0; its pid is known only from the log.
  const pid_t pid = log.spawned_pid("echo0");
  ASSERT_GT(pid, 0);

  // Two values followed by an end of stream; the agent passes them to o unchanged and then exits
  // with 0.
  feed(fabric, "i", {"\"a\"", "\"b\""});
  EXPECT_EQ(read_until_eof(fabric.boundary_output("o"), deadline.token()),
            (std::vector<std::string>{"\"a\"", "\"b\""}));
  ASSERT_TRUE(fabric.completion()->wait(deadline.token()));
  EXPECT_EQ(pipeline.status_of("echo0"), supervisor::Status(supervisor::status::Exited{0}));
  EXPECT_FALSE(process_exists(pid));

  const std::vector<std::string> rec = read_lines(record);
  // The input endpoint is the runner boundary i's "out" socket, which feeds the agent's data_in.
  // ZA_REFERENCED is passed because the configuration's note refers to it, while ZA_NOT_PASSED,
  // which nothing refers to, must not appear.
  const std::vector<std::string> expected_env = {
      "env:SLUICE_AGENT_NAME=echo0",
      "env:SLUICE_ZMQ_MODE=1",
      "env:SLUICE_ENDPOINT_INPUT=" + endpoint(run, "i", "out"),
      "env:SLUICE_ENDPOINT_OUTPUT=" + endpoint(run, "echo0", "data_out"),
      "env:SLUICE_ENDPOINT_TELEMETRY=" + endpoint(run, "echo0", "telemetry"),
      "env:SLUICE_ENDPOINT_READY=" + endpoint(run, "echo0", "ready"),
      "env:ANTHROPIC_API_KEY=" + std::string(secret),
      "env:ZA_REFERENCED=ref-value",
      R"(env:SLUICE_PROMPT_IDS=["prompts/p.md","more/q.md"])",
      "env:TMPDIR=" + test_environment().dir().string(),
  };
  for (const std::string& e : expected_env) {
    EXPECT_THAT(rec, Contains(e));
  }
  for (const std::string& l : rec) {
    EXPECT_FALSE(l.starts_with("env:ZA_NOT_PASSED=")) << l;
    // No tool endpoints are given, since the agent has no tools and no tool_dispatch is set.
    EXPECT_FALSE(l.starts_with("env:SLUICE_ENDPOINT_TOOL_")) << l;
  }
  // The test agent records its spec file's permission bits in octal; 600 means readable and
  // writable by the owner only.
  EXPECT_EQ(record_value(rec, "spec_mode:"), "600");
  // The child's spec names the resolved prompt files and only the data
  // streams of the agent.
  const std::string spec = record_value(rec, "spec:");
  EXPECT_THAT(spec, HasSubstr("let echo0 : !string -> !string = agent {"));
  EXPECT_THAT(spec, HasSubstr(dir / "spec/prompts/p.md"));
  EXPECT_THAT(spec, HasSubstr(dir / "spec/more/q.md"));
  EXPECT_THAT(rec, Contains("data:\"a\""));
  EXPECT_THAT(rec, Contains("eos"));
  // Its spec file is gone with it.
  EXPECT_FALSE(fs::exists(record_value(rec, "spec_path:")));
  EXPECT_EQ(spec_files_left(), 0);

  // Exactly one of each event for a single agent.
  for (const std::string event : {"ready_synthesised", "spawned", "ready", "exit_zero"}) {
    EXPECT_EQ(log.lines_with(R"("event":")" + std::string(event) + "\"").size(), 1u) << event;
  }
  EXPECT_THAT(log.lines_with(R"("event":"spawned")")[0],
              HasSubstr(R"("agent":"echo0","pid":)" + std::to_string(pid) +
                        R"(,"has_control":false,"has_telemetry":true,"has_tools":false})"));
  for (const std::string& l : log.lines()) {
    EXPECT_THAT(l, Not(HasSubstr(secret)));
  }
  // shutdown removes the run's directory of endpoints and releases the handler contexts, so none
  // is retained afterwards.
  fabric.shutdown();
  EXPECT_FALSE(fs::exists(fabric_dir(run)));
  EXPECT_EQ(retained_handler_context_count(), 0u);
}

// In garbage mode the child first sends something other than the readiness message; the launcher
// ignores it, keeps waiting, and the stream still passes through.
TEST(ZmqAgent, GarbageOnTheReadinessEndpointIsIgnored) {
  Test_dir dir;
  Pipeline pipeline(
      "let echo : !string -> !string = agent { model: \"m\", fake_mode: \"garbage\" }\n"
      "let main : !string -> !string = sluice(i, o) { i ; echo ; o }\n",
      dir.path());
  Deadline deadline;
  Fabric fabric = pipeline.execute();
  feed(fabric, "i", {"1", "2", "3"});
  EXPECT_EQ(read_until_eof(fabric.boundary_output("o"), deadline.token()),
            (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_TRUE(fabric.completion()->wait(deadline.token()));
  fabric.shutdown();
}

TEST(ZmqAgent, StartupFailuresFailTheStartAndLeaveNothingBehind) {
  struct Case {
    const char* mode;
    const char* event;
    const char* message;
    supervisor::Status status;
    // Deaths are seen as they happen, whatever the limit: theirs is long, so
    // that a slow machine cannot turn one into a time-out.
    std::chrono::milliseconds startup_timeout;
  };
  // "die" exits with 3 before it is ready; "eof_ready" sends an empty readiness payload but stays
  // alive; "never" never reports ready and hits the 300ms limit; "no_connect" reports ready but
  // never connects to its input, so the second wait times out after 3s.
  const std::vector<Case> cases = {
      {"die", "died_before_ready", "died during startup", supervisor::status::Exited{3}, 30s},
      // An empty readiness payload counts as a death; the child, still
      // there, is stopped after the grace.
      {"eof_ready", "died_before_ready", "died during startup",
       supervisor::status::Signaled{SIGTERM}, 30s},
      {"never", "ready_timeout", "timed out during startup", supervisor::status::Signaled{SIGTERM},
       300ms},
      {"no_connect", "input_sendable_timeout", "timed out waiting for input sendability",
       supervisor::status::Signaled{SIGTERM}, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Test_dir dir;
    Pipeline pipeline("let bad : !string -> !string = agent { model: \"m\", fake_mode: \"" +
                          std::string(c.mode) +
                          "\" }\n"
                          "let main : !string -> !string = sluice(i, o) { i ; bad ; o }\n",
                      dir.path());
    pipeline.options.startup_timeout = c.startup_timeout;
    // A short grace makes SIGTERM follow soon after the failure, keeping the case fast.
    pipeline.options.shutdown_grace = 200ms;
    Log_capture log;
    std::string message;
    // The start fails inside fabric::execute, which throws, so no Fabric is ever returned.
    try {
      pipeline.execute();
      ADD_FAILURE() << "the start succeeded";
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    const pid_t pid = log.spawned_pid("bad0");
    // The pid in the message must be the one logged at spawn.
    EXPECT_EQ(message,
              "agent bad0 " + std::string(c.message) + " (pid " + std::to_string(pid) + ")");
    // Each failure is logged exactly once, at warn level.
    const auto warned = log.lines_with(R"("event":")" + std::string(c.event) + "\"");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], HasSubstr(R"("log":"warn")"));
    // Everything is undone before execute gives up: the child is reaped and
    // its status recorded, its spec file, the run directory and the context
    // are gone.
    EXPECT_EQ(pipeline.status_of("bad0"), c.status);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(spec_files_left(), 0);
    EXPECT_FALSE(fs::exists(fabric_dir(pipeline.run_id)));
    EXPECT_EQ(retained_handler_context_count(), 0u);
  }
}

TEST(ZmqAgent, StopRequestedDuringStartupCancelsItAtOnce) {
  Test_dir dir;
  Pipeline pipeline(
      "let slow : !string -> !string = agent { model: \"m\", fake_mode: \"never\" }\n"
      "let main : !string -> !string = sluice(i, o) { i ; slow ; o }\n",
      dir.path());
  std::stop_source stop;
  Log_capture log;
  // Stopped as soon as the child exists, from inside the start: the wait
  // that follows must notice.
  log.on_line([&](std::string_view line) {
    if (line.find(R"("event":"spawned")") != std::string_view::npos) {
      stop.request_stop();
    }
  });
  try {
    pipeline.execute(stop.get_token());
    ADD_FAILURE() << "the start succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "agent slow0 startup cancelled (pid " +
                                         std::to_string(log.spawned_pid("slow0")) + ")");
  }
  // The child never reports ready, so it is ended by SIGTERM after being cancelled.
  EXPECT_EQ(pipeline.status_of("slow0"), supervisor::Status(supervisor::status::Signaled{SIGTERM}));
  EXPECT_EQ(spec_files_left(), 0);
}

TEST(ZmqAgent, ShutdownSendsEndOfStreamAndStopAndTheExitCodeIsRecorded) {
  Test_dir dir;
  const std::string record = dir / "record";
  // spawn wires boundary c to the agent's ctrl_in and r to its ctrl_out; fake_exit 5 makes the
  // agent exit with 5 when it stops.
  Pipeline pipeline(
      "let ctl : (!string, !string) -> !string = agent { model: \"m\", fake_exit: 5, "
      "fake_record: \"" +
          record +
          "\" }\n"
          "let main : (!string, !string) -> (!string, !string) = sluice(i, c, o, r) {\n"
          "  spawn ctl(input=i, ctrl_in=c, output=o, ctrl_out=r)\n"
          "}\n",
      dir.path());
  Log_capture log;
  Deadline deadline;
  Fabric fabric = pipeline.execute();
  EXPECT_THAT(log.lines_with(R"("event":"spawned")")[0], HasSubstr(R"("has_control":true)"));
  // No end of stream, so the agent is still running when the run is cancelled.
  feed(fabric, "i", {"\"x\""}, false);
  EXPECT_EQ(payload::recv_with_trace(fabric.boundary_output("o"), deadline.token()).data, "\"x\"");
  // What a cancelled run does to its agents: an agent with a control input
  // ends its data on the end of stream and stops on {"stop":true}.
  fabric.cancel();
  // Waits on every agent's done, which resolves only after the child has been reaped and its
  // status recorded.
  ASSERT_TRUE(pipeline.wait_agents(deadline.token()));
  const std::vector<std::string> rec = read_lines(record);
  EXPECT_THAT(rec, Contains("eos"));
  EXPECT_THAT(rec, Contains(R"(ctrl:{"stop":true})"));
  EXPECT_EQ(pipeline.status_of("ctl0"), supervisor::Status(supervisor::status::Exited{5}));
  // The supervisor's worst exit code is the agent's own code 5.
  EXPECT_EQ(pipeline.supervisor->worst_exit_code(), 5);
  const auto exit = log.lines_with(R"("event":"exit_nonzero")");
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_THAT(exit[0], HasSubstr(R"("agent":"ctl0","code":5)"));
  fabric.shutdown();
  EXPECT_EQ(spec_files_left(), 0);
}

TEST(ZmqAgent, AgentThatIgnoresTheStopIsKilledAfterTheGrace) {
  Test_dir dir;
  Pipeline pipeline(
      "let stubborn : !string -> !string = agent { model: \"m\", fake_mode: \"ignore_term\" }\n"
      "let main : !string -> !string = sluice(i, o) { i ; stubborn ; o }\n",
      dir.path());
  // With a 200ms grace, SIGTERM follows the stop after 0.2s and SIGKILL after another 0.2s.
  pipeline.options.shutdown_grace = 200ms;
  Log_capture log;
  Deadline deadline;
  Fabric fabric = pipeline.execute();
  // An empty input with its end of stream: the only output is the end of stream, yet the agent
  // keeps running.
  feed(fabric, "i", {});
  EXPECT_TRUE(read_until_eof(fabric.boundary_output("o"), deadline.token()).empty());
  // The agent stays after its input has ended, and ignores SIGTERM.
  fabric.cancel();
  ASSERT_TRUE(pipeline.wait_agents(deadline.token()));
  EXPECT_EQ(pipeline.status_of("stubborn0"),
            supervisor::Status(supervisor::status::Signaled{SIGKILL}));
  // A death by signal 9 counts as 128 + 9 = 137.
  EXPECT_EQ(pipeline.supervisor->worst_exit_code(), 128 + SIGKILL);
  const auto timeout = log.lines_with(R"("event":"timeout")");
  ASSERT_EQ(timeout.size(), 1u);
  // timeout_s is the grace in seconds, 200ms giving 0.2.
  EXPECT_THAT(timeout[0], HasSubstr(R"("agent":"stubborn0","timeout_s":0.2)"));
  EXPECT_THAT(log.lines_with(R"("event":"killed_by_signal")"),
              Contains(HasSubstr(R"("agent":"stubborn0","signal":9)")));
  fabric.shutdown();
}

// Four agents in a chain; only a is fed by a runner socket, while b, c and d read from the agent
// before them.
TEST(ZmqAgent, AgentsStartSideBySide) {
  Test_dir dir;
  Pipeline pipeline(
      "let a : !string -> !string = agent { model: \"m\" }\n"
      "let b : !string -> !string = agent { model: \"m\" }\n"
      "let c : !string -> !string = agent { model: \"m\" }\n"
      "let d : !string -> !string = agent { model: \"m\" }\n"
      "let main : !string -> !string = sluice(i, o) { i ; a ; b ; c ; d ; o }\n",
      dir.path());
  Log_capture log;
  Deadline deadline;
  Fabric fabric = pipeline.execute();
  // Every child was started before the first readiness wait ended.
  std::vector<std::string> order;
  for (const std::string& l : log.lines()) {
    if (l.find(R"("event":"spawned")") != std::string::npos) {
      order.emplace_back("spawned");
    } else if (l.find(R"("event":"ready",)") != std::string::npos) {
      order.emplace_back("ready");
    }
  }
  // The handler returns without waiting, so all four children are started before the first
  // readiness wait completes.
  EXPECT_EQ(order, (std::vector<std::string>{"spawned", "spawned", "spawned", "spawned", "ready",
                                             "ready", "ready", "ready"}));
  // Agents fed by agents have no runner socket to wait for, and the values
  // pass the whole chain.
  feed(fabric, "i", {"1", "2"});
  EXPECT_EQ(read_until_eof(fabric.boundary_output("o"), deadline.token()),
            (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(fabric.completion()->wait(deadline.token()));
  EXPECT_EQ(pipeline.supervisor->worst_exit_code(), 0);
  EXPECT_TRUE(pipeline.supervisor->all_exited());
  fabric.shutdown();
}

TEST(ZmqAgent, ConfigurationErrorsFailBeforeAnyChild) {
  Test_dir dir;
  // The missing prompt is resolved against the spec directory, which is why the error detail names
  // the full path.
  Pipeline pipeline(
      "let lost : !string -> !string = agent { model: \"m\", prompts: [\"no/such.md\"] }\n"
      "let main : !string -> !string = sluice(i, o) { i ; lost ; o }\n",
      dir.path());
  Log_capture log;
  try {
    pipeline.execute();
    ADD_FAILURE() << "the start succeeded";
  } catch (const runtime::error::Process_error& e) {
    EXPECT_EQ(e.record().category, runtime::error::Category::config);
    EXPECT_EQ(e.record().detail, "prompt file not found: " + (dir / "no/such.md"));
  }
  // Configuration errors are found before any spawn, so nothing is registered and no context is
  // retained.
  EXPECT_TRUE(log.lines_with(R"("event":"spawned")").empty());
  EXPECT_TRUE(pipeline.supervisor->processes().empty());
  EXPECT_EQ(retained_handler_context_count(), 0u);
}

TEST(ZmqAgent, ToolCallsGoThroughTheDispatcherAndTheAnswersBack) {
  Test_dir dir;
  const std::string record = dir / "record";
  // twice is a tool wrapping the copy process c. fake_tool makes asker call twice once per input
  // value and emit the tool's response line as its output; quiet passes values on unchanged.
  Pipeline pipeline(
      "let c : int -> (int, int) = copy\n"
      "let twice : int -> (int, int) = tool c\n"
      "let asker : !string -> !string = agent { model: \"m\", tools: [twice], fake_tool: "
      "\"twice\", fake_record: \"" +
          record +
          "\" }\n"
          "let quiet : !string -> !string = agent { model: \"m\" }\n"
          "let main : !string -> !string = sluice(i, o) { i ; asker ; quiet ; o }\n",
      dir.path());
  Test_dispatch dispatch;
  pipeline.options.tool_dispatch = dispatch.starter();
  Log_capture log;
  Deadline deadline;
  Fabric fabric = pipeline.execute();
  const std::string& run = pipeline.run_id;
  feed(fabric, "i", {"\"a\"", "\"b\""});
  // Each output is the dispatcher's response line, carried back through asker and quiet; the ids
  // call-1 and call-2 follow input order.
  EXPECT_EQ(
      read_until_eof(fabric.boundary_output("o"), deadline.token()),
      (std::vector<std::string>{R"j({"id":"call-1","content":"twice(\"a\")","is_error":false})j",
                                R"j({"id":"call-2","content":"twice(\"b\")","is_error":false})j"}));
  ASSERT_TRUE(fabric.completion()->wait(deadline.token()));
  EXPECT_EQ(dispatch.lines(),
            (std::vector<std::string>{R"({"id":"call-1","name":"twice","input":"a"})",
                                      R"({"id":"call-2","name":"twice","input":"b"})"}));
  // The agent ended its requests with its input: the dispatcher returned
  // before anything was stopped.
  EXPECT_TRUE(dispatch.ended());
  // The agent closed its tool requests when its input ended, so the dispatcher returned without
  // any shutdown request.
  EXPECT_FALSE(dispatch.saw_shutdown());
  // Only the agent with tools has a dispatcher and tool endpoints.
  const std::vector<Tool_dispatch_request> requests = dispatch.requests();
  // quiet has no tools and no MCP servers, so it got no dispatcher.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].agent, "asker0");
  EXPECT_EQ(requests[0].binding.name, "asker0");
  ASSERT_EQ(requests[0].tools.size(), 1u);
  EXPECT_EQ(requests[0].tools[0].name, "twice");
  EXPECT_TRUE(requests[0].mcp.empty());
  const std::vector<std::string> rec = read_lines(record);
  EXPECT_THAT(rec, Contains("env:SLUICE_ENDPOINT_TOOL_REQ=" + endpoint(run, "asker0", "tool_req")));
  EXPECT_THAT(rec,
              Contains("env:SLUICE_ENDPOINT_TOOL_RESP=" + endpoint(run, "asker0", "tool_resp")));
  EXPECT_THAT(log.lines_with(R"("event":"spawned")"),
              Contains(HasSubstr(R"("agent":"asker0","pid":)")));
  for (const std::string& l : log.lines_with(R"("event":"spawned")")) {
    EXPECT_THAT(l, HasSubstr(l.find("asker0") != std::string::npos ? R"("has_tools":true)"
                                                                   : R"("has_tools":false)"));
  }
  fabric.shutdown();
  EXPECT_EQ(retained_handler_context_count(), 0u);
  EXPECT_EQ(spec_files_left(), 0);
  EXPECT_FALSE(fs::exists(fabric_dir(run)));
}

TEST(ZmqAgent, StoppingAnAgentStopsItsToolDispatch) {
  Test_dir dir;
  Pipeline pipeline(
      "let c : int -> (int, int) = copy\n"
      "let twice : int -> (int, int) = tool c\n"
      "let asker : !string -> !string = agent { model: \"m\", tools: [twice], fake_tool: "
      "\"twice\" }\n"
      "let main : !string -> !string = sluice(i, o) { i ; asker ; o }\n",
      dir.path());
  // The grace is kept short because a blocked tool call may hold the agent up until it is killed.
  Test_dispatch dispatch;
  pipeline.options.tool_dispatch = dispatch.starter();
  pipeline.options.shutdown_grace = 300ms;
  Log_capture log;
  Deadline deadline;
  Fabric fabric = pipeline.execute();
  // A call that the dispatcher holds until it is told to stop.
  feed(fabric, "i", {"\"block\""}, false);
  // The call must reach the dispatcher before cancelling, or the test would not show that the
  // shutdown releases it.
  ASSERT_TRUE(dispatch.wait_lines(1));
  fabric.cancel();
  ASSERT_TRUE(pipeline.wait_agents(deadline.token()));
  EXPECT_TRUE(dispatch.ended());
  // The dispatcher returned only because its shutdown was requested, since its blocked call ends
  // on nothing else.
  EXPECT_TRUE(dispatch.saw_shutdown());
  EXPECT_FALSE(process_exists(log.spawned_pid("asker0")));
  fabric.shutdown();
  EXPECT_EQ(retained_handler_context_count(), 0u);
  EXPECT_EQ(spec_files_left(), 0);
}

TEST(ZmqAgent, McpServersOfTheAgentAreConnectedListedAndShutDown) {
  Test_dir dir;
  const std::string record = dir / "record";
  const std::string server = fake_mcp_server(dir);
  // Three mcp entries: the working script, a command that does not exist, and a plain string; only
  // the missing command produces a connect_failed warning.
  Pipeline pipeline("let remote : !string -> !string = agent { model: \"m\", fake_record: \"" +
                        record + "\", mcp: [{ command: \"/bin/sh\", args: [\"" + server +
                        "\"] }, { command: \"/no/such/server\" }, \"not an entry\"] }\n"
                        "let main : !string -> !string = sluice(i, o) { i ; remote ; o }\n",
                    dir.path());
  Test_dispatch dispatch;
  pipeline.options.tool_dispatch = dispatch.starter();
  Log_capture log;
  Deadline deadline;
  Fabric fabric = pipeline.execute();
  feed(fabric, "i", {"\"x\""});
  EXPECT_EQ(read_until_eof(fabric.boundary_output("o"), deadline.token()),
            (std::vector<std::string>{"\"x\""}));
  ASSERT_TRUE(fabric.completion()->wait(deadline.token()));
  const auto failed = log.lines_with(R"("event":"connect_failed")");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr(R"("agent":"remote0","detail":"MCP server spawn failed: )"));
  const std::vector<std::string> rec = read_lines(record);
  // The server name "fake srv" becomes the prefix "fake_srv", tool names are prefixed with it, and
  // inputSchema is listed as input_schema.
  EXPECT_EQ(record_value(rec, "mcp_tools:"),
            R"([{"name":"fake_srv:echo","description":"d","input_schema":{"type":"object"}}])");
  // The list went with the agent.
  const std::string list = record_value(rec, "env:SLUICE_MCP_TOOLS=");
  EXPECT_THAT(list, HasSubstr("rillkit_mcp_"));
  // The schema file named in SLUICE_MCP_TOOLS is gone once the agent is done.
  EXPECT_FALSE(fs::exists(list));
  // A connected server counts as a tool: the agent got a dispatcher, which
  // got the connection, and the connection is shut down with the agent.
  const std::vector<Tool_dispatch_request> requests = dispatch.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].mcp.size(), 1u);
  EXPECT_EQ(requests[0].mcp[0]->prefix(), "fake_srv");
  // The connection was shut down with the agent, although the dispatcher still holds its shared
  // pointer.
  EXPECT_FALSE(requests[0].mcp[0]->connected());
  fabric.shutdown();
  EXPECT_EQ(retained_handler_context_count(), 0u);
}

TEST(ZmqAgent, ChildSpecOfAnAgentWithToolsLoadsWithoutTheToolsProcesses) {
  // helper is an agent used by both tools, but only boss's spec is synthesised; the check is that
  // the child spec loads without helper.
  const Compiled compiled = compile_source(
      "type Q = { q: string }\n"
      "let helper : !Q -> !string = agent { model: \"m\" }\n"
      "let ask : Q -> string = tool helper\n"
      "let ask2 : Q -> string = tool { process: helper }\n"
      "let boss : !json -> !string = agent { model: \"m\", tools: [ask, ask2] }\n"
      "let main : !json -> !string = sluice(i, o) { i ; boss ; o }\n");
  const auto find = [&](const std::string& name) {
    for (const syntax::Binding& b : compiled.program.bindings) {
      if (b.name == name) {
        return b;
      }
    }
    throw std::runtime_error("no " + name);
  };
  // The spec is built from the whole program, boss's binding and its two tool bindings, and is
  // then loaded back like a child would.
  const std::string spec = spawn::spawn_lib::synthesize_agent_spec(compiled.program, find("boss"),
                                                                   {find("ask"), find("ask2")});
  const auto [program, env] = runtime::spec::load_program(spec);
  std::vector<std::string> names;
  int agents = 0;
  for (const syntax::Binding& b : program.bindings) {
    names.push_back(b.name);
    agents += std::holds_alternative<syntax::impl::Agent>(b.impl) ? 1 : 0;
  }
  // Only boss and its tools appear, in this order; helper is left out, so boss is the only agent
  // in the spec.
  EXPECT_EQ(names, (std::vector<std::string>{"boss", "ask", "ask2"}));
  EXPECT_EQ(agents, 1);
  // The tool types' definition is carried into the child spec, since the loaded tool bindings
  // depend on it.
  EXPECT_THAT(spec, HasSubstr("type Q = { q: string }"));
  for (const syntax::Binding& b : program.bindings) {
    if (b.name != "boss") {
      EXPECT_TRUE(language::validation::is_tool_binding(b)) << b.name;
    }
  }
}

TEST(ZmqAgent, NamesAndEndpoints) {
  struct Case {
    const char* port;
    std::optional<std::string_view> var;
  };
  // Every listed port maps to its variable; a port outside the list, such as in0, maps to nothing.
  for (const Case& c :
       {Case{"data_in", "SLUICE_ENDPOINT_INPUT"}, Case{"ctrl_in", "SLUICE_ENDPOINT_CTRL_IN"},
        Case{"data_out", "SLUICE_ENDPOINT_OUTPUT"}, Case{"ctrl_out", "SLUICE_ENDPOINT_CTRL_OUT"},
        Case{"telemetry", "SLUICE_ENDPOINT_TELEMETRY"},
        Case{"tool_req", "SLUICE_ENDPOINT_TOOL_REQ"},
        Case{"tool_resp", "SLUICE_ENDPOINT_TOOL_RESP"}, Case{"in0", std::nullopt}}) {
    EXPECT_EQ(endpoint_env_var(c.port), c.var) << c.port;
  }
  EXPECT_EQ(fresh_endpoint("r1", "a0", "ready"), "ipc:///tmp/sluice-r1/a0/ready");
  using Ports = std::vector<std::pair<std::string, std::string>>;
  // The run id is the text after "sluice-" up to the next "/", so the one above gives 42-7.
  EXPECT_EQ(run_id_of_ports(Ports{{"data_in", "ipc:///tmp/sluice-42-7/i/out"}}), "42-7");
  EXPECT_EQ(run_id_of_ports(Ports{{"data_in", "ipc:///tmp/sluice-9"}}), "9");
  const std::string pid = std::to_string(::getpid());
  // An empty run id, an endpoint of another form and an empty port list all fall back to this
  // process's pid in decimal.
  EXPECT_EQ(run_id_of_ports(Ports{{"data_in", "ipc:///tmp/sluice-"}}), pid);
  EXPECT_EQ(run_id_of_ports(Ports{{"data_in", "tcp://127.0.0.1:1"}}), pid);
  EXPECT_EQ(run_id_of_ports({}), pid);
}

}  // namespace
}  // namespace fabric::zmq_agent
