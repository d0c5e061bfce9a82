// End-to-end tests of the sluice runner: runs the built program on small
// specs and inputs and checks its standard output, its error lines, its exit
// status, and that it leaves no run directory behind.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

using e2e::slurp;
using e2e::Temp_dir;

std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) {
    v.push_back(a.data());
  }
  v.push_back(nullptr);
  return v;
}

// The run directories a process left behind: /tmp/sluice-<pid>-*.
std::vector<std::string> leftovers(pid_t pid) {
  std::vector<std::string> found;
  const std::string prefix = "sluice-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Result {
  std::string out;
  std::string err;
  int status = -1;
  std::vector<std::string> leftovers;
};

// Runs sluice with args, input on standard input; output and errors go
// through files, so a large output cannot block the child.
Result run_sluice(const Temp_dir& dir, std::vector<std::string> args, const std::string& input) {
  std::string in_path = dir.write(".stdin", input);
  std::string out_path = dir / ".stdout";
  std::string err_path = dir / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  args.insert(args.begin(), SLUICE_BIN);
  std::vector<char*> argv = c_args(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, SLUICE_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  Result r;
  r.status = wait_status(pid);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  r.leftovers = leftovers(pid);
  return r;
}

const std::string scores_spec =
    "type Rec = { uid: int, score: int }\n"
    "type Out = { uid: int, score: int }\n"
    "let main : !Rec -> !Out = sluice(input, output) {\n"
    "  input ; filter(score > 50) ; map({uid: uid, score: score}) ; output\n"
    "}\n";

const std::string int_id_spec =
    "let pass : !int -> !int = id\n"
    "let main : !int -> !int = sluice(input, output) { input ; pass ; output }\n";

const std::string telemetry_spec =
    "type Rec = { uid: int, score: int }\n"
    "type Seen = { seen: int }\n"
    "let main : !Rec -> (!Rec, !Seen) = sluice(input, output, stats) {\n"
    "  input ; filter(score > 50) ; output\n"
    "  input ; map({seen: uid}) ; stats\n"
    "}\n";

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
  const std::vector<Case> cases = {
      {"filter and map", scores_spec,
       "{\"uid\":1,\"score\":10}\n{\"uid\":2,\"score\":90}\n{\"uid\":3,\"score\":70}\n",
       "{\"uid\":2,\"score\":90}\n{\"uid\":3,\"score\":70}\n", 0, ""},
      {"last line without newline", int_id_spec, "1\n2", "1\n2\n", 0, ""},
      {"empty input", int_id_spec, "", "", 0, ""},
      {"value of the wrong type is fatal", int_id_spec, "\"one\"\n", "", 1,
       "\"log\":\"error\""},
      {"input line that is not JSON is fatal", int_id_spec, "{oops\n", "", 1,
       "\"log\":\"error\""},
      {"spec that does not load", "let main = \n", "", "", 2, "\"error\":\"config_error\""},
      {"agent process", 
       "let helper : !string -> !string = agent { model: \"m\" }\n"
       "let main : !string -> !string = sluice(input, output) { input ; helper ; output }\n",
       "\"hi\"\n", "", 2,
       "{\"error\":\"config_error\",\"category\":\"config\","
       "\"detail\":\"helper0: cannot run an agent process in this runner yet\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    Result r = run_sluice(dir, {dir.write("spec.sluice", c.spec)}, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

TEST(SluiceE2e, UsageAndHelp) {
  Temp_dir dir;
  const std::string usage =
      "Usage: sluice [--verbose] [--docroot DIR] [--provider NAME] [--model NAME] "
      "[--auto-approve] <spec.sluice>\n";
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
  Result quiet = run_sluice(dir, {spec}, input);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "{\"uid\":5,\"score\":80}\n");
  EXPECT_EQ(quiet.err.find("\t{\"seen\":"), std::string::npos);
  EXPECT_TRUE(quiet.leftovers.empty());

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
  for (int i = 0; i < 3000; ++i) {
    std::string line = "{\"uid\":" + std::to_string(i) + ",\"score\":" +
                       std::to_string(i % 2 == 0 ? 99 : 1) + "}\n";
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

// Reads from fd until the text read so far ends with a newline.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') {
      break;
    }
  }
  return line;
}

TEST(SluiceE2e, InterruptEndsARunWhoseInputStaysOpenAndCleansUp) {
  Temp_dir dir;
  std::string spec = dir.write("spec.sluice", int_id_spec);
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string err_path = dir / ".stderr";
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> args = {SLUICE_BIN, spec};
  std::vector<char*> argv = c_args(args);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, SLUICE_BIN, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);

  // Once the first value has come back the run is in its main loop.
  ASSERT_EQ(::write(in_pipe[1], "7\n", 2), 2);
  EXPECT_EQ(read_line(out_pipe[0]), "7\n");
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = wait_status(pid);
  // The input ends, the pipeline drains and the run's own code is the status.
  EXPECT_EQ(status, 0) << slurp(err_path);
  EXPECT_EQ(read_line(out_pipe[0]), "");
  EXPECT_TRUE(leftovers(pid).empty());
  ::close(in_pipe[1]);
  ::close(out_pipe[0]);
}

}  // namespace
