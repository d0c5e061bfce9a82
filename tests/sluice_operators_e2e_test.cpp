// End-to-end tests of the structural operators and the exec operator as a
// user writes them in a spec: each case runs the built sluice command on real
// standard input and checks its standard output, its error lines, its exit
// status, and that it left no run directory and no child process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace {

using e2e::Live_sluice;
using e2e::Result;
using e2e::run_sluice;
using e2e::Temp_dir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Whether out is exactly the lines of the branches, one per line, each
// branch in its own order and the branches interleaved in any way. The lines
// of different branches must differ.
::testing::AssertionResult interleaves(const std::string& out,
                                       const std::vector<std::vector<std::string>>& branches) {
  if (!out.empty() && out.back() != '\n') {
    return ::testing::AssertionFailure() << "last line has no newline:\n" << out;
  }
  std::vector<std::size_t> next(branches.size(), 0);
  for (const std::string& line : lines_of(out)) {
    bool placed = false;
    for (std::size_t b = 0; b < branches.size() && !placed; ++b) {
      if (next[b] < branches[b].size() && branches[b][next[b]] == line) {
        ++next[b];
        placed = true;
      }
    }
    if (!placed) {
      return ::testing::AssertionFailure() << "unexpected or out-of-order line " << line << " in:\n"
                                           << out;
    }
  }
  for (std::size_t b = 0; b < branches.size(); ++b) {
    if (next[b] != branches[b].size()) {
      return ::testing::AssertionFailure()
             << "branch " << b << " stops before " << branches[b][next[b]] << " in:\n"
             << out;
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether err holds every one of lines as a whole line, in this order.
::testing::AssertionResult has_lines_in_order(const std::string& err,
                                              const std::vector<std::string>& lines) {
  std::vector<std::string> all = lines_of(err);
  auto at = all.begin();
  for (const std::string& line : lines) {
    at = std::find(at, all.end(), line);
    if (at == all.end()) {
      return ::testing::AssertionFailure() << "missing (or out of order): " << line << "\nin:\n"
                                           << err;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

std::string fatal_line(const std::string& morphism) {
  return R"({"log":"error","event":"fabric","event":"morphism_fatal","morphism":")" + morphism +
         "\"}";
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Every structural operator, written as a user writes it, on real input.
TEST(SluiceOperatorsE2e, StructuralOperatorsProduceTheirValues) {
  struct Case {
    const char* name;
    std::string spec;
    std::string input;
    // The output lines: one list per branch whose relative order is fixed.
    std::vector<std::vector<std::string>> out;
    bool verbose = false;
    // Whole lines that standard error must show, in this order.
    std::vector<std::string> err_lines = {};
    // Texts standard error must show somewhere.
    std::vector<std::string> err_has = {};
  };
  const std::string long_text = repeat('a', 201);
  const std::string countdown =
      "type C = { id: int, n: int }\n"
      "let hub : !C -> !C = id\n"
      "let dec : !C -> !C = map({ id: id, n: n - 1 })\n"
      "let more : !C -> !C = filter(n > 0)\n"
      "let main : !C -> !C = sluice(input, output) {\n"
      "  input ; hub ; output\n"
      "  hub ; dec ; more ; hub\n"
      "}\n";
  const std::string drain = R"({"log":"debug","event":"merge[merge0]","event":")";
  const std::vector<Case> cases = {
      {"an empty input line ends the input",
       "let pass : !int -> !int = id\n"
       "let main : !int -> !int = sluice(input, output) { input ; pass ; output }\n",
       "1\n\n2\n",
       {{"1"}}},
      {"id binding",
       "let pass : !int -> !int = id\n"
       "let main : !int -> !int = sluice(input, output) { input ; pass ; pass2 ; output }\n"
       "let pass2 : !int -> !int = id\n",
       "1\n-2\n3\n",
       {{"1", "-2", "3"}}},
      {"copy into two branches merged into the output",
       R"sl(type R = { x: int }
type Out = { from: string, v: int }
let a : !R -> !Out = map({ from: "a", v: x })
let b : !R -> !Out = map({ from: "b", v: x * 10 })
let main : !R -> !Out = sluice(input, output) { input ; (a * b) ; output }
)sl",
       "{\"x\":1}\n{\"x\":2}\n{\"x\":3}\n",
       {{R"({"from":"a","v":1})", R"({"from":"a","v":2})", R"({"from":"a","v":3})"},
        {R"({"from":"b","v":10})", R"({"from":"b","v":20})", R"({"from":"b","v":30})"}}},
      {"three branches: a copy chain and a merge tree",
       R"sl(let a : !int -> !string = map("a")
let b : !int -> !string = map("b")
let c : !int -> !string = map("c")
let main : !int -> !string = sluice(input, output) { input ; (a * b * c) ; output }
)sl",
       "1\n2\n",
       {{R"("a")", R"("a")"}, {R"("b")", R"("b")"}, {R"("c")", R"("c")"}}},
      {"one source read by two statements",
       R"sl(type Order = { id: int, priority: bool }
type Task = { id: int, task: string }
let pack : !Order -> !Task = map({ id: id, task: "pack" })
let urgent : !Order -> !Order = filter(priority)
let expedite : !Order -> !Task = map({ id: id, task: "expedite" })
let main : !Order -> !Task = sluice(input, output) {
  input ; pack ; output
  input ; urgent ; expedite ; output
}
)sl",
       "{\"id\":1,\"priority\":true}\n{\"id\":2,\"priority\":false}\n"
       "{\"id\":3,\"priority\":true}\n",
       {{R"({"id":1,"task":"pack"})", R"({"id":2,"task":"pack"})", R"({"id":3,"task":"pack"})"},
        {R"({"id":1,"task":"expedite"})", R"({"id":3,"task":"expedite"})"}}},
      {"inline filter and named filter",
       R"sl(type R = { x: int, tag: string }
let short : !R -> !R = filter(tag != "drop")
let main : !R -> !R = sluice(input, output) { input ; filter(x > 1) ; short ; output }
)sl",
       "{\"x\":1,\"tag\":\"keep\"}\n{\"x\":2,\"tag\":\"drop\"}\n{\"x\":3,\"tag\":\"keep\"}\n"
       "{\"x\":4,\"tag\":\"k\"}\n",
       {{R"({"x":3,"tag":"keep"})", R"({"x":4,"tag":"k"})"}}},
      {"map: object, list and arithmetic",
       R"sl(type R = { x: int, inner: { y: int } }
type S = { sum: int, neg: int, both: [int], ok: bool }
let main : !R -> !S = sluice(input, output) {
  input ; map({ sum: x + inner.y, neg: -x, both: [x, inner.y], ok: x >= 2 && inner.y < 9 }) ; output
}
)sl",
       "{\"x\":1,\"inner\":{\"y\":5}}\n{\"x\":3,\"inner\":{\"y\":4}}\n",
       {{R"({"sum":6,"neg":-1,"both":[1,5],"ok":false})",
         R"({"sum":7,"neg":-3,"both":[3,4],"ok":true})"}}},
      {"field projection in wiring",
       R"sl(type R = { x: int, y: { z: string } }
let main : !R -> !string = sluice(input, output) { input.y.z ; output }
)sl",
       "{\"x\":1,\"y\":{\"z\":\"a\"}}\n{\"x\":2,\"y\":{\"z\":\"b\"}}\n",
       {{R"("a")", R"("b")"}}},
      {"project",
       R"sl(let second : !(int, string, bool) -> !string = project(1)
let main : !(int, string, bool) -> !string = sluice(input, output) { input ; second ; output }
)sl",
       "[1,\"a\",true]\n[2,\"b\",false]\n",
       {{R"("a")", R"("b")"}}},
      {"narrow",
       R"sl(let ints : !(int | string) -> !int = narrow(int)
let main : !(int | string) -> !int = sluice(input, output) { input ; ints ; output }
)sl",
       "1\n\"a\"\n3\n\"b\"\n\"c\"\n-4\n",
       {{"1", "3", "-4"}}},
      {"tagger counting steps",
       R"sl(let tag : !string -> !json = tagger([])
let main : !string -> !json = sluice(input, output) { input ; tag ; output }
)sl",
       "\"a\"\n\"b\"\n\"c\"\n",
       {{R"({"__step":0,"payload":"a"})", R"({"__step":1,"payload":"b"})",
         R"({"__step":2,"payload":"c"})"}}},
      {"tagger with step numbers",
       R"sl(let tag : !string -> !json = tagger([1, 2])
let main : !string -> !json = sluice(input, output) { input ; tag ; output }
)sl",
       "\"a\"\n\"b\"\n\"c\"\n",
       {{R"({"__step":1,"payload":"a"})", R"({"__step":2,"payload":"b"})",
         R"({"__step":1,"payload":"c"})"}}},
      {"tagger with a label",
       R"sl(let tag : !string -> !json = tagger(go)
let main : !string -> !json = sluice(input, output) { input ; tag ; output }
)sl",
       "\"a\"\n\"b\"\n",
       {{R"({"__label":"go","__step":0,"payload":"a"})",
         R"({"__label":"go","__step":1,"payload":"b"})"}}},
      {"tagger with step numbers and a label",
       R"sl(let tag : !string -> !json = tagger([0, 2], "go")
let main : !string -> !json = sluice(input, output) { input ; tag ; output }
)sl",
       "\"a\"\n\"b\"\n\"c\"\n",
       {{R"({"__label":"go","__step":0,"payload":"a"})",
         R"({"__label":"go","__step":2,"payload":"b"})",
         R"({"__label":"go","__step":0,"payload":"c"})"}}},
      {"format_json",
       R"sl(let fmt : !json -> !string = _format_json
let main : !json -> !string = sluice(input, output) { input ; fmt ; output }
)sl",
       "{ \"a\": 1, \"b\": [true, null] }\n\"x\"\n",
       {{R"("{\"a\":1,\"b\":[true,null]}")", R"("\"x\"")"}}},
      {"parse_json",
       R"sl(let parse : !string -> !json = _parse_json
let main : !string -> !json = sluice(input, output) { input ; parse ; output }
)sl",
       "\"{\\\"a\\\": [1, 2]}\"\n\"3\"\n",
       {{R"({"a":[1,2]})", "3"}}},
      {"format_json then parse_json",
       R"sl(let fmt : !json -> !string = _format_json
let parse : !string -> !json = _parse_json
let main : !json -> !json = sluice(input, output) { input ; fmt ; parse ; output }
)sl",
       "{\"a\":{\"b\":\"c\"}}\n[1,2]\n",
       {{R"({"a":{"b":"c"}})", "[1,2]"}}},
      {"log beside the output, values cut in its lines",
       R"sl(let note : !json -> !unit = log("seen")
let main : !json -> !json = sluice(input, output) { input ; (output * note) }
)sl",
       "1\n\"" + long_text + "\"\n[1,2,3,4,5,6,7]\n",
       {{"1", "\"" + long_text + "\"", "[1,2,3,4,5,6,7]"}},
       false,
       {},
       {R"("value":1})", "\"value\":\"" + repeat('a', 200) + "...\"}",
        R"x("value":[1,2,3,4,5,"...(2 more)"]})x"}},
      {"barrier pairs the branches in order",
       R"sl(type R = { x: int }
let dbl : !R -> !int = map(x * 2)
let inc : !R -> !int = map(x + 1)
let main : !R -> !(int, int) = sluice(input, output) { input ; (dbl * inc) ; barrier ; output }
)sl",
       "{\"x\":1}\n{\"x\":2}\n{\"x\":3}\n",
       {{"[2,2]", "[4,3]", "[6,4]"}}},
      {"barrier holds a value until its partner comes, ends with the shorter branch",
       R"sl(let all : !int -> !int = id
let big : !int -> !int = filter(. > 1)
let main : !int -> !(int, int) = sluice(input, output) { input ; (all * big) ; barrier ; output }
)sl",
       "1\n2\n3\n",
       {{"[1,2]", "[2,3]"}}},
      {"discard reads a branch and drops it",
       R"sl(let main : !int -> !int = sluice(input, output) {
  let a : !int = channel
  let b : !int = channel
  let u : !unit = channel
  spawn copy(input, a, b)
  spawn id(a, output)
  spawn discard(b, u)
}
)sl",
       "1\n2\n",
       {{"1", "2"}}},
      {"a channel nobody writes ends at once",
       R"sl(let main : !int -> !int = sluice(input, output) {
  let never : !int = channel
  let u : !unit = channel
  spawn id(never, output)
  spawn discard(input, u)
}
)sl",
       "1\n2\n",
       {}},
      {"feedback loop counts down and drains",
       countdown,
       "{\"id\":1,\"n\":3}\n{\"id\":2,\"n\":2}\n",
       {{R"({"id":1,"n":3})", R"({"id":1,"n":2})", R"({"id":1,"n":1})"},
        {R"({"id":2,"n":2})", R"({"id":2,"n":1})"}},
       true,
       {drain + "drain_start\"}", drain + "drain_quiescent\"}"}},
      {"feedback loop whose values all leave it",
       countdown,
       "{\"id\":1,\"n\":0}\n",
       {{R"({"id":1,"n":0})"}},
       true,
       {drain + "drain_start\"}", drain + "drain_quiescent\"}"}},
      {"feedback loop with no input ends at once",
       countdown,
       "",
       {},
       true,
       {drain + "zero_flow_eof\"}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    std::vector<std::string> args = {dir.write("spec.sluice", c.spec)};
    if (c.verbose) {
      args.insert(args.begin(), "--verbose");
    }
    Result r = run_sluice(dir, args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(interleaves(r.out, c.out));
    EXPECT_TRUE(has_lines_in_order(r.err, c.err_lines));
    for (const std::string& text : c.err_has) {
      EXPECT_NE(r.err.find(text), std::string::npos) << text << "\nin:\n" << r.err;
    }
    if (c.verbose) {
      EXPECT_EQ(r.err.find("drain_start") == std::string::npos,
                r.err.find("zero_flow_eof") != std::string::npos)
          << "exactly one of a drain and a zero-flow end";
    }
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// merge_any ends its output as soon as one input ends: here the channel
// nobody writes, which ends at once, while the other input (the command's
// own, left open) has not ended.
TEST(SluiceOperatorsE2e, MergeAnyEndsWithItsFirstInput) {
  Temp_dir dir;
  Live_sluice sluice({dir.write("spec.sluice", R"sl(
let race : (!int, !int) -> !int = merge_any
let main : !int -> !int = sluice(input, output) {
  let never : !int = channel
  spawn race(input, never, output)
}
)sl")});
  Result r = sluice.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

std::string exec_spec(const std::string& in, const std::string& out, const std::string& config) {
  return "let up : !" + in + " -> !" + out + " = exec " + config + "\n" + "let main : !" + in +
         " -> !" + out + " = sluice(input, output) { input ; up ; output }\n";
}

std::string sh(const std::string& script) {
  return R"({ cmd: "/bin/sh", args: ["-c", ")" + script + "\"] }";
}

std::string numbers(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) {
    text += std::to_string(i) + "\n";
  }
  return text;
}

// A child program started by exec, on real input: its output lines become
// the values.
TEST(SluiceOperatorsE2e, ExecRunsAChildProgram) {
  struct Case {
    const char* name;
    std::string spec;
    std::string input;
    std::string out;
    // A text standard error must show, or empty.
    std::string err_has = "";
  };
  ::setenv("SLUICE_E2E_WORD", "7", 1);
  const std::vector<Case> cases = {
      {"one line per value", exec_spec("string", "string", sh("tr a-z A-Z")), "\"ab\"\n\"cd\"\n",
       "\"AB\"\n\"CD\"\n"},
      {"command found through PATH",
       exec_spec("string", "string", R"({ cmd: "sh", args: ["-c", "tr a-z A-Z"] })"), "\"ab\"\n",
       "\"AB\"\n"},
      {"blank lines skipped, padding trimmed",
       exec_spec("int", "int", sh("while read -r l; do echo; echo ' ' $l ' '; done; echo")),
       "1\n2\n", "1\n2\n"},
      {"no input", exec_spec("int", "int", sh("cat; echo 5")), "", "5\n"},
      {"environment of the child, bare reference interpolated",
       exec_spec("int", "int",
                 R"({ cmd: "sh", args: ["-c", "cat > /dev/null; echo $N"],)"
                 R"( env: { N: "4$SLUICE_E2E_WORD" } })"),
       "1\n", "47\n"},
      {"child's standard error logged", exec_spec("int", "int", sh("echo note >&2; cat")), "1\n",
       "1\n", R"("event":"exec_stderr","line":"note","morphism":"exec[up0]"})"},
      {"much output before reading its input", exec_spec("int", "int", sh("seq 1 30000; cat")),
       "-1\n-2\n", numbers(1, 30000) + "-1\n-2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    Result r = run_sluice(dir, {dir.write("spec.sluice", c.spec)}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
  ::unsetenv("SLUICE_E2E_WORD");
}

// Runs that fail: a bad input line, an operator's fatal error, an exec child
// that fails. out is everything the pipeline produced before the failure.
struct Failing_case {
  const char* name;
  std::string spec;
  std::string input;
  std::string out;
  // Whole lines standard error must show, in this order.
  std::vector<std::string> err_lines;
  // A text standard error must show, or empty.
  std::string err_has = "";
};

std::vector<Failing_case> failing_cases() {
  const std::string pass_spec =
      "let pass : !int -> !int = id\n"
      "let main : !int -> !int = sluice(input, output) { input ; pass ; output }\n";
  const std::string exec_error = R"({"log":"error","event":"exec[up0]","error":")";
  return {
      {"value of the wrong type",
       pass_spec,
       "1\n2\n\"one\"\n3\n",
       "1\n2\n",
       {R"({"log":"error","event":"id[pass0]","error":"  - (root): expected integer","value":"one"})",
        fatal_line("id[pass0]")}},
      {"line that is not JSON",
       pass_spec,
       "1\n2\n{oops\n3\n",
       "1\n2\n",
       {fatal_line("id[pass0]")},
       R"({"log":"error","event":"id[pass0]","error":")"},
      {"map evaluation error",
       R"sl(type R = { x: int, y?: int }
let bump : !R -> !int = map(y + 1)
let main : !R -> !int = sluice(input, output) { input ; bump ; output }
)sl",
       "{\"x\":1,\"y\":1}\n{\"x\":2}\n{\"x\":3,\"y\":3}\n",
       "2\n",
       {R"({"log":"error","event":"map[bump0]","error":"missing field: y","value":{"x":2}})",
        fatal_line("map[bump0]")}},
      {"parse_json on text that is not JSON",
       R"sl(let parse : !string -> !json = _parse_json
let main : !string -> !json = sluice(input, output) { input ; parse ; output }
)sl",
       "\"[1]\"\n\"[1\"\n\"2\"\n",
       "[1]\n",
       {fatal_line("parse_json[parse0]")},
       R"({"log":"error","event":"parse_json[parse0]","error":")"},
      {"exec child exits with code 3 after its output",
       exec_spec("int", "int", sh("cat; exit 3")),
       "1\n2\n",
       "1\n2\n",
       {exec_error + "exec: child exited with code 3\"}", fatal_line("exec[up0]")}},
      // The child is the operator's, not a supervised one: its death is the
      // operator's fatal error, so the run's code is 1, not 128 + signal.
      {"exec child killed by a signal after its output",
       exec_spec("int", "int", sh("cat; kill -9 $$")),
       "1\n2\n",
       "1\n2\n",
       {exec_error + "exec: child killed by signal 9\"}", fatal_line("exec[up0]")}},
      {"exec child writes a line that is not JSON",
       exec_spec("int", "int", sh("cat; echo oops; echo 3")),
       "1\n2\n",
       "1\n2\n",
       {fatal_line("exec[up0]")},
       exec_error + "exec: invalid JSON from child: "},
      {"exec child writes a value of the wrong type",
       exec_spec("int", "string", sh("cat")),
       "1\n",
       "",
       {exec_error + "exec: output type mismatch:   - (root): expected string\"}",
        fatal_line("exec[up0]")}},
  };
}

// A bad exec configuration: an unset variable is found when the spec loads
// (code 2); the others fail the operator before any child starts (code 1).
TEST(SluiceOperatorsE2e, ExecConfigurationErrors) {
  struct Case {
    const char* name;
    std::string config;
    int status;
    std::vector<std::string> err_lines;
  };
  const std::string exec_error = R"({"log":"error","event":"exec[up0]","error":")";
  ::unsetenv("SLUICE_E2E_UNSET");
  const std::vector<Case> cases = {
      {"no cmd",
       R"({ args: ["x"] })",
       1,
       {exec_error + "exec: missing or invalid 'cmd' config\"}", fatal_line("exec[up0]")}},
      {"args not strings",
       R"({ cmd: "cat", args: [1] })",
       1,
       {exec_error + "exec: 'args' must be an array of strings\"}", fatal_line("exec[up0]")}},
      {"env not an object",
       R"({ cmd: "cat", env: ["x"] })",
       1,
       {exec_error + "exec: 'env' must be an object\"}", fatal_line("exec[up0]")}},
      {"env value not a string",
       R"({ cmd: "cat", env: { N: 1 } })",
       1,
       {exec_error + "exec: 'env' values must be strings\"}", fatal_line("exec[up0]")}},
      {"program that does not exist",
       R"({ cmd: "/nonexistent/program" })",
       1,
       {fatal_line("exec[up0]")}},
      {"unset variable in cmd",
       R"({ cmd: "${SLUICE_E2E_UNSET}" })",
       2,
       {R"({"error":"config_error","category":"config",)"
        R"("detail":"up.exec.cmd references undefined environment variable SLUICE_E2E_UNSET"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    Result r =
        run_sluice(dir, {dir.write("spec.sluice", exec_spec("int", "int", c.config))}, "1\n2\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has_lines_in_order(r.err, c.err_lines));
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// A failing run exits with code 1 and its error lines. What it printed is
// output produced before the failure, in order; nothing after it gets
// through.
TEST(SluiceOperatorsE2e, FatalErrorsEndTheRunWithCode1) {
  for (const Failing_case& c : failing_cases()) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    Result r = run_sluice(dir, {dir.write("spec.sluice", c.spec)}, c.input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(c.out.substr(0, r.out.size()), r.out);
    EXPECT_TRUE(has_lines_in_order(r.err, c.err_lines));
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// A fatal error cancels the fabric at once; the values already sent to the
// output before it must still be printed. Losing them was a race, so each
// case runs several times.
TEST(SluiceOperatorsE2e, FailingRunPrintsAllOutputProducedBeforeTheFailure) {
  for (const Failing_case& c : failing_cases()) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 10; ++attempt) {
      Temp_dir dir;
      Result r = run_sluice(dir, {dir.write("spec.sluice", c.spec)}, c.input);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, c.out) << "attempt " << attempt;
    }
  }
}

// A failure ends the run while its input is still open: the value printed
// before it stays printed and the command exits with 1 without waiting for
// the end of its input.
TEST(SluiceOperatorsE2e, FailureEndsARunWhoseInputStaysOpen) {
  Temp_dir dir;
  Live_sluice sluice({dir.write("spec.sluice",
                                "let pass : !int -> !int = id\n"
                                "let main : !int -> !int = sluice(input, output) {"
                                " input ; pass ; output }\n")});
  ASSERT_TRUE(sluice.write("1\n"));
  ASSERT_TRUE(sluice.wait_out_lines(1));
  ASSERT_TRUE(sluice.write("\"x\"\n"));
  Result r = sluice.finish();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_TRUE(has_lines_in_order(r.err, {fatal_line("id[pass0]")}));
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

// An interrupt in the main loop, while input is still open and values are
// flowing, cancels the run and the command exits with 130. What had been
// printed is an in-order prefix of the output, and nothing is left behind,
// an exec child included.
TEST(SluiceOperatorsE2e, InterruptWhileValuesFlow) {
  struct Case {
    const char* name;
    std::string spec;
  };
  const std::vector<Case> cases = {
      {"structural operators",
       R"sl(let pass : !int -> !int = id
let main : !int -> !int = sluice(input, output) {
  input ; pass ; filter(. >= 0) ; map(. + 1) ; output
}
)sl"},
      {"with an exec child still reading",
       R"sl(let pass : !int -> !int = id
let up : !int -> !int = exec { cmd: "cat" }
let main : !int -> !int = sluice(input, output) {
  input ; (pass ; map(. + 1) ; output * up)
}
)sl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    Live_sluice sluice({dir.write("spec.sluice", c.spec)});
    // Small enough to sit in the pipe whatever the command does with it.
    ASSERT_TRUE(sluice.write(numbers(0, 1999)));
    ASSERT_TRUE(sluice.wait_out_lines(1));
    sluice.signal(SIGINT);
    Result r = sluice.finish();
    EXPECT_EQ(r.status, 130) << r.err;
    const std::string all = numbers(1, 2000);
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(all.substr(0, r.out.size()), r.out);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// A second interrupt while the run is shutting down (here waiting for an
// exec child that does not end) exits with 130 and still leaves nothing
// behind. The child is one process throughout (shell builtins, then exec),
// so what is left behind can only be the operator's own child.
TEST(SluiceOperatorsE2e, SecondInterruptWhileShuttingDownExits130) {
  Temp_dir dir;
  Live_sluice sluice({dir.write("spec.sluice", R"sl(
let pass : !int -> !int = id
let stay : !int -> !int = exec {
  cmd: "/bin/sh",
  args: ["-c", "while read -r l; do :; done; exec sleep 1000 > /dev/null 2>&1"] }
let main : !int -> !int = sluice(input, output) { input ; (pass ; output * stay) }
)sl")});
  ASSERT_TRUE(sluice.write("1\n"));
  ASSERT_TRUE(sluice.wait_out_lines(1));
  sluice.signal(SIGINT);
  ASSERT_TRUE(
      sluice.wait_err(R"({"log":"info","event":"cli_shutdown","event":"before_run_shutdown"})"));
  sluice.signal(SIGINT);
  Result r = sluice.finish();
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

}  // namespace
