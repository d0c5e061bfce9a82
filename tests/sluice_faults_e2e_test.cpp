// End-to-end tests of the sluice runner under real use and under faults: a
// pipeline whose output ends early, unrouted ports, exhausted descriptors,
// stalled and misbehaving children, signals, closed standard streams, odd
// input. Each runs the built command and checks that nothing is lost,
// nothing hangs, the exit status is right and nothing is left behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_support.h"

namespace {

using e2e::Live_sluice;
using e2e::Result;
using e2e::run_command;
using e2e::run_sluice;
using e2e::Temp_dir;

std::string numbers(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += std::to_string(i) + "\n";
  }
  return out;
}

const std::string int_id_spec =
    "let pass : !int -> !int = id\n"
    "let main : !int -> !int = sluice(input, output) { input ; pass ; output }\n";

const std::string json_id_spec =
    "let pass : !json -> !json = id\n"
    "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n";

// A pipeline whose output is !unit ends its output at once; every input line
// must still reach it, and a failure it finds late must still count.
TEST(SluiceFaultsE2e, PipelineWithoutOutputGetsAllItsInput) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Temp_dir dir;
    const std::string saved = dir / "saved.txt";
    const std::string spec = dir.write(
        "sink.sluice", "let save : !json -> !json = exec { cmd: \"sh\", args: [\"-c\", \"cat >> " +
                           saved + "; echo 1\"] }\n" +
                           "let main : !json -> !unit = sluice(input, output) { input ; save }\n");
    Result r = run_sluice(dir, {spec}, numbers(1, 1000));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::slurp(saved), numbers(1, 1000));
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
  Temp_dir dir;
  const std::string spec =
      dir.write("discard.sluice",
                "let drop : !int -> !unit = discard\n"
                "let main : !int -> !unit = sluice(input, output) { input ; drop }\n");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Result r = run_sluice(dir, {spec}, numbers(1, 500) + "\"not an int\"\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// copy's second output is read by nobody: what goes there is dropped and the
// run ends by itself.
TEST(SluiceFaultsE2e, OutputPortWithoutReaderIsDropped) {
  Temp_dir dir;
  Result r = run_sluice(dir,
                        {dir.write("spec.sluice",
                                   "let main : !int -> !int = sluice(input, output) {\n"
                                   "  let a : !int = channel\n  let b : !int = channel\n"
                                   "  spawn copy(input, a, b)\n  a ; output\n}\n")},
                        numbers(1, 100));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, numbers(1, 100));
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

// Writes numbers to the command's input on a thread of its own until the
// command stops taking them.
class Flooder {
 public:
  explicit Flooder(Live_sluice& sluice)
      : thread_([this, &sluice](std::stop_token stop) {
          for (int i = 0; !stop.stop_requested();) {
            std::string batch;
            for (int end = i + 500; i < end; ++i) {
              batch += std::to_string(i) + "\n";
            }
            const bool ok = sluice.write(batch);
            {
              std::scoped_lock lock(mu_);
              written_ += ok ? batch.size() : 0;
              ended_ = !ok;
            }
            cv_.notify_all();
            if (!ok) {
              return;
            }
          }
        }) {}

  // Waits until at least n bytes were written or writing failed.
  bool wait_written(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, e2e::program_deadline, [&] { return written_ >= n || ended_; }) &&
           written_ >= n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t written_ = 0;  // guarded by mu_
  bool ended_ = false;       // guarded by mu_
  std::jthread thread_;
};

// An exec child that never reads stalls the whole run; an interrupt, a
// termination or a hang-up still ends it at once with 128 + the signal, and
// the child and the run directory are gone.
TEST(SluiceFaultsE2e, SignalsEndAStalledRun) {
  // A write to a command that has exited must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Temp_dir dir;
    Live_sluice sluice(
        {dir.write("spec.sluice",
                   "let stuck : !int -> !int = exec { cmd: \"sleep\", args: [\"1000\"] }\n"
                   "let main : !int -> !int = sluice(input, output) { input ; stuck ; output }\n")});
    ASSERT_TRUE(sluice.wait_err(R"("event":"spawn")"));
    Flooder flood(sluice);
    // The input backs up behind the child; the flood goes on meanwhile.
    ASSERT_TRUE(flood.wait_written(128 << 10));
    sluice.signal(sig);
    Result r = sluice.finish();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// The same signals while values flow normally: the run is cancelled, what
// was printed is an in-order prefix of the output, nothing is left behind.
TEST(SluiceFaultsE2e, SignalsWhileValuesFlow) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Temp_dir dir;
    Live_sluice sluice({dir.write(
        "spec.sluice",
        "let up : !int -> !int = exec { cmd: \"cat\" }\n"
        "let main : !int -> !int = sluice(input, output) { input ; up ; map(. + 1) ; output }\n")});
    ASSERT_TRUE(sluice.write(numbers(0, 999)));
    ASSERT_TRUE(sluice.wait_out_lines(1));
    sluice.signal(sig);
    Result r = sluice.finish();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    const std::string all = numbers(1, 1000);
    EXPECT_EQ(all.substr(0, r.out.size()), r.out);
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// A child that leaves a descendant holding its standard output: what the
// child wrote is delivered once it has exited, and the descendant is ended
// with it.
TEST(SluiceFaultsE2e, ExecChildDescendantsNeitherHangNorOutliveTheRun) {
  Temp_dir dir;
  Result r = run_sluice(
      dir,
      {dir.write("spec.sluice",
                 "let spawner : !int -> !int = exec { cmd: \"sh\", args: [\"-c\", \"cat; sleep "
                 "1000 &\"] }\n"
                 "let main : !int -> !int = sluice(input, output) { input ; spawner ; output }\n")},
      numbers(1, 1000));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, numbers(1, 1000));
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

// Closed standard streams: a closed input is an empty input, and closed
// output and error streams are never mistaken for the run's own descriptors.
TEST(SluiceFaultsE2e, ClosedStandardStreams) {
  Temp_dir dir;
  const std::string spec = dir.write("spec.sluice", int_id_spec);
  {
    SCOPED_TRACE("input closed");
    Result r = run_command(dir, {SLUICE_BIN, spec}, "", {.in = true});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
  {
    SCOPED_TRACE("output and error closed");
    Result r = run_command(dir, {SLUICE_BIN, spec}, numbers(1, 100), {.out = true, .err = true});
    // Both go to /dev/null.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
  {
    SCOPED_TRACE("error closed");
    Result r = run_command(dir, {SLUICE_BIN, spec}, numbers(1, 100), {.err = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, numbers(1, 100));
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// A blank line ends the input whatever its invisible characters; a long line
// passes whole.
TEST(SluiceFaultsE2e, BlankAndLongLines) {
  Temp_dir dir;
  const std::string spec = dir.write("spec.sluice", json_id_spec);
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  };
  const std::string long_string = "\"" + std::string(8 << 20, 'x') + "\"";
  const std::vector<Case> cases = {
      {"empty line", "1\n\n2\n", "1\n"},
      {"CRLF blank line", "1\r\n\r\n2\r\n", "1\n"},
      {"spaces", "1\n   \n2\n", "1\n"},
      {"an 8 MiB line", long_string + "\n1\n", long_string + "\n1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run_sluice(dir, {spec}, c.input);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 200);
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// Numbers pass through a stage unchanged: those no machine number holds keep
// their text.
TEST(SluiceFaultsE2e, NumbersAreNotChangedInTransit) {
  Temp_dir dir;
  const std::string input =
      "12345678901234567891\n123456789012345678901234567890\n0.1234567890123456789\n"
      "1e-400\n1e400\n[-9223372036854775809,1.5,3]\n";
  Result r = run_sluice(dir, {dir.write("spec.sluice", json_id_spec)}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, input);
}

}  // namespace
