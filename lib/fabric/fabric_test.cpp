// Fabric tests: routing tables compiled from source text, run over real
// ZeroMQ ipc:// sockets in /tmp/sluice-<run id>.
#include "lib/fabric/fabric.h"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/fabric/fabric_internal.h"
#include "lib/fabric/payload.h"
#include "lib/language/syntax.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/routing.h"
#include "lib/runtime/spec.h"
#include "lib/transport/test_support.h"
#include "lib/transport/transport_zmq.h"

namespace fabric {
namespace {

namespace zmq = transport::transport_zmq;
namespace syntax = language::syntax;
using namespace std::chrono_literals;
using runtime::routing::Routing_table;
using ::testing::HasSubstr;

// Bounds every blocking step of a test. The Deadline thread fires after it, and each wait_for on a
// completion gives up after it, so a stuck run fails within 20 seconds instead of hanging.
constexpr std::chrono::seconds test_deadline{20};

// Hands out a stop token that is triggered once the deadline has passed, so
// that a blocking receive fails the test instead of hanging it.
class Deadline {
 public:
  // The thread waits on a private condition variable whose predicate is always false, so only two
  // things wake it: the jthread's own stop request when the Deadline is destroyed, or the
  // 20-second timeout.
  Deadline()
      : thread_([this](std::stop_token st) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, st, test_deadline, [] { return false; });
          // A stop request means the Deadline was destroyed before the deadline passed, so
          // expired_ is left untouched. Only a real timeout triggers the token handed out to
          // receives.
          if (!st.stop_requested()) {
            expired_.request_stop();
          }
        }) {}
  std::stop_token token() const { return expired_.get_token(); }

 private:
  std::stop_source expired_;
  // Declared after expired_, so expired_ exists before the thread can touch it. The thread is also
  // destroyed (stopped and joined) first, so it never outlives expired_.
  std::jthread thread_;
};

// Every log line at info level and above, for the capture's lifetime.
class Log_capture {
 public:
  // Saves the current level and restores it in the destructor. While the capture lives, every line
  // at the given level or above goes into lines_ instead of the normal output.
  explicit Log_capture(runtime::log::Level level = runtime::log::Level::info)
      : saved_level_(runtime::log::get_level()) {
    runtime::log::set_level(level);
    // The callback can be called from operator threads as well as the test thread, so each append
    // takes mu_.
    runtime::log::set_output([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Log_capture() {
    runtime::log::reset_output();
    runtime::log::set_level(saved_level_);
  }
  // Returns a copy taken under the lock, so a test can iterate over it while background threads
  // keep logging.
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  // Keeps only the lines containing text as a plain substring, in logging order.
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

 private:
  runtime::log::Level saved_level_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The process id keeps concurrent test binaries apart, and the counter keeps runs within one
// binary apart. This matters because execute refuses a run directory that already exists. For
// process 4242 the ids are "fabric-test-4242-1", "fabric-test-4242-2", and so on.
std::string unique_run_id() {
  static std::atomic<int> counter{0};
  return "fabric-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Counts the entries of /proc/self/task other than "." and "..", one per thread of this process.
// It returns 0 when the directory cannot be opened.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') {
        ++n;
      }
    }
    ::closedir(d);
  }
  return n;
}

struct Compiled {
  Routing_table table;
  std::shared_ptr<const language::validation::Type_env> env;
};

// Loads the source, lowers main, and compiles the routing table from the body of main's Sluice
// implementation and its seeded channels. std::get throws if main is not a sluice. The type
// environment is copied into a shared pointer because execute refuses a null one.
Compiled compile_source(std::string_view source) {
  auto [program, env] = runtime::spec::load_program(source);
  runtime::spec::Loaded loaded = runtime::spec::lower_main(env, program);
  const auto& impl = std::get<syntax::impl::Sluice>(loaded.main.impl);
  Routing_table table = runtime::routing::compile(env, loaded.program.bindings, loaded.main,
                                                  *impl.body, impl.body->seeded);
  return {std::move(table), std::make_shared<const language::validation::Type_env>(env)};
}

// Data of every message until each of the writers has ended its stream.
std::vector<std::string> read_until_eof(zmq::Socket& sock, std::stop_token stop,
                                        int writers = 1) {
  // An empty data field is one writer's end of stream. The loop returns only after as many of them
  // as there are writers. With writers = 2, the first empty message is skipped and reading goes
  // on.
  std::vector<std::string> out;
  while (writers > 0) {
    payload::Traced_message m = payload::recv_with_trace(sock, stop);
    if (m.data.empty()) {
      --writers;
    } else {
      out.push_back(m.data);
    }
  }
  return out;
}

// The number of routes ending at node, which is how many writers, and so how many ends of stream,
// reach that boundary output. In the "copy then merge" case two id operators write to o, giving 2.
int routes_into(const Routing_table& table, std::string_view node) {
  return static_cast<int>(std::count_if(table.routes.begin(), table.routes.end(),
                                        [&](const auto& r) { return r.destination == node; }));
}

// Sends each value on the runner's socket for the boundary input "i", with topic "i", then one end
// of stream. The operators downstream see the stream close and end.
void feed(Fabric& fabric, const std::vector<std::string>& values, std::stop_token stop) {
  zmq::Socket& in = fabric.boundary_input("i");
  for (const std::string& v : values) {
    zmq::send(in, "i", v, stop);
  }
  payload::send_eof(in, "i", stop);
}

TEST(Fabric, IdAndCopyNetworksCarryEveryValueToTheOutput) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one id", "spawn id(i, o)", {R"("a")", R"("b")", R"("c")"}},
      {"id chain",
       "let a : !string = channel\n let b : !string = channel\n"
       " spawn id(i, a)\n spawn id(a, b)\n spawn id(b, o)",
       {R"("a")", R"("b")", R"("c")"}},
      {"copy then merge",
       "let a : !string = channel\n let b : !string = channel\n"
       " spawn copy(i, a, b)\n spawn id(a, o)\n spawn id(b, o)",
       {R"("a")", R"("a")", R"("b")", R"("b")", R"("c")", R"("c")"}},
  };
  // Each case gets its own run id and Deadline, so one case's directory or timeout cannot affect
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Compiled compiled =
        compile_source("let main : !string -> !string = sluice(i, o) {\n " + c.body + "\n}\n");
    // Prints the compiled table only when an expectation in this case fails.
    SCOPED_TRACE(runtime::routing::pp_routing_table(compiled.table));
    const std::string run_id = unique_run_id();
    Deadline deadline;
    Fabric fabric = execute(compiled.table, compiled.env, {.run_id = run_id});
    EXPECT_TRUE(std::filesystem::is_directory(fabric_dir(run_id)));
    feed(fabric, {R"("a")", R"("b")", R"("c")"}, deadline.token());
    // Two writers of o reach the runner's one PULL socket, each with its own
    // end of stream.
    std::vector<std::string> got = read_until_eof(fabric.boundary_output("o"), deadline.token(),
                                                  routes_into(compiled.table, "o"));
    // With two writers into o, the arrival order across writers is not fixed, so the values are
    // sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected);
    // Completion resolves once every operator thread has ended, which follows from the end of
    // stream reaching each of them.
    EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
    EXPECT_EQ(fabric.inline_failure_code(), 0);
    fabric.shutdown();
    EXPECT_FALSE(std::filesystem::exists(fabric_dir(run_id)));
  }
}

// A long stream through a chain arrives whole and in order, end of stream
// included: an operator's last messages must survive the operator's end.
TEST(Fabric, LongStreamsArriveWholeWithTheirEndOfStream) {
  Compiled compiled = compile_source(
      "let main : !int -> !int = sluice(i, o) {\n"
      " let a : !int = channel\n let b : !int = channel\n"
      " spawn id(i, a)\n spawn id(a, b)\n spawn id(b, o)\n}\n");
  // Twenty thousand values through three chained operators. The last messages and the end of
  // stream must survive each operator's exit, because its socket is only closed at teardown.
  constexpr int count = 20000;
  Deadline deadline;
  Fabric fabric = execute(compiled.table, compiled.env, {.run_id = unique_run_id()});
  std::vector<std::string> values;
  for (int v = 0; v < count; ++v) {
    values.push_back(std::to_string(v));
  }
  // Feeding runs on its own thread so sending and reading overlap. Queuing all values before
  // reading any could block once the sockets' queues fill.
  std::jthread feeder([&] { feed(fabric, values, deadline.token()); });
  std::vector<std::string> got = read_until_eof(fabric.boundary_output("o"), deadline.token());
  feeder.join();
  // Compared without sorting: a single chain must keep the feed order exactly.
  EXPECT_EQ(got, values);
  EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
  fabric.shutdown();
}

TEST(Fabric, TableWithoutProcessesIsCompleteAtOnceAndConnectsItsBoundaries) {
  Compiled compiled =
      compile_source("let main : !string -> !string = sluice(i, o) {\n  i ; o\n}\n");
  // Only the route between the two boundaries stays: no background task.
  compiled.table.processes.clear();
  compiled.table.routes = {runtime::routing::Route{.source = "i",
                                                   .source_port = "out",
                                                   .destination = "o",
                                                   .destination_port = "in",
                                                   .topic = "i",
                                                   .via = std::nullopt}};
  Deadline deadline;
  Fabric fabric = execute(compiled.table, compiled.env, {.run_id = unique_run_id()});
  // Zero background threads means the completion is already resolved when execute returns.
  EXPECT_TRUE(fabric.completion()->is_resolved());
  feed(fabric, {R"("a")"}, deadline.token());
  EXPECT_EQ(read_until_eof(fabric.boundary_output("o"), deadline.token()),
            std::vector<std::string>{R"("a")"});
  fabric.shutdown();
}

TEST(Fabric, SeededChannelStartsWithOneUnitValue) {
  Compiled compiled = compile_source(
      "let main : !unit -> !unit = sluice(i, o) {\n"
      "  let s : !unit = seeded channel\n"
      "  spawn id(i, s)\n"
      "  spawn id(s, o)\n"
      "}\n");
  SCOPED_TRACE(runtime::routing::pp_routing_table(compiled.table));
  // Compilation marks exactly one channel, s, as seeded.
  ASSERT_EQ(compiled.table.seeded, std::vector<std::string>{"s"});
  // A seeded channel left without routes only warns.
  compiled.table.seeded.push_back("ghost");
  Log_capture log;
  Deadline deadline;
  Fabric fabric = execute(compiled.table, compiled.env, {.run_id = unique_run_id()});
  feed(fabric, {"null"}, deadline.token());
  // Two nulls arrive: the seed placed on s at start, and the value fed through i.
  EXPECT_EQ(read_until_eof(fabric.boundary_output("o"), deadline.token()),
            (std::vector<std::string>{"null", "null"}));
  EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
  fabric.shutdown();
  EXPECT_THAT(log.lines(), ::testing::Contains(R"({"log":"warn","event":"fabric",)"
                                               R"("event":"seed_no_route","channel":"ghost"})"));
}

TEST(Fabric, TeardownEndsEverythingAndLeavesNothingBehind) {
  enum class End { cancel_then_shutdown, shutdown, cleanup, destructor };
  struct Case {
    std::string name;
    End end;
  };
  const std::vector<Case> cases = {
      {"cancel, then shutdown", End::cancel_then_shutdown},
      {"shutdown alone", End::shutdown},
      {"cleanup", End::cleanup},
      {"destructor", End::destructor},
  };
  Compiled compiled = compile_source(
      "let main : !string -> !string = sluice(i, o) {\n"
      "  let a : !string = channel\n  spawn id(i, a)\n  spawn id(a, o)\n}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Terminates contexts released by earlier runs, so their transport threads are not in the
    // baseline count.
    destroy_released_contexts();
    const int threads_before = thread_count();
    const std::string run_id = unique_run_id();
    {
      Deadline deadline;
      Fabric fabric = execute(compiled.table, compiled.env, {.run_id = run_id});
      // One value through proves the operators run; the input stays open.
      zmq::send(fabric.boundary_input("i"), "i", R"("x")", deadline.token());
      EXPECT_EQ(payload::recv_with_trace(fabric.boundary_output("o"), deadline.token()).data,
                R"("x")");
      EXPECT_FALSE(fabric.completion()->is_resolved());
      switch (c.end) {
        case End::cancel_then_shutdown:
          fabric.cancel();
          // Cancel alone must be enough to end every operator thread before shutdown runs.
          EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
          fabric.shutdown();
          break;
        case End::shutdown:
          fabric.shutdown();
          break;
        case End::cleanup:
          fabric.cleanup();
          break;
        case End::destructor:
          // The fabric leaves the enclosing block untouched, and its destructor performs the
          // cleanup.
          break;
      }
      if (c.end != End::destructor) {
        EXPECT_TRUE(fabric.completion()->is_resolved());
        // Idempotent.
        fabric.shutdown();
        fabric.cleanup();
      }
    }
    EXPECT_FALSE(std::filesystem::exists(fabric_dir(run_id)));
    // The fabric's released context keeps its threads until terminated. Terminating it here lets
    // the thread count return exactly to the baseline.
    destroy_released_contexts();
    EXPECT_EQ(thread_count(), threads_before);
  }
}

TEST(Fabric, ContextAndBackgroundBookkeepingLines) {
  Compiled compiled = compile_source(
      "let main : !string -> !string = sluice(i, o) {\n"
      "  let a : !string = channel\n  spawn id(i, a)\n  spawn id(a, o)\n}\n");
  destroy_released_contexts();
  // Context bookkeeping is written straight to standard error rather than through the log, so
  // stderr is captured into a temporary directory.
  transport::test_support::Temp_dir tmp;
  const std::string run_id = unique_run_id();
  std::string text;
  {
    Log_capture log;
    transport::test_support::Stderr_capture err(tmp);
    {
      Deadline deadline;
      Fabric fabric = execute(compiled.table, compiled.env, {.run_id = run_id});
      // An empty feed sends only the end of stream, so the output must also be empty.
      feed(fabric, {}, deadline.token());
      EXPECT_TRUE(read_until_eof(fabric.boundary_output("o"), deadline.token()).empty());
      EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
      fabric.shutdown();
    }
    text = err.text();
    const std::string p = R"("pipeline":")" + run_id + "\"";
    std::vector<std::string> bg = log.lines_with(R"("event":"fabric_bg")");
    // Two register lines, one per id operator, with counts 1 and 2, then two exits, then the
    // resolution: five in all.
    ASSERT_EQ(bg.size(), 5u);
    EXPECT_EQ(bg[0], R"({"log":"info","event":"fabric_bg","event":"register",)" + p +
                         R"(,"count":1})");
    EXPECT_EQ(bg[1], R"({"log":"info","event":"fabric_bg","event":"register",)" + p +
                         R"(,"count":2})");
    // The two exits may be logged in either order; resolution comes last.
    std::vector<std::string> exits{bg[2], bg[3]};
    std::sort(exits.begin(), exits.end());
    EXPECT_EQ(exits, (std::vector<std::string>{
                         R"({"log":"info","event":"fabric_bg","event":"exit",)" + p +
                             R"(,"remaining":0})",
                         R"({"log":"info","event":"fabric_bg","event":"exit",)" + p +
                             R"(,"remaining":1})"}));
    EXPECT_EQ(bg[4], R"({"log":"info","event":"fabric_bg","event":"resolved",)" + p + "}");
    // Two daemon_done lines are expected, the same number as the operators in this network.
    EXPECT_EQ(log.lines_with(R"("event":"daemon_done")").size(), 2u);
  }
  std::vector<std::string> ctx_lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("fabric_ctx") != std::string::npos) {
      ctx_lines.push_back(line);
    }
  }
  // One context per run: acquired with pending count 1, forgotten back to 0 during shutdown, then
  // released and kept alive.
  EXPECT_EQ(ctx_lines, (std::vector<std::string>{
                           R"({"log":"info","event":"fabric_ctx","kind":"acquire","pending":1})",
                           R"({"log":"info","event":"fabric_ctx","kind":"forget","pending":0})",
                           R"({"log":"info","event":"fabric_ctx","kind":"release"})"}));
}

TEST(Fabric, FatalOperatorSetsTheFailureCodeAndCancelsTheRun) {
  Compiled compiled = compile_source(
      "let main : !string -> !string = sluice(i, o) {\n"
      "  let a : !string = channel\n  spawn id(i, a)\n  spawn id(a, o)\n}\n");
  Log_capture log;
  Deadline deadline;
  Fabric fabric = execute(compiled.table, compiled.env, {.run_id = unique_run_id()});
  // Not JSON: the first operator fails; nobody sends end of stream.
  zmq::send(fabric.boundary_input("i"), "i", "{not json", deadline.token());
  EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
  // The failure code turns to 1 as soon as any inline operator ends with a fatal error.
  EXPECT_EQ(fabric.inline_failure_code(), 1);
  const auto fatal = log.lines_with(R"("event":"morphism_fatal")");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0], HasSubstr(R"({"log":"error","event":"fabric","event":"morphism_fatal",)"
                                  R"("morphism":")"));
  fabric.shutdown();
}

TEST(Fabric, AnyOperatorFailureIsFatalAndCancelsTheRun) {
  // One operator fails with something other than its own fatal error (as
  // when descriptors run out); the other would wait for input forever.
  Compiled compiled = compile_source(
      "let main : !string -> !string = sluice(i, o) {\n"
      "  let a : !string = channel\n  spawn id(i, a)\n  spawn id(a, o)\n}\n");
  Log_capture log;
  // The replacement runner throws for the process named id0 before it runs. The other process runs
  // normally and blocks on input until the failure cancels the run.
  Fabric fabric = execute(
      compiled.table, compiled.env,
      {.run_id = unique_run_id(),
       .inline_runner = [](std::stop_token stop, inline_::Inline_process& ip) {
         if (ip.process.name == "id0") {
           throw std::runtime_error("pipe2: Too many open files");
         }
         inline_::run(stop, ip);
       }});
  EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
  EXPECT_EQ(fabric.inline_failure_code(), 1);
  const auto failed = log.lines_with(R"("event":"inline_failed")");
  ASSERT_EQ(failed.size(), 1u);
  // The exception's message is kept verbatim as the log line's detail.
  EXPECT_THAT(failed[0], HasSubstr(R"("detail":"pipe2: Too many open files")"));
  fabric.shutdown();
}

TEST(Fabric, OutputPortWithoutRouteDropsWhatIsSentOnIt) {
  // b is read by nobody: copy's second output has no route.
  Compiled compiled = compile_source(
      "let main : !string -> !string = sluice(i, o) {\n"
      "  let b : !string = channel\n  spawn copy(i, o, b)\n}\n");
  Deadline deadline;
  // The copy operator writes on both outputs. Writes on the unrouted one are dropped, so nothing
  // blocks and o still receives every value.
  Fabric fabric = execute(compiled.table, compiled.env, {.run_id = unique_run_id()});
  feed(fabric, {R"("a")", R"("b")"}, deadline.token());
  EXPECT_EQ(read_until_eof(fabric.boundary_output("o"), deadline.token()),
            (std::vector<std::string>{R"("a")", R"("b")"}));
  EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
  EXPECT_EQ(fabric.inline_failure_code(), 0);
  fabric.shutdown();
}

TEST(Fabric, ExistingRunDirectoryIsNeverReused) {
  Compiled compiled = compile_source("let main : !string -> !string = sluice(i, o) { i ; o }\n");
  const std::string run_id = unique_run_id();
  // Made first by someone else: a directory, or a link to one.
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "directory");
    const std::string dir = fabric_dir(run_id);
    const std::string target = dir + "-target";
    if (link) {
      std::filesystem::create_directory(target);
      // The run directory name is a symlink to a real, empty directory.
      std::filesystem::create_directory_symlink(target, dir);
    } else {
      std::filesystem::create_directory(dir);
    }
    // execute must refuse the existing name before creating anything, so no Fabric is ever
    // returned here.
    EXPECT_THROW(execute(compiled.table, compiled.env, {.run_id = run_id}), Run_dir_taken);
    // Left as it was found.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir)));
    if (link) {
      // Nothing was created through the link inside the directory it points to.
      EXPECT_TRUE(std::filesystem::is_empty(target));
    }
    std::filesystem::remove(dir);
    std::filesystem::remove(target);
  }
}

// main routes its input through one agent process and on to its output. An agent is a subprocess,
// so it needs a handler.
const std::string agent_source =
    "let summarise : !string -> !string = agent { model: \"m\" }\n"
    "let main : !string -> !string = sluice(i, o) { i ; summarise ; o }\n";

TEST(Fabric, SubprocessWithoutHandlerIsRefusedBeforeAnythingStarts) {
  Compiled compiled = compile_source(agent_source);
  const std::string run_id = unique_run_id();
  try {
    execute(compiled.table, compiled.env, {.run_id = run_id});
    ADD_FAILURE() << "a subprocess without handler was accepted";
  } catch (const runtime::error::Process_error& e) {
    EXPECT_EQ(e.record().category, runtime::error::Category::config);
    EXPECT_EQ(e.record().error, "fabric_start_error");
    EXPECT_EQ(e.record().detail, "fabric: no subprocess handler for summarise0 (agent)");
  }
  // The refusal comes before the run directory is made, so nothing is left to remove.
  EXPECT_FALSE(std::filesystem::exists(fabric_dir(run_id)));
}

TEST(Fabric, SubprocessHandlerGetsItsSocketsAndPortsAndIsAwaited) {
  Compiled compiled = compile_source(agent_source);
  const std::string run_id = unique_run_id();
  std::vector<Subprocess_request> requests;
  auto done = std::make_shared<Completion>();
  std::atomic<int> cancels{0};
  Log_capture log;
  Fabric fabric = execute(compiled.table, compiled.env,
                          {.run_id = run_id,
                           .subprocess_handler = [&](const Subprocess_request& request) {
                             // The request is copied. Its socket pointers stay valid as long as
                             // the fabric lives.
                             requests.push_back(request);
                             // cancel only counts its calls. done is shared with the test, which
                             // resolves it later.
                             return Subprocess_handle{.cancel = [&] { ++cancels; },
                                                      .done = done};
                           }});
  ASSERT_EQ(requests.size(), 1u);
  const Subprocess_request& r = requests[0];
  EXPECT_EQ(r.process.name, "summarise0");
  ASSERT_EQ(r.feeding.size(), 1u);
  EXPECT_EQ(r.feeding[0].first, "data_in");
  // The agent's one feeding socket is the very socket the runner uses for the boundary input i.
  EXPECT_EQ(r.feeding[0].second, &fabric.boundary_input("i"));
  EXPECT_TRUE(r.draining.empty());
  // The input port maps to the source endpoint of the route feeding it (i's out). The output ports
  // map to the agent's own endpoints.
  EXPECT_EQ(r.ports, (std::vector<std::pair<std::string, std::string>>{
                         {"data_in", endpoint(run_id, "i", "out")},
                         {"data_out", endpoint(run_id, "summarise0", "data_out")},
                         {"telemetry", endpoint(run_id, "summarise0", "telemetry")}}));
  // The runner reads what the subprocess will bind.
  fabric.boundary_output("o");
  fabric.boundary_output("__telemetry");

  // The run stays incomplete while the subprocess's completion is unresolved.
  EXPECT_FALSE(fabric.completion()->is_resolved());
  done->resolve();
  EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
  EXPECT_EQ(log.lines_with(R"("event":"await_done")").size(), 1u);
  // A normal completion does not call the subprocess's cancel. Only the shutdown below does,
  // exactly once.
  EXPECT_EQ(cancels.load(), 0);
  fabric.shutdown();
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(fabric_dir(run_id)));
}

TEST(Fabric, FailedSubprocessCancelsTheRunAndIsKept) {
  Compiled compiled = compile_source(agent_source);
  auto done = std::make_shared<Completion>();
  std::atomic<int> cancels{0};
  Log_capture log;
  Fabric fabric = execute(compiled.table, compiled.env,
                          {.run_id = unique_run_id(),
                           .subprocess_handler = [&](const Subprocess_request&) {
                             return Subprocess_handle{.cancel = [&] { ++cancels; },
                                                      .done = done};
                           }});
  done->fail(std::make_exception_ptr(std::runtime_error("agent died")));
  EXPECT_TRUE(fabric.completion()->wait_for(test_deadline));
  // The subprocess's failure is kept and can be rethrown with its original type.
  ASSERT_TRUE(fabric.failure());
  EXPECT_THROW(std::rethrow_exception(fabric.failure()), std::runtime_error);
  // At least one call, not exactly one: the failure cancels the run, and the cancel may run again
  // during shutdown.
  EXPECT_GE(cancels.load(), 1);
  const auto exn = log.lines_with(R"("event":"await_exn")");
  ASSERT_EQ(exn.size(), 1u);
  EXPECT_THAT(exn[0], HasSubstr(R"("detail":"agent died")"));
  fabric.shutdown();
}

TEST(Fabric, SeedIntoASubprocessIsSentOnceItHasStarted) {
  Compiled compiled = compile_source(
      "let summarise : !unit -> !string = agent { model: \"m\" }\n"
      "let main : !unit -> !string = sluice(i, o) {\n"
      "  let s : !unit = seeded channel\n"
      "  spawn id(i, s)\n"
      "  s ; summarise ; o\n"
      "}\n");
  SCOPED_TRACE(runtime::routing::pp_routing_table(compiled.table));
  // The stand-in subprocess connects its input when started, on this thread.
  zmq::Context ctx = zmq::create_context();
  std::optional<zmq::Socket> agent_in;
  Deadline deadline;
  Fabric fabric = execute(compiled.table, compiled.env,
                          {.run_id = unique_run_id(),
                           .subprocess_handler = [&](const Subprocess_request& request) {
                             // The handler runs on this thread during execute. It connects a PULL
                             // socket to the endpoint that feeds the agent's data_in port, before
                             // the seed is sent.
                             agent_in = zmq::pull_socket(ctx);
                             for (const auto& [port, ep] : request.ports) {
                               if (port == "data_in") {
                                 zmq::connect(*agent_in, ep);
                               }
                             }
                             auto done = std::make_shared<Completion>();
                             done->resolve();
                             return Subprocess_handle{.cancel = {}, .done = done};
                           }});
  ASSERT_TRUE(agent_in.has_value());
  // The seed arrives with the seeded channel's name as topic and null as payload. This shows it
  // was sent after the handler had started the agent.
  EXPECT_EQ(zmq::recv(*agent_in, deadline.token()), (zmq::Message{.topic = "s", .payload = "null"}));
  fabric.shutdown();
  agent_in.reset();
}

TEST(Fabric, HandlerThatThrowsUndoesTheStart) {
  Compiled compiled = compile_source(agent_source);
  const std::string run_id = unique_run_id();
  transport::test_support::Temp_dir tmp;
  std::string text;
  {
    transport::test_support::Stderr_capture err(tmp);
    EXPECT_THROW(execute(compiled.table, compiled.env,
                         {.run_id = run_id,
                          .subprocess_handler = [](const Subprocess_request&) -> Subprocess_handle {
                            throw std::runtime_error("cannot start");
                          }}),
                 std::runtime_error);
    text = err.text();
  }
  EXPECT_FALSE(std::filesystem::exists(fabric_dir(run_id)));
  // On a failed start the context is only forgotten, never released, as the absent release line
  // below confirms.
  EXPECT_THAT(text, HasSubstr(R"({"log":"info","event":"fabric_ctx","kind":"forget",)"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(R"("kind":"release")")));
}

TEST(Fabric, EndpointsAndRunDirectory) {
  EXPECT_EQ(fabric_dir("r1"), "/tmp/sluice-r1");
  EXPECT_EQ(endpoint("r1", "proc", "out"), "ipc:///tmp/sluice-r1/proc/out");
  const std::string run_id = unique_run_id();
  // The first creation succeeds and returns true.
  ASSERT_TRUE(create_fabric_dir(run_id));
  // A run directory that exists is never reused, even our own.
  EXPECT_FALSE(create_fabric_dir(run_id));
  ensure_process_dir(run_id, "p");
  // An existing process directory of ours is accepted.
  ensure_process_dir(run_id, "p");
  // The run directory's permission bits are exactly owner read, write and execute.
  EXPECT_EQ(std::filesystem::status(fabric_dir(run_id)).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_directory(fabric_dir(run_id) + "/p"));
  // Removes the directory together with the process subdirectory below it.
  cleanup_fabric_dir(run_id);
  EXPECT_FALSE(std::filesystem::exists(fabric_dir(run_id)));
  // Removing what is not there is fine.
  cleanup_fabric_dir(run_id);
}

}  // namespace
}  // namespace fabric
