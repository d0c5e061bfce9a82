#include "lib/fabric/exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/fabric/inline_test_support.h"

namespace fabric::exec {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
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
  h.send("in", "{\"a\": [true]}");
  h.send_marker("in", "probe");
  h.send_eof("in");
  std::vector<std::string> got;
  for (;;) {
    payload::Traced_message m = h.recv("out");
    EXPECT_EQ(m.topic, "x");
    if (m.data.empty()) {
      break;
    }
    if (!payload::is_drain_marker(m.data)) {
      EXPECT_TRUE(
          provenance::trace_eq(m.trace, provenance::stamp("x", "exec", provenance::empty())));
    }
    got.push_back(m.data);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{payload::make_drain_marker("probe"), "1", "{\"a\":[true]}"}));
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

TEST(Exec, CancellingTheRunEndsAndReapsTheChild) {
  struct Case {
    const char* label;
    std::string script;
  } cases[] = {
      {"a child that obeys SIGTERM", "echo ready >&2; exec sleep 1000"},
      // The ignored SIGTERM carries over into sleep.
      {"a child that ignores SIGTERM gets SIGKILL",
       "trap '' TERM; echo ready >&2; exec sleep 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Log_capture logs;
    Harness h(shell(c.script), {"in"}, {"out"});
    h.start(cancelled_exec_runner(std::chrono::milliseconds(200)));
    h.send("in", "1");
    pid_t pid = spawned_pid(logs);
    ASSERT_GT(pid, 0);
    ASSERT_NE(logs.wait_for(R"("line":"ready")"), "");
    h.stop();
    EXPECT_EQ(h.join(), nullptr);
    // Reaped: the pid no longer names a process of ours.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(logs.lines_of("exec[x]").size(), 2u) << "spawn and cancelled, no child_exit";
  }
}

}  // namespace
}  // namespace fabric::exec
