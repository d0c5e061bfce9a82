// Supervisor tests with real /bin/sh children.
#include "lib/supervisor/supervisor.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime/log.h"

namespace supervisor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Collects the log lines written during the test at level info and above.
class Log_capture {
 public:
  // The current level is saved so the destructor can put it back. The sink takes mu_ because log
  // lines may arrive while lines() is copying the vector.
  Log_capture() : saved_level_(runtime::log::get_level()) {
    runtime::log::set_level(runtime::log::Level::info);
    runtime::log::set_output([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The output is reset before the level because the installed sink captures this. Once this
  // object is gone, the sink must not be called again.
  ~Log_capture() {
    runtime::log::reset_output();
    runtime::log::set_level(saved_level_);
  }

  // Returns a copy taken under the lock, so the caller can iterate over it while more lines are
  // still being logged.
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  runtime::log::Level saved_level_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fresh directory, removed at the end of the test.
class Temp_dir {
 public:
  Temp_dir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable string
    // whose buffer is passed through data().
    std::string pattern = (std::filesystem::temp_directory_path() / "sluice-sup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~Temp_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The script runs through /bin/sh -c, so $$ inside it is the child's own pid. The env pairs go
// into the spec as given, with kind fixed to "test".
Process_spec sh(std::string name, std::string script,
                std::vector<std::pair<std::string, std::string>> env = {}) {
  return Process_spec{.name = std::move(name),
                      .kind = "test",
                      .argv = {"/bin/sh", "-c", std::move(script)},
                      .env = std::move(env)};
}

// Blocks until the child has ended, without reaping it, then polls it.
Status wait_and_poll(Supervised_process& p) {
  // WNOWAIT leaves the ended child unreaped, so poll_process can still collect its real status.
  // The loop retries the wait when a signal interrupts it with EINTR.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return poll_process(p);
}

// Starts sh with a script that installs its traps and then writes a line to
// a FIFO; returns once that line is read, so the traps are in place.
Process_ptr spawn_ready(Supervisor& sup, const Temp_dir& dir, std::string name,
                        const std::string& before_ready) {
  // Each name gets its own FIFO in the temporary directory, so several children can be made ready
  // in one test.
  const auto fifo = dir.path() / (name + ".fifo");
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed");
  }
  // before_ready runs before "ready" is written, so anything it sets is in place by then. exec
  // keeps the same pid, and a trap '' that ignores a signal stays ignored across exec, while sleep
  // keeps the child alive.
  Process_ptr p =
      sup.spawn(sh(name, before_ready + "; echo ready > '" + fifo.string() + "'; exec sleep 300"));
  // Opening a FIFO for reading blocks until the shell opens it for writing. getline then returns
  // only once the whole line has arrived.
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ready");
  return p;
}

// With no children, the worst exit code is 0, shutdown has nothing to report, and killing an
// unknown name returns false.
TEST(Supervisor, EmptySupervisorHasExitCodeZeroAndNothingRunning) {
  Supervisor sup;
  EXPECT_EQ(sup.worst_exit_code(), 0);
  EXPECT_TRUE(sup.all_exited());
  EXPECT_TRUE(sup.running_names().empty());
  EXPECT_TRUE(sup.shutdown().empty());
  EXPECT_FALSE(sup.kill("nobody"));
}

TEST(Supervisor, ChildStatusesAndTheirExitValues) {
  struct Case {
    std::string script;
    Status status;
    int exit_value;
  };
  // A signal death maps to 128 plus the signal number. For example, SIGKILL (9) gives 137.
  const std::vector<Case> cases = {
      {"exit 0", status::Exited{0}, 0},
      {"exit 3", status::Exited{3}, 3},
      {"kill -TERM $$", status::Signaled{SIGTERM}, 128 + SIGTERM},
      {"kill -KILL $$", status::Signaled{SIGKILL}, 137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Supervisor sup;
    Process_ptr p = sup.spawn(sh("child", c.script));
    EXPECT_GT(p->pid(), 0);
    // The first poll, the cached status and a repeated poll must all agree, so a status that is
    // already known stays final.
    EXPECT_EQ(wait_and_poll(*p), c.status);
    EXPECT_EQ(p->status(), c.status);
    EXPECT_EQ(poll_process(*p), c.status);
    EXPECT_EQ(sup.worst_exit_code(), c.exit_value);
    EXPECT_TRUE(sup.all_exited());
  }
}

TEST(Supervisor, WorstExitCodeTakesTheLargestAndIgnoresRunning) {
  Temp_dir dir;
  Supervisor sup;
  Process_ptr a = sup.spawn(sh("a", "exit 2"));
  Process_ptr b = sup.spawn(sh("b", "exit 7"));
  Process_ptr c = sup.spawn(sh("c", "exit 1"));
  // d comes back running with its shell confirmed alive, so the later running and exited checks
  // cannot race its start-up.
  Process_ptr d = spawn_ready(sup, dir, "d", "true");
  for (const auto& p : {a, b, c}) {
    wait_and_poll(*p);
  }
  // Only the ended children count: max(2, 7, 1) is 7, and the still-running d adds nothing.
  EXPECT_EQ(sup.worst_exit_code(), 7);
  EXPECT_FALSE(sup.all_exited());
  EXPECT_EQ(sup.running_names(), std::vector<std::string>{"d"});
  // Empty because a, b and c were already polled one by one and d is still running, so poll_all
  // reports only children that newly ended.
  EXPECT_TRUE(sup.poll_all().empty());
  ASSERT_TRUE(sup.kill("d", 30s));
  EXPECT_EQ(d->status(), Status(status::Signaled{SIGTERM}));
  // After d dies by SIGTERM, its value is 128 + 15 = 143. That exceeds 7, so it becomes the new
  // worst exit code.
  EXPECT_EQ(sup.worst_exit_code(), 128 + SIGTERM);
  EXPECT_TRUE(sup.all_exited());
}

TEST(Supervisor, PollAllReportsTheChildrenThatHaveNowEnded) {
  Supervisor sup;
  Process_ptr a = sup.spawn(sh("a", "exit 4"));
  siginfo_t info{};
  // waitid returns 0 once the child has ended, without reaping it, so poll_all still finds a
  // status to collect.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(a->pid()), &info, WEXITED | WNOWAIT), 0);
  const auto ended = sup.poll_all();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, "a");
  EXPECT_EQ(ended[0].second, Status(status::Exited{4}));
  // A status that poll_all has already reported is not reported a second time.
  EXPECT_TRUE(sup.poll_all().empty());
}

TEST(Supervisor, ChildEnvironmentRedefinesAndMarks) {
  // PATH must already be set in this process, so the check shows that the spec replaces an
  // inherited entry rather than adding a duplicate one.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  Supervisor sup;
  // Exactly one PATH entry, with the redefined value; the extra pair and the
  // marker are there.
  Process_ptr p = sup.spawn(sh("env",
                               "test \"$(env | grep -c '^PATH=')\" = 1 && "
                               "test \"$PATH\" = /bin:/usr/bin && test \"$EXTRA\" = 'a b' && "
                               "test \"$SLUICE_SUPERVISED\" = 1",
                               {{"PATH", "/bin:/usr/bin"}, {"EXTRA", "a b"}}));
  EXPECT_EQ(wait_and_poll(*p), Status(status::Exited{0}));
}

TEST(Supervisor, ChildrenGetDefaultSignalsAndAnEmptyMask) {
  // Block SIGUSR1 and ignore SIGUSR2 here; a child that inherited either
  // would survive sending them to itself and exit with 0.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr2 {};
  // The previous disposition is saved here and restored at the end of the test, so later tests in
  // this process are not affected.
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);

  Supervisor sup;
  Process_ptr blocked = sup.spawn(sh("usr1", "kill -USR1 $$; exit 0"));
  Process_ptr ignored = sup.spawn(sh("usr2", "kill -USR2 $$; exit 0"));
  // Both children die by the signal they send themselves. That shows the blocked mask and the
  // ignored disposition did not reach them.
  EXPECT_EQ(wait_and_poll(*blocked), Status(status::Signaled{SIGUSR1}));
  EXPECT_EQ(wait_and_poll(*ignored), Status(status::Signaled{SIGUSR2}));

  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(Supervisor, SpawnFailures) {
  Supervisor sup;
  // An empty argv is rejected by throwing Supervisor_error.
  EXPECT_THROW(sup.spawn(Process_spec{.name = "empty"}), Supervisor_error);
  try {
    sup.spawn(Process_spec{.name = "missing", .argv = {"/nonexistent/sluice-nothing"}});
    ADD_FAILURE() << "spawn of a missing program succeeded";
  } catch (const Supervisor_error& e) {
    // The message names both the spec's name and the missing path.
    EXPECT_THAT(e.what(), HasSubstr("missing"));
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/sluice-nothing"));
  }
  // Neither failed spawn leaves an entry behind among the processes.
  EXPECT_TRUE(sup.processes().empty());
}

TEST(Supervisor, SpawnIsLogged) {
  Log_capture log;
  Supervisor sup;
  Process_ptr p = sup.spawn(sh("logged", "exit 0"));
  wait_and_poll(*p);
  // The expected line is the exact JSON, including its repeated "event" key and the numeric pid.
  EXPECT_THAT(log.lines(),
              ::testing::Contains(R"({"log":"info","event":"supervisor","event":"spawn",)"
                                  R"("name":"logged","pid":)" +
                                  std::to_string(p->pid()) + "}"));
}

TEST(Supervisor, ChildIgnoringSigtermIsKilledWithSigkill) {
  Temp_dir dir;
  Log_capture log;
  Supervisor sup;
  Process_ptr p = spawn_ready(sup, dir, "stubborn", "trap '' TERM");
  // SIGTERM is ignored, so after the 200 ms grace period the child is killed with SIGKILL. That
  // gives a value of 137 and a log line with tier "sigkill".
  kill_process(*p, 200ms);
  EXPECT_EQ(p->status(), Status(status::Signaled{SIGKILL}));
  EXPECT_EQ(sup.worst_exit_code(), 137);
  const std::string expected = R"({"log":"info","event":"supervisor","event":"kill","name":)"
                               R"("stubborn","pid":)" +
                               std::to_string(p->pid()) + R"(,"tier":"sigkill"})";
  EXPECT_THAT(log.lines(), ::testing::Contains(expected));
  // Known statuses are final: a second stop does nothing.
  kill_process(*p, 200ms);
  EXPECT_EQ(p->status(), Status(status::Signaled{SIGKILL}));
}

TEST(Supervisor, ShutdownStopsTheLatestFirstAndReportsInRegistrationOrder) {
  Temp_dir dir;
  Log_capture log;
  Supervisor sup;
  Process_ptr a = spawn_ready(sup, dir, "a", "true");
  Process_ptr b = spawn_ready(sup, dir, "b", "true");
  Process_ptr done = sup.spawn(sh("done", "exit 5"));
  wait_and_poll(*done);
  // The result lists a, b and done in registration order. done had already exited, so only the two
  // running children produce an "exited_after_sigterm" line.
  const auto result = sup.shutdown(30s);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], (std::pair<std::string, Status>{"a", status::Signaled{SIGTERM}}));
  EXPECT_EQ(result[1], (std::pair<std::string, Status>{"b", status::Signaled{SIGTERM}}));
  EXPECT_EQ(result[2], (std::pair<std::string, Status>{"done", status::Exited{5}}));
  std::vector<std::string> stopped;
  for (const std::string& line : log.lines()) {
    if (line.find("exited_after_sigterm") != std::string::npos) {
      stopped.push_back(line);
    }
  }
  ASSERT_EQ(stopped.size(), 2u);
  // The log order shows that b, the later registration, was stopped before a.
  EXPECT_THAT(stopped[0], HasSubstr(R"("name":"b")"));
  EXPECT_THAT(stopped[1], HasSubstr(R"("name":"a")"));
}

TEST(Supervisor, RegisteredChildIsPolledAndAVanishedOneCountsAs127) {
  pid_t pid = 0;
  char arg0[] = "/bin/sh";
  char arg1[] = "-c";
  char arg2[] = "exit 6";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  // The child is started outside the Supervisor and then adopted with register_pid. Its status
  // stays Unknown until it is polled.
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);

  Supervisor sup;
  Process_ptr p = sup.register_pid(pid, "outside", "agent");
  EXPECT_EQ(p->status(), Status(status::Unknown{}));
  EXPECT_EQ(p->spec().kind, "agent");
  EXPECT_EQ(wait_and_poll(*p), Status(status::Exited{6}));

  // A child reaped by someone else is no longer known to the system.
  pid_t other = 0;
  ASSERT_EQ(::posix_spawn(&other, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  int wstatus = 0;
  // This child is reaped here, so when the Supervisor polls it the system no longer knows the pid.
  // The test expects Exited{127}.
  ASSERT_EQ(::waitpid(other, &wstatus, 0), other);
  Process_ptr gone = sup.register_pid(other, "gone", "agent");
  EXPECT_EQ(poll_process(*gone), Status(status::Exited{127}));
  EXPECT_EQ(sup.worst_exit_code(), 127);
}

TEST(Supervisor, DestructorStopsAndReapsEveryChild) {
  Temp_dir dir;
  pid_t pid = 0;
  {
    Supervisor sup;
    // The returned Process_ptr is a temporary, and the Supervisor is destroyed at the closing
    // brace while the child is still sleeping.
    pid = spawn_ready(sup, dir, "left", "true")->pid();
  }
  // Reaped: the system no longer knows the child.
  int wstatus = 0;
  // ECHILD shows the destructor both stopped the child and reaped it.
  EXPECT_EQ(::waitpid(pid, &wstatus, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Supervisor, StatusTexts) {
  struct Case {
    Status status;
    std::string text;
    std::optional<int> value;
  };
  // Killed carries no signal number and maps to 128. Unknown has no exit value, and is_known is
  // false exactly when no value exists.
  const std::vector<Case> cases = {
      {status::Unknown{}, "unknown", std::nullopt},
      {status::Exited{3}, "exited 3", 3},
      {status::Signaled{9}, "signaled 9", 137},
      {status::Killed{}, "killed", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.status), c.text);
    EXPECT_EQ(exit_value(c.status), c.value);
    EXPECT_EQ(is_known(c.status), c.value.has_value());
  }
}

}  // namespace
}  // namespace supervisor
