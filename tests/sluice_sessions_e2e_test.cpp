// End-to-end tests of session wires: specs whose main body talks to a peer
// process through a protocol (`(c1, c2) <-> P as s`), run by the built sluice
// command on real standard input. Each case checks the exact output, the exit
// status, and that the run ended by itself leaving no run directory and no
// child process behind. The peers are structural processes, nested
// pipelines and a program that answers each line as it reads it, so nothing
// needs the network. (A program that holds its answers back until its input
// ends cannot be a peer: a round waits for its answer.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace {

using e2e::Result;
using e2e::run_sluice;
using e2e::Temp_dir;

struct Case {
  const char* name;
  std::string spec;
  std::string input;
  std::string out;
  // The output's lines may come in any order (several receive ports feed
  // the output).
  bool any_order = false;
};

// The lines of text, sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    Result r = run_sluice(dir, {dir.write("spec.sluice", c.spec)}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.any_order) {
      EXPECT_EQ(sorted_lines(r.out), sorted_lines(c.out)) << r.out;
      EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err.find("\"log\":\"error\""), std::string::npos) << r.err;
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
}

// A request/response protocol, a peer that answers each request with
// twice its number (a nested pipeline: a process of its own), and a main
// body around them; body holds the wiring that drives the rounds.
std::string ask_spec(const std::string& body, const std::string& peer = "double") {
  return R"sl(
type Req = { n: int }
protocol Ask = send Req . recv int . end

let double : !Req -> !int = sluice(input, output) { input ; map(n * 2) ; output }

let main : !Req -> !int = sluice(input, output) {
  let replies : !int = channel
  let requests : !Req = channel
  (replies, requests) <-> Ask as s
  requests ; )sl" +
         peer + R"sl( ; replies
)sl" + body +
         "\n}\n";
}

// The requests {"n": 1} ... {"n": count}.
std::string requests(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += "{\"n\":" + std::to_string(i) + "}\n";
  }
  return out;
}

// One line per number, each f(i) for i from 1 to count.
std::string answers(int count, int (*f)(int)) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += std::to_string(f(i)) + "\n";
  }
  return out;
}

// One trigger per input line: each line is one round.
const std::string per_input = R"sl(
  input ; s@send__Req
  input ; map(null) ; s@trigger
  s@recv__int ; output
)sl";

TEST(SluiceSessionsE2e, RequestResponseRoundsBetweenTwoProcesses) {
  run_cases({
      {"the peer answers each round in order", ask_spec(per_input), requests(4),
       "2\n4\n6\n8\n"},
      {"no input, no rounds", ask_spec(per_input), "", ""},
      // Every reply still in flight when the input ends is delivered.
      {"many rounds with a structural peer", ask_spec(per_input, "map(n + 100)"), requests(80),
       answers(80, [](int i) { return i + 100; })},
      // A program that answers each line as it reads it (sed -u flushes
      // every line) is a peer too.
      {"an exec peer",
       "let digits : !Req -> !int = exec { cmd: \"sed\", args: [\"-u\", \"s/[^0-9]//g\"] }\n" +
           ask_spec(per_input, "digits"),
       requests(30), answers(30, [](int i) { return i; })},
  });
}

TEST(SluiceSessionsE2e, RoundsDrivenByTriggerAndDonePorts) {
  run_cases({
      // The first round starts from a seeded token; every finished round
      // triggers the next, so the rounds follow the requests one by one.
      {"done triggers the next round", ask_spec(R"sl(
  let go : !unit = seeded channel
  input ; s@send__Req
  go ; s@trigger
  s@done ; go
  s@recv__int ; output
)sl"),
       requests(12), answers(12, [](int i) { return 2 * i; })},
      // The done port of the receive step reports each delivered reply.
      {"done-step port", ask_spec(R"sl(
  input ; s@send__Req
  input ; map(null) ; s@trigger
  s@done__int ; map(-1) ; output
)sl"),
       requests(2), "-1\n-1\n"},
      // Reading the trigger gives the wiring a copy; the round still runs.
      {"a copy of the trigger", ask_spec(R"sl(
  input ; s@send__Req
  input ; map(null) ; s@trigger
  s@trigger ; map(0) ; output
)sl"),
       requests(3), "0\n0\n0\n"},
  });
}

TEST(SluiceSessionsE2e, SeededAndBlockedRoundsEnd) {
  const std::string once = ask_spec(R"sl(
  let go : !unit = seeded channel
  input ; s@send__Req
  go ; s@trigger
  s@recv__int ; output
)sl");
  run_cases({
      // One seeded token: one round; the other requests wait for a trigger
      // that never comes, and the run still ends.
      {"a seeded round", once, requests(3), "2\n"},
      {"a seeded round with nothing to send", once, "", ""},
      // Nothing writes the trigger: no round ever starts.
      {"no trigger, no round", ask_spec(R"sl(
  input ; s@send__Req
  s@recv__int ; output
)sl"),
       requests(1), ""},
  });
}

TEST(SluiceSessionsE2e, LoopingProtocolRunsOneRoundPerTrigger) {
  run_cases({
      {"looping request/response", R"sl(
protocol Ping = send int . recv int . loop

let main : !int -> !int = sluice(input, output) {
  let back : !int = channel
  let out : !int = channel
  (back, out) <-> Ping as p
  out ; map(. * 10) ; back
  input ; p@send__int
  input ; map(null) ; p@trigger
  p@recv__int ; output
}
)sl",
       "1\n2\n3\n", "10\n20\n30\n"},
  });
}

TEST(SluiceSessionsE2e, TwoSessionsInOneBody) {
  // The reply of the first session is the request of the second.
  run_cases({
      {"a chain of two sessions", R"sl(
protocol Measure = send string . recv int . end
protocol Judge = send int . recv bool . end

let main : !string -> !bool = sluice(input, output) {
  let lens : !int = channel
  let words : !string = channel
  let verdicts : !bool = channel
  let sizes : !int = channel
  (lens, words) <-> Measure as m
  (verdicts, sizes) <-> Judge as j
  words ; map(7) ; lens
  sizes ; map(. > 5) ; verdicts
  input ; m@send__string
  input ; map(null) ; m@trigger
  m@recv__int ; (j@send__int * map(null) ; j@trigger)
  j@recv__bool ; output
}
)sl",
       "\"x\"\n\"y\"\n", "true\ntrue\n"},
  });
}

TEST(SluiceSessionsE2e, ChoiceSelectsTheBranchByTheValueType) {
  run_cases({
      {"each value enters its branch", R"sl(
protocol Desk = { count: send int . recv int . end, greet: send string . recv string . end }

(* Answers every question with the question itself. *)
let clerk : !(string | int) -> !(string | int) = id

let main : !(string | int) -> !(string | int) = sluice(input, output) {
  let answers : !(string | int) = channel
  let asks : !(string | int) = channel
  (answers, asks) <-> Desk as d
  asks ; clerk ; answers
  input ; d@send(string | int)
  input ; map(null) ; d@trigger
  d@recv__int ; output
  d@recv__string ; output
}
)sl",
       "1\n\"ann\"\n41\n", "1\n\"ann\"\n41\n", /*any_order=*/true},
      // No branch sends and receives one type: the network is the core's
      // image behind its ingress bridge. A branch that never sends is
      // entered by null. The replies are typed apart from the entries.
      {"branches answered in other types, and a branch without steps", R"sl(
protocol Desk = {
  count: send int . recv string . end,
  greet: send string . recv bool . end,
  idle: end
}

let ints : !(string | int) -> !int = narrow(int)
let names : !(string | int) -> !string = narrow(string)
let clerk : !(string | int) -> !(string | bool) = sluice(input, output) {
  input ; ints ; map("counted") ; output
  input ; names ; map(true) ; output
}

let main : !(unit | string | int) -> !(string | bool) = sluice(input, output) {
  let answers : !(string | bool) = channel
  let asks : !(string | int) = channel
  (answers, asks) <-> Desk as d
  asks ; clerk ; answers
  input ; d@send(unit | string | int)
  input ; map(null) ; d@trigger
  d@recv__string ; output
  d@recv__bool ; output
}
)sl",
       "1\nnull\n\"ann\"\n2\nnull\n\"bob\"\n3\n",
       "\"counted\"\n\"counted\"\n\"counted\"\ntrue\ntrue\n", /*any_order=*/true},
      // The end of each round (any branch) triggers the next one.
      {"done triggers the next round of a choice", R"sl(
protocol Desk = { count: send int . recv string . end, greet: send string . recv bool . end }

let ints : !(string | int) -> !int = narrow(int)
let names : !(string | int) -> !string = narrow(string)
let clerk : !(string | int) -> !(string | bool) = sluice(input, output) {
  input ; ints ; map("counted") ; output
  input ; names ; map(true) ; output
}

let main : !(string | int) -> !(string | bool) = sluice(input, output) {
  let answers : !(string | bool) = channel
  let asks : !(string | int) = channel
  let go : !unit = seeded channel
  (answers, asks) <-> Desk as d
  asks ; clerk ; answers
  input ; d@send(string | int)
  go ; d@trigger
  d@done ; go
  d@recv__string ; output
  d@recv__bool ; output
}
)sl",
       "\"ann\"\n1\n2\n\"bob\"\n", "\"counted\"\n\"counted\"\ntrue\ntrue\n",
       /*any_order=*/true},
  });
}

TEST(SluiceSessionsE2e, MisusedSessionPortsAreConfigErrors) {
  struct Misuse {
    const char* name;
    std::string body;
    std::string detail;
  };
  const std::vector<Misuse> cases = {
      {"writing into a receive port", "  input ; s@recv__int",
       "main: wiring 2: session 's' has no dest port 'recv__int' (valid: send__Req, trigger)"},
      {"reading from a send port", "  s@send__Req ; output",
       "main: wiring 2: session 's' has no source port 'send__Req' (valid: recv__int, "
       "done__int, trigger, done)"},
      {"an alias without a port", "  input ; s",
       "main: wiring 2: session alias 's' must be port-addressed (e.g. s__send__T)"},
  };
  for (const Misuse& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    Result r = run_sluice(dir, {dir.write("spec.sluice", ask_spec(c.body))}, requests(1));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, R"({"error":"config_error","category":"config","detail":")" + c.detail +
                         "\"}\n");
    EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  }
  Temp_dir dir;
  Result r = run_sluice(
      dir,
      {dir.write("spec.sluice",
                 "let main : !int -> !int = sluice(input, output) {\n"
                 "  let a : !int = channel\n  let b : !int = channel\n"
                 "  (a, b) <-> Nope as s\n  input ; output\n}\n")},
      "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, R"({"error":"config_error","category":"config","detail":"main: <->: unknown )"
                   R"(protocol 'Nope'"})"
                   "\n");
}

}  // namespace
