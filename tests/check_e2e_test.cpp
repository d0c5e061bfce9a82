// End-to-end tests of sluice-check: runs the built program on small files and
// compares its standard output, standard error and exit status exactly.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/e2e_support.h"

#include "sluice_test_paths.h"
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

// Holds one run's captured standard output and standard error, plus the status from
// e2e::wait_status, which stays -1 until set. The tests expect 0 on success, 1 when the file fails
// to load or check, and 2 for a command-line error.
struct Result {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs sluice-check with args in dir, feeding input on standard input.
// Output goes through files, so a large output cannot block the child.
Result run_check(const Temp_dir& dir, const std::vector<std::string>& args,
                 const std::string& input = "") {
  // The output files sit inside dir under names that begin with a dot. The child runs with dir as
  // its working directory, so relative file names in args resolve inside dir.
  auto out_path = (dir.path() / ".stdout").string();
  auto err_path = (dir.path() / ".stderr").string();
  // dir.write stores input as the .stdin file, and its result is passed as the child's standard
  // input. Empty input is therefore an empty file.
  pid_t pid = e2e::spawn_with_files(SLUICE_CHECK_BIN, args, dir.write(".stdin", input), out_path,
                                    err_path, dir.path().string());
  Result r;
  r.status = e2e::wait_status(pid);
  // A negative status means waitpid failed. errno is read at once to build the message.
  if (r.status < 0) {
    throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  // The files are read only after the child has exited, so they are complete.
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

// Each part is compared on its own, so a failure shows which one differs, and all three are always
// checked.
void expect_result(const Result& got, const Result& want) {
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(got.status, want.status);
}

// Printed to standard output with status 0 for --help, and to standard error with status 2 when no
// file is given.
const std::string usage = "Usage: sluice-check <file.sluice> [--json] [--search-path DIR ...]\n";

TEST(SluiceCheck, CommandLineErrorsAndEarlyExits) {
  Temp_dir dir;
  dir.write("a.sluice", "type T = int\n");
  struct Case {
    std::vector<std::string> args;
    Result want;
  };
  // Without a file argument, even alongside --json or --search-path, the result is usage on
  // standard error with status 2. "-" names standard input, so it counts as the file, and a later
  // name is unexpected.
  const Case cases[] = {
      {{}, {"", usage, 2}},
      {{"--json"}, {"", usage, 2}},
      {{"--search-path", "lib"}, {"", usage, 2}},
      {{"--help"}, {usage, "", 0}},
      {{"a.sluice", "--help"}, {usage, "", 0}},
      {{"--version"}, {std::string(SLUICE_VERSION) + "\n", "", 0}},
      {{"a.sluice", "b.sluice"}, {"", "unexpected argument: b.sluice\n", 2}},
      {{"-", "a.sluice"}, {"", "unexpected argument: a.sluice\n", 2}},
      {{"a.sluice", "--verbose"}, {"", "unknown option: --verbose\n", 2}},
      {{"-x", "a.sluice"}, {"", "unknown option: -x\n", 2}},
      // An earlier bad argument wins over --help and --version.
      {{"--bogus", "--help"}, {"", "unknown option: --bogus\n", 2}},
      {{"a.sluice", "b.sluice", "--version"}, {"", "unexpected argument: b.sluice\n", 2}},
      // ... and --help wins over a later bad argument.
      {{"--help", "--bogus"}, {usage, "", 0}},
      {{"a.sluice", "--search-path"}, {"", "--search-path requires an argument\n", 2}},
      // The value of --search-path is taken whatever it looks like.
      {{"a.sluice", "--search-path", "--json"}, {"a.sluice: ok (1 types, 0 bindings)\n", "", 0}},
  };
  for (const auto& c : cases) {
    // Joins the arguments with spaces so a failure shows which command line produced it.
    std::string trace;
    for (const auto& a : c.args) {
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    expect_result(run_check(dir, c.args), c.want);
  }
}

// Two types and four bindings: the protocol is not counted among the types. Text between (* and *)
// is a comment. The @ attributes attach to keep, the binding right after them, and only keep has
// attrs in the JSON output.
const std::string small_program = R"((* a small program *)
type Item = { key: int, name: string, score?: number }
type Items = [Item]
protocol Ask = send string . recv Item . end

@retries 3
@weights { low: 0.5, high: 3.0 }
@tags ["a", b.c]
let keep : !Item -> !Item = filter(key > 1 && name != "")

let names : Item -> string = map(name)
let pick : (!Item, !string) -> !string = project(1)
let mark : !Item -> !Item = tagger([0], x)
)";

TEST(SluiceCheck, TextSummaryOnSuccess) {
  Temp_dir dir;
  dir.write("f.sluice", small_program);
  dir.write("empty.sluice", "");
  // An empty file checks without error and reports zero counts.
  expect_result(run_check(dir, {"f.sluice"}), {"f.sluice: ok (2 types, 4 bindings)\n", "", 0});
  expect_result(run_check(dir, {"empty.sluice"}),
                {"empty.sluice: ok (0 types, 0 bindings)\n", "", 0});
}

TEST(SluiceCheck, JsonSuccessObject) {
  Temp_dir dir;
  dir.write("f.sluice", small_program);
  // The JSON pieces are built once and reused. Item is spelled out as a record only in its own
  // type_ast; everywhere else it is a named reference, and a "stream" node wraps it for the !
  // types.
  const std::string item_ast = R"({"kind":"record","fields":[)"
                               R"({"name":"key","type":{"kind":"int"},"optional":false},)"
                               R"({"name":"name","type":{"kind":"string"},"optional":false},)"
                               R"({"name":"score","type":{"kind":"number"},"optional":true}]})";
  const std::string named_item = R"({"kind":"named","name":"Item"})";
  const std::string item_stream = R"({"kind":"stream","inner":)" + named_item + "}";
  const std::string string_stream = R"({"kind":"stream","inner":{"kind":"string"}})";
  // The expected object shows several rewrites. The filter expression gains parentheses, 3.0
  // prints as 3, and the bare tag b.c becomes the string "b.c". project keeps its index while
  // tagger's arguments do not appear. Bindings without attributes get an empty attrs object.
  const std::string want =
      R"({"status":"ok","version":"0p2","file":"f.sluice","types":[)"
      R"({"name":"Item","definition":"{ key: int, name: string, score?: number }","type_ast":)" +
      item_ast + R"(},)" +
      R"({"name":"Items","definition":"[Item]","type_ast":{"kind":"list","element":)" + named_item +
      R"(}}],"bindings":[)" + R"({"name":"keep","input":"!Item","output":"!Item","input_type":)" +
      item_stream + R"(,"output_type":)" + item_stream +
      R"x(,"impl":{"tag":"filter","expr":"(key > 1) && (name != \"\")"},)x"
      R"("attrs":{"retries":3,"weights":{"low":0.5,"high":3},"tags":["a","b.c"]}},)"
      R"({"name":"names","input":"Item","output":"string","input_type":)" +
      named_item +
      R"(,"output_type":{"kind":"string"},"impl":{"tag":"map","expr":"name"},"attrs":{}},)"
      R"x({"name":"pick","input":"(!Item, !string)","output":"!string",)x"
      R"("input_type":{"kind":"product","factors":[)" +
      item_stream + "," + string_stream + R"(]},"output_type":)" + string_stream + "," +
      R"("impl":{"tag":"project","index":1},"attrs":{}},)"
      R"({"name":"mark","input":"!Item","output":"!Item","input_type":)" +
      item_stream + R"(,"output_type":)" + item_stream +
      R"(,"impl":{"tag":"tagger"},"attrs":{}}],)"
      R"("protocols":[{"name":"Ask","definition":"send string . recv Item . end"}]})"
      "\n";
  expect_result(run_check(dir, {"--json", "f.sluice"}), {want, "", 0});
}

TEST(SluiceCheck, SyntaxErrorsAreLoadErrorsNamingFileAndPosition) {
  Temp_dir dir;
  // The stray "=" on line 3 starts at column 5.
  dir.write("bad.sluice", "type A = int\n\nlet =\n");
  // A check of a complete construct reports the token after it.
  dir.write("check.sluice", "let f : int -> int = builtin(fly)\n");
  // JSON errors go to standard output with status 1 and nothing on standard error. Syntax errors
  // are load_error in the config category.
  expect_result(run_check(dir, {"bad.sluice", "--json"}),
                {R"({"status":"error","version":"0p2","file":"bad.sluice","error":)"
                 R"({"error":"load_error","category":"config",)"
                 R"("detail":"bad.sluice: syntax error at line 3, column 5"}})"
                 "\n",
                 "", 1});
  // In text mode the report goes to standard error, prefixed with the file name. The detail
  // already begins with that name, so it appears twice.
  expect_result(run_check(dir, {"bad.sluice"}),
                {"", "bad.sluice: bad.sluice: syntax error at line 3, column 5\n", 1});
  expect_result(run_check(dir, {"check.sluice"}),
                {"", "check.sluice: check.sluice: line 2, column 1: unknown builtin: fly\n", 1});
}

TEST(SluiceCheck, ProgramChecksReportConfigErrors) {
  Temp_dir dir;
  dir.write("reserved.sluice", "let copy : !int -> !int = id\n");
  dir.write("bare.sluice", "let a : int -> int = agent { model: \"m\" }\n");
  expect_result(run_check(dir, {"reserved.sluice"}),
                {"",
                 "reserved.sluice: copy is a structural morphism and cannot be used as a binding "
                 "name\n",
                 1});
  // A file that parses but fails a program check is reported as config_error, unlike the
  // load_error of a syntax error.
  expect_result(run_check(dir, {"--json", "bare.sluice"}),
                {R"({"status":"error","version":"0p2","file":"bare.sluice","error":)"
                 R"({"error":"config_error","category":"config",)"
                 R"("detail":"a: agent requires stream types !A -> !B"}})"
                 "\n",
                 "", 1});
}

TEST(SluiceCheck, UnreadableFileIsALoadError) {
  Temp_dir dir;
  expect_result(run_check(dir, {"missing.sluice"}),
                {"", "missing.sluice: missing.sluice: No such file or directory\n", 1});
  expect_result(
      run_check(dir, {"--json", "missing.sluice"}),
      {R"({"status":"error","version":"0p2","file":"missing.sluice","error":)"
       R"({"error":"load_error","category":"config","detail":"missing.sluice: No such file or directory"}})"
       "\n",
       "", 1});
}

TEST(SluiceCheck, ReadsStandardInput) {
  Temp_dir dir;
  // Longer than one 4096-byte read, so the text arrives in several chunks.
  std::string big = "type T = int\n";
  // Padding lines are added until the text reaches at least 10000 bytes, which is more than two
  // 4096-byte reads. The type at the start and the binding at the end show that the whole text
  // arrived.
  while (big.size() < 10000) {
    big += "(* padding padding padding padding padding padding *)\n";
  }
  big += "let f : T -> T = id\n";
  expect_result(run_check(dir, {"-"}, big), {"<stdin>: ok (1 types, 1 bindings)\n", "", 0});
  // Standard input is named "<stdin>" in the summary and the file field, while the parser's detail
  // calls it "<string>".
  expect_result(run_check(dir, {"-", "--json"}, "type A = int\n\nlet =\n"),
                {R"({"status":"error","version":"0p2","file":"<stdin>","error":)"
                 R"({"error":"load_error","category":"config",)"
                 R"("detail":"<string>: syntax error at line 3, column 5"}})"
                 "\n",
                 "", 1});
}

TEST(SluiceCheck, SearchPathsAreSearchedInOrder) {
  Temp_dir dir;
  fs::create_directories(dir.path() / "one");
  fs::create_directories(dir.path() / "two");
  dir.write("one/lib.sluice", "module lib\ntype A = int\n");
  dir.write("two/lib.sluice", "module lib\ntype A = int\ntype B = string\n");
  dir.write("two/extra.sluice", "module extra\ntype C = bool\n");
  dir.write("main.sluice", "use lib\nuse extra\nlet f : (!lib.A, !extra.C) -> !extra.C = project(1)\n");
  // The order of the --search-path options decides which lib.sluice is found, wherever the file
  // argument sits. With one first, lib has only A, so the count is 2 types (lib.A and extra.C).
  // With two first, lib has A and B, giving 3. extra exists only under two.
  expect_result(run_check(dir, {"main.sluice", "--search-path", "one", "--search-path", "two"}),
                {"main.sluice: ok (2 types, 1 bindings)\n", "", 0});
  expect_result(run_check(dir, {"--search-path", "two", "main.sluice", "--search-path", "one"}),
                {"main.sluice: ok (3 types, 1 bindings)\n", "", 0});
  // Standard input resolves imports the same way, from the working directory.
  expect_result(run_check(dir, {"-", "--search-path", "two"}, "use extra\n"),
                {"<stdin>: ok (1 types, 0 bindings)\n", "", 0});
}

// A request/response session: the wire is lowered into its protocol's
// network and wrapper before the body is routed.
const std::string session_program = R"(type Req = { n: int }
protocol Ask = send Req . recv int . end
let double : !Req -> !int = map(n * 2)
let main : !Req -> !int = sluice(input, output) {
  let replies : !int = channel
  let requests : !Req = channel
  (replies, requests) <-> Ask as s
  requests ; double ; replies
  input ; s@send__Req
  input ; map(null) ; s@trigger
  s@recv__int ; output
}
)";

TEST(SluiceCheck, SessionWiresCheckAndLower) {
  Temp_dir dir;
  dir.write("ask.sluice", session_program);
  // One type (Req) and two bindings (double and main); the protocol is not counted.
  expect_result(run_check(dir, {"ask.sluice"}), {"ask.sluice: ok (1 types, 2 bindings)\n", "", 0});
  Result json = run_check(dir, {"--json", "ask.sluice"});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find(R"("protocols":[{"name":"Ask","definition":"send Req . recv int . end"}])"),
            std::string::npos)
      << json.out;

  // The lowered body holds the alias channels and the wrapper around the
  // network; the routes run from the wrapper into the network and the peer.
  Result routes = run_check(dir, {"--routes", "ask.sluice"});
  EXPECT_EQ(routes.status, 0) << routes.err;
  EXPECT_EQ(routes.err, "");
  for (const char* line : {
           "  let s__send__Req : !Req = channel\n",
           "  let s__recv__int : !int = channel\n",
           "  let s__trigger : !unit = channel\n",
           "  spawn __sw_tg4(replies, __sw_to3)\n",
           "  spawn __sw_mg7(__sw_to3, __sw_se5, __ctrl_out1)\n",
           "  spawn __sw_ci9(__ctrl_in2, requests)\n",
           "  __sw_mg70 (inline, merge_any)\n",
           "  __sw_ci90:out -> double0:in [push/pull] topic=requests via=requests\n",
           "  __sw_tg40:out -> __sw_mg70:in0 [push/pull] topic=__sw_to3 via=__sw_to3\n",
           "Seeded: __gate4\n",
       }) {
    // On failure, prints the missing line and the full output.
    EXPECT_NE(routes.out.find(line), std::string::npos) << line << "in:\n" << routes.out;
  }

  // The smallest protocol: a round of no steps ends as soon as it starts.
  dir.write("ping.sluice", R"(protocol Ping = end
let main : !int -> !int = sluice(input, output) {
  let a : !unit = channel
  let b : !unit = channel
  (a, b) <-> Ping as s
  input ; output
}
)");
  // Here the whole output is fixed, so any change in the lowered text, the process names or the
  // routes fails this check.
  expect_result(run_check(dir, {"--routes", "ping.sluice"}),
                {"sluice(input, output) {\n"
                 "  let __id4 : !unit -> !unit = id\n"
                 "  let __sw_ti0 : !unit -> !unit = id\n"
                 "\n"
                 "  let a : !unit = channel\n"
                 "  let b : !unit = channel\n"
                 "  let __done0 : !unit = channel\n"
                 "  let __ctrl_out1 : !unit = channel\n"
                 "  let __ctrl_in2 : !unit = channel\n"
                 "  let __trigger3 : !unit = channel\n"
                 "  let s__trigger : !unit = channel\n"
                 "  let s__done : !unit = channel\n"
                 "\n"
                 "  spawn id(input, output)\n"
                 "  spawn __id4(__trigger3, __done0)\n"
                 "  spawn __sw_ti0(s__trigger, __trigger3)\n"
                 "  spawn empty(a)\n"
                 "  spawn empty(b)\n"
                 "  spawn empty(__ctrl_out1)\n"
                 "  spawn empty(__ctrl_in2)\n"
                 "  spawn empty(s__done)\n"
                 "}\n"
                 "\n"
                 "Processes:\n"
                 "  id0 (inline, id)\n"
                 "  __id40 (inline, id)\n"
                 "  __sw_ti00 (inline, id)\n"
                 "  empty0 (inline, empty)\n"
                 "  empty1 (inline, empty)\n"
                 "  empty2 (inline, empty)\n"
                 "  empty3 (inline, empty)\n"
                 "  empty4 (inline, empty)\n"
                 "  _empty_0 (inline, empty)\n"
                 "Routes:\n"
                 "  input:out -> id0:in [push/pull] topic=input\n"
                 "  id0:out -> output:in [push/pull] topic=output\n"
                 "  __sw_ti00:out -> __id40:in [push/pull] topic=__trigger3 via=__trigger3\n"
                 "  _empty_0:out -> __sw_ti00:in [push/pull] topic=s__trigger via=s__trigger\n",
                 "", 0});
}

TEST(SluiceCheck, MisusedSessionWiresAreErrors) {
  Temp_dir dir;
  // Replaces the first occurrence of from in the session program, making a variant that differs in
  // that one place.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = session_program;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  dir.write("into_recv.sluice", with("input ; s@send__Req", "input ; s@recv__int"));
  dir.write("from_send.sluice", with("s@recv__int ; output", "s@send__Req ; output"));
  dir.write("unknown.sluice", with("<-> Ask as s", "<-> Tell as s"));
  dir.write("reused.sluice", with("protocol Ask = send Req . recv int . end",
                                  "protocol Ask = send Req . send Req . end"));
  // The wiring numbers fit counting the body's wirings from 0 with the <-> line first, which puts
  // the replaced lines at 2 and 4. Each message lists the ports that are valid for that direction.
  expect_result(run_check(dir, {"into_recv.sluice"}),
                {"",
                 "into_recv.sluice: main: wiring 2: session 's' has no dest port 'recv__int' "
                 "(valid: send__Req, trigger)\n",
                 1});
  expect_result(run_check(dir, {"from_send.sluice"}),
                {"",
                 "from_send.sluice: main: wiring 4: session 's' has no source port 'send__Req' "
                 "(valid: recv__int, done__int, trigger, done)\n",
                 1});
  expect_result(run_check(dir, {"unknown.sluice"}),
                {"", "unknown.sluice: main: <->: unknown protocol 'Tell'\n", 1});
  // Two sends of Req would both expose the public port name send__Req, and the error reports that
  // reuse.
  expect_result(
      run_check(dir, {"--json", "reused.sluice"}),
      {R"({"status":"error","version":"0p2","file":"reused.sluice","error":)"
       R"({"error":"config_error","category":"config","detail":"main: <->: protocol 'Ask' )"
       R"(reuses public send port 'send__Req' on the wrapper boundary"}})"
       "\n",
       "", 1});
}

TEST(SluiceCheck, ExampleSpecificationChecks) {
  Temp_dir dir;
  // SLUICE_SOURCE_DIR locates the example in the source tree. Only the start of the summary is
  // checked, so the counts can change with the example.
  auto example = std::string(SLUICE_SOURCE_DIR) + "/examples/summarise.sluice";
  auto r = run_check(dir, {example});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(example + ": ok (")) << r.out;
}

}  // namespace
