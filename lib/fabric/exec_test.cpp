#include "lib/fabric/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/fabric/inline_test_support.h"

namespace fabric::exec {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
namespace zmq = transport::transport_zmq;
using inline_test::Harness;
using inline_test::Log_capture;
using inline_test::make_process;
using inline_test::prim;
using inline_test::stream_of;
using runtime::routing::Kind;
using syntax::Prim;

syntax::Config_value_ptr str(std::string s) {
  return syntax::make_config({syntax::config::String{std::move(s)}});
}
syntax::Config_value_ptr list(std::vector<syntax::Config_value_ptr> items) {
  return syntax::make_config({syntax::config::List{std::move(items)}});
}
syntax::Config_value_ptr dict(syntax::Config_pairs pairs) {
  return syntax::make_config({syntax::config::Dict{std::move(pairs)}});
}
syntax::Config_value_ptr num(double d) { return syntax::make_config({syntax::config::Number{d}}); }

// An exec process named x running /bin/sh -c script.
runtime::routing::Process shell(const std::string& script,
                                syntax::Type_expr_ptr out = stream_of(prim(Prim::json)),
                                syntax::Config_pairs extra = {}) {
  syntax::Config_pairs config = {{"cmd", str("/bin/sh")}, {"args", list({str("-c"), str(script)})}};
  config.insert(config.end(), extra.begin(), extra.end());
  return make_process("x", {Kind::exec}, stream_of(prim(Prim::json)), std::move(out),
                      syntax::impl::Exec{std::move(config)});
}

// Through inline_::run, as the fabric runs it.
Harness::Runner exec_runner() { return inline_::run; }

// Directly, with a shorter grace period before SIGKILL, for runs that are
// cancelled.
Harness::Runner cancelled_exec_runner(std::chrono::milliseconds kill_after) {
  return [kill_after](std::stop_token stop, inline_::Inline_process& ip) {
    forward_exec(stop, ip.process, *ip.env, ip.inputs.at("in"), ip.outputs.at("out"), kill_after);
  };
}

std::string parse_error_of(std::string_view text) {
  try {
    json::parse(text);
  } catch (const json::Parse_error& e) {
    return e.what();
  }
  return "";
}

TEST(Exec, PipesInputLinesThroughTheChild) {
  Log_capture logs;
  Harness h(shell("while read -r l; do echo \"$l\"; echo; done"), {"in"}, {"out"});
  h.start(exec_runner());
  h.send("in", "1");
  h.send_marker("in", "probe");
  h.send("in", "{\"a\": [true]}");
  h.send_eof("in");
  std::vector<std::string> values;
  // Where the marker came among the values.
  std::optional<std::size_t> marker_at;
  for (;;) {
    payload::Traced_message m = h.recv("out");
    EXPECT_EQ(m.topic, "x");
    if (m.data.empty()) {
      break;
    }
    if (payload::is_drain_marker(m.data)) {
      EXPECT_EQ(m.data, payload::make_drain_marker("probe"));
      EXPECT_FALSE(marker_at.has_value()) << "forwarded twice";
      marker_at = values.size();
      continue;
    }
    EXPECT_TRUE(provenance::trace_eq(m.trace, provenance::stamp("x", "exec", provenance::empty())));
    values.push_back(m.data);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"1", "{\"a\":[true]}"}));
  // The output of the value written after the marker cannot overtake it;
  // that of the value before may come on either side.
  ASSERT_TRUE(marker_at.has_value());
  EXPECT_LE(*marker_at, 1u);
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_NE(
      logs.wait_for(R"({"log":"info","event":"exec[x]","event":"spawn","cmd":"/bin/sh","pid":)"),
      "");
  EXPECT_TRUE(logs.contains(R"({"log":"info","event":"exec[x]","event":"child_exit","code":0})"));
}

struct Misbehaving_case {
  const char* label;
  std::string script;
  syntax::Type_expr_ptr out;
  // What reaches the output, "EOF" included when it is sent.
  std::vector<std::string> outputs;
  std::string error;
  std::string exit_line;
};

TEST(Exec, MisbehavingChildrenFailTheOperator) {
  auto any = stream_of(prim(Prim::json));
  Misbehaving_case cases[] = {
      {"a line that is not JSON",
       "cat; echo; echo 'not json'",
       any,
       {"1"},
       "exec: invalid JSON from child: " + parse_error_of("not json"),
       ""},
      {"output of the wrong type",
       "echo '\"s\"'",
       stream_of(prim(Prim::int_)),
       {},
       "exec: output type mismatch:   - (root): expected integer",
       ""},
      {"non-zero exit after valid output",
       "cat; exit 3",
       any,
       {"1", "EOF"},
       "exec: child exited with code 3",
       R"({"log":"info","event":"exec[x]","event":"child_exit","code":3})"},
      {"killed by a signal",
       "cat; kill -9 $$",
       any,
       {"1", "EOF"},
       "exec: child killed by signal 9",
       R"({"log":"info","event":"exec[x]","event":"child_exit","signal":9})"},
  };
  for (const Misbehaving_case& c : cases) {
    SCOPED_TRACE(c.label);
    Log_capture logs;
    Harness h(shell(c.script, c.out), {"in"}, {"out"});
    h.start(exec_runner());
    h.send("in", "1");
    h.send_eof("in");
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      std::string data = h.recv("out").data;
      got.push_back(data.empty() ? "EOF" : data);
    }
    EXPECT_EQ(got, c.outputs);
    EXPECT_EQ(h.fatal_message(), c.error);
    EXPECT_TRUE(logs.contains(R"({"log":"error","event":"exec[x]","error":)" +
                              json::to_string(json::Value::string(c.error)) + "}"));
    if (!c.exit_line.empty()) {
      EXPECT_TRUE(logs.contains(c.exit_line));
    }
  }
}

TEST(Exec, ChildWritingMuchBeforeReadingItsInputDoesNotBlock) {
  // Far more than a pipe holds, all written before the child reads a byte.
  const int early = 1500;
  std::string line = "\"" + std::string(100, 'e') + "\"";
  Harness h(shell("yes '" + line + "' | head -n " + std::to_string(early) + "; cat"), {"in"},
            {"out"});
  h.start(exec_runner());
  const int inputs = 100;
  for (int i = 0; i < inputs; ++i) {
    h.send("in", std::to_string(i));
  }
  h.send_eof("in");
  std::vector<std::string> got = h.recv_until_eof("out");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(early + inputs + 1));
  EXPECT_EQ(got[0], line);
  EXPECT_EQ(got[early - 1], line);
  EXPECT_EQ(got[early], "0");
  EXPECT_EQ(got[early + inputs - 1], std::to_string(inputs - 1));
  EXPECT_EQ(h.join(), nullptr);
}

TEST(Exec, ChildThatExitsWithoutReadingItsInputEndsCleanly) {
  Log_capture logs;
  Harness h(shell("exit 0"), {"in"}, {"out"});
  h.start(exec_runner());
  // Enough to fill the pipe, so writing meets the closed end.
  std::string big = "\"" + std::string(4096, 'b') + "\"";
  for (int i = 0; i < 64; ++i) {
    h.send("in", big);
  }
  h.send_eof("in");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_NE(logs.wait_for(R"("event":"stdin_closed")"), "");
}

TEST(Exec, StandardErrorIsLoggedLineByLine) {
  Log_capture logs;
  Harness h(shell("echo first >&2; printf 'second' >&2"), {"in"}, {"out"});
  h.start(exec_runner());
  h.send_eof("in");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_EQ(logs.lines_of("exec_stderr"),
            (std::vector<std::string>{
                R"({"log":"info","event":"exec_stderr","line":"first","morphism":"exec[x]"})",
                R"({"log":"info","event":"exec_stderr","line":"second","morphism":"exec[x]"})"}));
}

TEST(Exec, ConfigurationIsInterpolatedAndEnvReplacesVariables) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  syntax::Config_pairs config = {
      {"cmd", str("sh")},
      {"args",
       list({str("-c"), str("printf '\"%s|%s|%s|%s\"\\n' \"$1\" \"$2\" \"$GREETING\" \"$HOME\""),
             str("sh"), str("${HOME}"), str("$HOME")})},
      {"env", dict({{"GREETING", str("hi $HOME")}, {"HOME", str("elsewhere")}})}};
  Harness h(make_process("x", {Kind::exec}, stream_of(prim(Prim::json)),
                         stream_of(prim(Prim::json)), syntax::impl::Exec{config}),
            {"in"}, {"out"});
  h.start(exec_runner());
  h.send_eof("in");
  std::string want =
      json::to_string(json::Value::string(std::string(home) + "|$HOME|hi " + home + "|elsewhere"));
  EXPECT_EQ(h.recv_until_eof("out"), (std::vector<std::string>{want, "EOF"}));
  EXPECT_EQ(h.join(), nullptr);
}

struct Config_case {
  const char* label;
  syntax::Config_pairs config;
  std::string error;
};

TEST(Exec, ConfigurationErrorsAreFatalBeforeTheChildStarts) {
  Config_case cases[] = {
      {"no cmd", {}, "exec: missing or invalid 'cmd' config"},
      {"cmd not a string", {{"cmd", num(1)}}, "exec: missing or invalid 'cmd' config"},
      {"args not a list",
       {{"cmd", str("cat")}, {"args", str("-n")}},
       "exec: 'args' must be an array of strings"},
      {"args with a number",
       {{"cmd", str("cat")}, {"args", list({num(1)})}},
       "exec: 'args' must be an array of strings"},
      {"env not an object",
       {{"cmd", str("cat")}, {"env", list({})}},
       "exec: 'env' must be an object"},
      {"env value not a string",
       {{"cmd", str("cat")}, {"env", dict({{"A", num(2)}})}},
       "exec: 'env' values must be strings"},
      {"undefined variable",
       {{"cmd", str("${SLUICE_EXEC_TEST_UNDEFINED_VARIABLE}")}},
       "x.cmd references undefined environment variable SLUICE_EXEC_TEST_UNDEFINED_VARIABLE"},
      {"no such program",
       {{"cmd", str("/nonexistent/program")}},
       "exec: cannot start /nonexistent/program: No such file or directory"},
  };
  for (const Config_case& c : cases) {
    SCOPED_TRACE(c.label);
    Log_capture logs;
    Harness h(make_process("x", {Kind::exec}, stream_of(prim(Prim::json)),
                           stream_of(prim(Prim::json)), syntax::impl::Exec{c.config}),
              {"in"}, {"out"});
    h.start(exec_runner());
    EXPECT_EQ(h.fatal_message(), c.error);
    EXPECT_EQ(logs.lines_of("exec[x]"),
              std::vector<std::string>{R"({"log":"error","event":"exec[x]","error":)" +
                                       json::to_string(json::Value::string(c.error)) + "}"});
  }
}

pid_t spawned_pid(Log_capture& logs) {
  std::string line = logs.wait_for(R"("event":"spawn")");
  std::size_t at = line.find("\"pid\":");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 6);
}

// Where a script writes the pid of a process it leaves running in the
// background; removed with the test.
class Pid_file {
 public:
  std::string path() const { return (dir_.path() / "pid").string(); }
  // The shell command that writes the pid of the last background job.
  std::string write_command() const { return "echo $! > '" + path() + "'"; }
  // The pid written, or -1.
  pid_t read() const {
    std::ifstream file(path());
    long pid = -1;
    file >> pid;
    return static_cast<pid_t>(pid);
  }

 private:
  transport::test_support::Temp_dir dir_;
};

// Whether pid names a process that has not ended (a zombie has ended; only
// its parent can still reap it).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return false;
  }
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) {
    return false;
  }
  char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

// Values big enough that a few dozen fill a pipe.
std::vector<std::string> big_values(int count, std::size_t size) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back("\"" + std::to_string(i) + ":" + std::string(size, 'v') + "\"");
  }
  return out;
}

std::size_t error_lines(Log_capture& logs) {
  std::size_t n = 0;
  for (const std::string& l : logs.lines()) {
    n += l.rfind(R"({"log":"error","event":"exec[x]")", 0) == 0 ? 1 : 0;
  }
  return n;
}

TEST(Exec, CancellingTheRunEndsTheChildsProcessGroup) {
  struct Case {
    const char* label;
    // Runs before the child starts a descendant and then neither reads nor exits.
    std::string prelude;
  } cases[] = {
      {"a group that obeys SIGTERM", ""},
      // The ignored SIGTERM carries over into both sleeps.
      {"a group that ignores SIGTERM gets SIGKILL", "trap '' TERM; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Log_capture logs;
    Pid_file descendant;
    Harness h(shell(c.prelude + "sleep 1000 & " + descendant.write_command() +
                    "; echo ready >&2; exec sleep 1000"),
              {"in"}, {"out"});
    h.start(cancelled_exec_runner(std::chrono::milliseconds(200)));
    // More than the pipe holds: the operator is blocked writing when stopped.
    for (const std::string& v : big_values(64, 4096)) {
      h.send("in", v);
    }
    pid_t pid = spawned_pid(logs);
    ASSERT_GT(pid, 0);
    ASSERT_NE(logs.wait_for(R"("line":"ready")"), "");
    pid_t grandchild = descendant.read();
    ASSERT_GT(grandchild, 0);
    h.stop();
    EXPECT_EQ(h.join(), nullptr);
    // Reaped: the pid no longer names a process of ours.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(running(grandchild));
    EXPECT_EQ(logs.lines_of("exec[x]").size(), 2u) << "spawn and cancelled, no child_exit";
  }
}

TEST(Exec, DescendantsHoldingThePipesOpenDoNotHoldTheOperator) {
  struct Case {
    const char* label;
    // Starts a descendant that outlives the child, which then exits.
    std::string script;
    bool echoes;
  } cases[] = {
      {"a descendant holds standard output and error", "cat; sleep 1000 &", true},
      // Once the pipe is full, only the child's exit tells that nobody will
      // read it.
      {"a descendant holds standard input and reads nothing", "exec 3<&0; sleep 1000 &", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Log_capture logs;
    Pid_file descendant;
    Harness h(shell(c.script + " " + descendant.write_command()), {"in"}, {"out"});
    h.start(exec_runner());
    std::vector<std::string> inputs = big_values(1000, 300);
    for (const std::string& v : inputs) {
      h.send("in", v);
    }
    h.send_eof("in");
    std::vector<std::string> want = c.echoes ? inputs : std::vector<std::string>{};
    want.push_back("EOF");
    EXPECT_EQ(h.recv_until_eof("out"), want);
    EXPECT_EQ(h.join(), nullptr);
    EXPECT_TRUE(logs.contains(R"({"log":"info","event":"exec[x]","event":"child_exit","code":0})"));
    if (!c.echoes) {
      EXPECT_EQ(logs.lines_of("stdin_closed").size(), 1u);
    }
    pid_t grandchild = descendant.read();
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(running(grandchild));
  }
}

TEST(Exec, OutputIsSentAsItArrivesWhileTheInputIsOpen) {
  // Far more output than input: every value comes back 50,000 times, all of
  // which arrives before the next value is sent.
  const int copies = 50000;
  Harness h(shell("while read -r l; do yes \"$l\" | head -n " + std::to_string(copies) + "; done"),
            {"in"}, {"out"});
  h.start(exec_runner());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::string value = "{\"n\":" + std::to_string(i) + "}";
    h.send("in", value);
    int other = 0;
    for (int k = 0; k < copies; ++k) {
      other += h.recv("out").data == value ? 0 : 1;
    }
    EXPECT_EQ(other, 0);
  }
  h.send_eof("in");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
}

TEST(Exec, InvalidOutputWhileTheInputIsOpenFailsTheOperatorAtOnce) {
  struct Case {
    const char* label;
    std::string script;
    std::vector<std::string> inputs;
  } cases[] = {
      {"the child keeps reading", "read -r l; echo 'not json'; exec cat", {"1"}},
      // The operator is blocked writing when the bad line arrives.
      {"the child reads no more", "read -r l; echo 'not json'; exec sleep 1000",
       big_values(64, 4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Log_capture logs;
    Harness h(shell(c.script), {"in"}, {"out"});
    h.start(exec_runner());
    for (const std::string& v : c.inputs) {
      h.send("in", v);
    }
    pid_t pid = spawned_pid(logs);
    ASSERT_GT(pid, 0);
    // No EOF on the input: only the bad line can end the operator.
    EXPECT_EQ(h.fatal_message(), "exec: invalid JSON from child: " + parse_error_of("not json"));
    EXPECT_EQ(error_lines(logs), 1u);
    EXPECT_FALSE(running(pid));
  }
}

TEST(Exec, OverlongStandardErrorLinesAreLoggedInPieces) {
  Log_capture logs;
  Harness h(shell("{ head -c 100000 /dev/zero | tr '\\0' a; echo; echo end; } >&2"), {"in"},
            {"out"});
  h.start(exec_runner());
  h.send_eof("in");
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
  auto line = [](const std::string& text) {
    return R"({"log":"info","event":"exec_stderr","line":")" + text + R"(","morphism":"exec[x]"})";
  };
  EXPECT_EQ(logs.lines_of("exec_stderr"),
            (std::vector<std::string>{line(std::string(65536, 'a')),
                                      line(std::string(100000 - 65536, 'a')), line("end")}));
}

// For the scope, leaves only spare descriptors that can be made: the soft
// limit is set just past the highest open one, the gaps below it are filled,
// and then the limit is raised by spare. (None at all would also break the
// sanitizers, which check memory through a pipe.)
class Descriptors_exhausted {
 public:
  explicit Descriptors_exhausted(int spare) {
    int highest = 0;
    std::vector<int> open_fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      open_fds.push_back(std::stoi(entry.path().filename().string()));
    }
    for (int fd : open_fds) {
      highest = std::max(highest, fd);
    }
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; ok_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      fillers_.push_back(fd);
    }
    low.rlim_cur += static_cast<rlim_t>(spare);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~Descriptors_exhausted() {
    for (int fd : fillers_) {
      ::close(fd);
    }
    if (ok_) {
      ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
  }
  Descriptors_exhausted(const Descriptors_exhausted&) = delete;
  Descriptors_exhausted& operator=(const Descriptors_exhausted&) = delete;

  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> fillers_;
};

TEST(Exec, RunningOutOfDescriptorsIsFatal) {
  Log_capture logs;
  transport::test_support::Temp_dir dir;
  zmq::Context ctx = zmq::create_context();
  // Each route carries a message first, so that ZeroMQ has made its
  // connections, and takes no descriptor, while they are short.
  auto route = [&](const std::string& name) {
    zmq::Socket push = zmq::push_socket(ctx);
    zmq::bind(push, dir.ipc(name));
    zmq::Socket pull = zmq::pull_socket(ctx);
    zmq::connect(pull, dir.ipc(name));
    zmq::send(push, "t", "ready");
    EXPECT_EQ(zmq::recv(pull).payload, "ready");
    return std::pair{std::move(push), std::move(pull)};
  };
  auto [feed, in] = route("in");
  auto [out, drain] = route("out");
  runtime::routing::Process process = shell("cat");
  language::validation::Type_env env;
  std::string message;
  {
    // Room for the operator's eventfd and first pipe, not for the second.
    Descriptors_exhausted exhausted(3);
    ASSERT_TRUE(exhausted.ok());
    // On this thread: no other thread of ours runs while descriptors are short.
    try {
      forward_exec({}, process, env, in, out);
    } catch (const inline_::Morphism_fatal& e) {
      message = e.what();
    }
  }
  EXPECT_EQ(message, "exec: pipe2: Too many open files");
  EXPECT_EQ(error_lines(logs), 1u);
}

}  // namespace
}  // namespace fabric::exec
