// End-to-end tests of the sluice runner: runs the built program on small
// specs and inputs and checks its standard output, its error lines, its exit
// status, and that it leaves no run directory or child process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace {

using e2e::Result;
using e2e::run_sluice;
using e2e::Temp_dir;

// Spec for the first table case: it keeps records whose score is above 50 and rebuilds each with
// the same two fields. The line with score 10 is dropped and the other two come out unchanged.
const std::string scores_spec =
    "type Rec = { uid: int, score: int }\n"
    "type Out = { uid: int, score: int }\n"
    "let main : !Rec -> !Out = sluice(input, output) {\n"
    "  input ; filter(score > 50) ; map({uid: uid, score: score}) ; output\n"
    "}\n";

// A single id binding between input and output, typed int, so any line that is not an integer is a
// fatal error for the run.
const std::string int_id_spec =
    "let pass : !int -> !int = id\n"
    "let main : !int -> !int = sluice(input, output) { input ; pass ; output }\n";

// Two statements read input: one filters records to output, the other maps every record to {seen:
// uid} and sends it to a second port, stats. The telemetry tests look for these values on standard
// error.
const std::string telemetry_spec =
    "type Rec = { uid: int, score: int }\n"
    "type Seen = { seen: int }\n"
    "let main : !Rec -> (!Rec, !Seen) = sluice(input, output, stats) {\n"
    "  input ; filter(score > 50) ; output\n"
    "  input ; map({seen: uid}) ; stats\n"
    "}\n";

// Each case gets a fresh temporary directory. The statuses checked are 0 for a clean run, 1 for a
// fatal error during the run and 2 for a spec that does not load.
TEST(SluiceE2e, RunsSpecsAndExitsWithTheRunsCode) {
  struct Case {
    const char* name;
    std::string spec;
    std::string input;
    std::string out;
    int status;
    // A text every error line of the run must show, or empty.
    std::string err_has;
  };
  // In "last line without newline" the final 2 has no newline, yet it comes back as "2\n": each
  // output value ends with a newline. In the nested failure case, "1" is printed before "[]" fails
  // the field map inside inner.
  const std::vector<Case> cases = {
      {"filter and map", scores_spec,
       "{\"uid\":1,\"score\":10}\n{\"uid\":2,\"score\":90}\n{\"uid\":3,\"score\":70}\n",
       "{\"uid\":2,\"score\":90}\n{\"uid\":3,\"score\":70}\n", 0, ""},
      {"last line without newline", int_id_spec, "1\n2", "1\n2\n", 0, ""},
      {"empty input", int_id_spec, "", "", 0, ""},
      {"value of the wrong type is fatal", int_id_spec, "\"one\"\n", "", 1, "\"log\":\"error\""},
      {"input line that is not JSON is fatal", int_id_spec, "{oops\n", "", 1, "\"log\":\"error\""},
      {"spec that does not load", "let main = \n", "", "", 2, "\"error\":\"config_error\""},
      {"nested pipeline",
       "let pass : !string -> !string = id\n"
       "let inner : !string -> !string = sluice(input, output) { input ; pass ; output }\n"
       "let main : !string -> !string = sluice(input, output) { input ; inner ; output }\n",
       "\"hi\"\n", "\"hi\"\n", 0, ""},
      {"failure inside a nested pipeline is the run's",
       "let field : !json -> !json = map(x)\n"
       "let inner : !json -> !json = sluice(input, output) { input ; field ; output }\n"
       "let main : !json -> !json = sluice(input, output) { input ; inner ; output }\n",
       "{\"x\":1}\n[]\n", "1\n", 1,
       "\"detail\":\"nested sluice inner0 inline morphism fatal error (exit 1)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    // The spec is written into the run's directory, and its path is the only argument.
    Result r = run_sluice(dir, {dir.write("spec.sluice", c.spec)}, c.input);
    EXPECT_EQ(r.out, c.out);
    // Streaming r.err shows the run's error lines when the status is wrong.
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty err_has skips the error check, as in the successful cases.
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    // front() is reached only when the expectation fails, because gtest builds the streamed
    // message only then. At that point leftovers is not empty.
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// main sends input down two statements. The first passes through deep, which nests roundtrip, and
// then through down. The second drops "b" and then goes through roundtrip. Input "a","b" therefore
// yields "a","b" from the first and "a" from the second.
TEST(SluiceE2e, FanOutIntoNestedPipelinesOneInsideAnother) {
  Temp_dir dir;
  const std::string spec =
      "type W = { w: string }\n"
      "let up : !string -> !W = map({ w: . })\n"
      "let down : !W -> !string = map(w)\n"
      "let roundtrip : !string -> !string = sluice(input, output) { input ; up ; down ; output }\n"
      "let deep : !string -> !W = sluice(i, o) { i ; roundtrip ; up ; o }\n"
      "let main : !string -> !string = sluice(input, output) {\n"
      "  input ; deep ; down ; output\n"
      "  input ; filter(. != \"b\") ; roundtrip ; output\n"
      "}\n";
  Result r = run_sluice(dir, {dir.write("spec.sluice", spec)}, "\"a\"\n\"b\"\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    lines.push_back(line);
  }
  // The two statements interleave their output in any order, so the lines are sorted before the
  // comparison.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"\"a\"", "\"a\"", "\"b\""}));
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

TEST(SluiceE2e, UsageAndHelp) {
  Temp_dir dir;
  const std::string usage =
      "Usage: sluice [--verbose] [--docroot DIR] [--provider NAME] [--model NAME] "
      "[--auto-approve] <spec.sluice>\n";
  // With no arguments the usage text goes to standard error with status 2. --help prints the same
  // text to standard output with status 0.
  Result none = run_sluice(dir, {}, "");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, usage);
  Result help = run_sluice(dir, {"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage);
}

TEST(SluiceE2e, TelemetryIsPrintedOnlyWhenVerbose) {
  Temp_dir dir;
  std::string spec = dir.write("spec.sluice", telemetry_spec);
  const std::string input = "{\"uid\":4,\"score\":1}\n{\"uid\":5,\"score\":80}\n";
  // Each stats value would appear after a tab, so the quiet run must show no tab followed by
  // {"seen":.
  Result quiet = run_sluice(dir, {spec}, input);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "{\"uid\":5,\"score\":80}\n");
  EXPECT_EQ(quiet.err.find("\t{\"seen\":"), std::string::npos);
  EXPECT_TRUE(quiet.leftovers.empty());

  // Same spec file and input; only --verbose differs. Both records reach stats (uid 4 and uid 5),
  // but only uid 5 passes the filter to output.
  Result verbose = run_sluice(dir, {"--verbose", spec}, input);
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out, "{\"uid\":5,\"score\":80}\n");
  // The values carry no provenance, so their source is the sending process.
  EXPECT_NE(verbose.err.find("\t{\"seen\":4}\n"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("\t{\"seen\":5}\n"), std::string::npos) << verbose.err;
  EXPECT_TRUE(verbose.leftovers.empty());
}

TEST(SluiceE2e, UndisplayedTelemetryNeverStallsTheRun) {
  Temp_dir dir;
  std::string spec = dir.write("spec.sluice", telemetry_spec);
  // More telemetry than the run's queue holds, with nobody displaying it.
  std::string input;
  std::string expected;
  // Even i gets score 99 and is kept; odd i gets score 1 and is dropped. That gives 1500 expected
  // lines, while all 3000 records send a stats value.
  for (int i = 0; i < 3000; ++i) {
    std::string line = "{\"uid\":" + std::to_string(i) +
                       ",\"score\":" + std::to_string(i % 2 == 0 ? 99 : 1) + "}\n";
    input += line;
    if (i % 2 == 0) {
      expected += line;
    }
  }
  Result quiet = run_sluice(dir, {spec}, input);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, expected);
  EXPECT_TRUE(quiet.leftovers.empty());
}

TEST(SluiceE2e, InterruptEndsARunWhoseInputStaysOpenAndCleansUp) {
  Temp_dir dir;
  // Live_sluice leaves the command's input open, so the run cannot end through end of input.
  e2e::Live_sluice sluice({dir.write("spec.sluice", int_id_spec)});
  // Once the first value has come back the run is in its main loop.
  ASSERT_TRUE(sluice.write("7\n"));
  ASSERT_TRUE(sluice.wait_out_lines(1));
  // The expected status 130 is 128 plus 2, the number of SIGINT.
  sluice.signal(SIGINT);
  Result r = sluice.finish();
  // The run is cancelled and the command exits as interrupted.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "7\n");
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

}  // namespace
