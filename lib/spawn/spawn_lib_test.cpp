/*
 * Checks spawn_lib end to end with GoogleTest: finding binaries, prompt paths, the child
 * environment and credentials, starting, reading from and waiting for children, reduced specs,
 * agent ports and channel resolution. Temp_dir gives a test a private directory that is deleted
 * afterwards, and Log_capture collects what the log writes. run_sh starts /bin/sh through
 * spawn_subprocess and returns what it printed together with its wait status. State shared by the
 * whole process, such as environment variables, the log output and the SIGPIPE disposition, is
 * changed only for a scope or set back to the default right after use.
 */
#include "lib/spawn/spawn_lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/language/parser.h"
#include "lib/language/printer.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/test_support.h"

namespace spawn::spawn_lib {
namespace {

namespace fs = std::filesystem;
namespace syntax = language::syntax;
using runtime::error::Process_error;
using runtime::unique_fd::Unique_fd;

// These tests start no threads, so changing the environment is safe here.
using runtime::testing::Scoped_env;

// Makes a fresh directory from a mkdtemp pattern under the system temp directory and removes the
// whole tree on destruction, ignoring errors; copying is deleted so that only one object removes
// it.
class Temp_dir {
 public:
  Temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "sluice-spawn-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    // The canonical form lets expected paths built from it compare equal to the real paths the
    // code under test returns, such as the working directory a child prints.
    path_ = fs::canonical(pattern);
  }
  ~Temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Temp_dir(const Temp_dir&) = delete;
  Temp_dir& operator=(const Temp_dir&) = delete;

  // Creates any missing parent directories, writes text (empty by default) over any existing file,
  // and returns the absolute path.
  std::string file(const std::string& rel, const std::string& text = "") const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
    return (path_ / rel).string();
  }
  // Only builds the path; nothing is created.
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects the log lines written during its life.
class Log_capture {
 public:
  // While this object lives, every log line goes into text_ under mu_, followed by a newline. The
  // sink captures this, so the destructor restores the output before the object is gone.
  Log_capture() {
    runtime::log::set_output([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      text_.append(line).append("\n");
    });
  }
  ~Log_capture() { runtime::log::reset_output(); }
  std::string text() {
    std::scoped_lock lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// O_CLOEXEC keeps this test's copy out of other children; the copy that spawn_subprocess places on
// 0, 1 or 2 with dup2 loses the flag, so the child still gets it.
Unique_fd dev_null(int flags) { return Unique_fd(::open("/dev/null", flags | O_CLOEXEC)); }

// Runs /bin/sh -c script with its output captured; (output, wait status).
std::pair<std::string, int> run_sh(const std::string& script, const Env_pairs& extras = {},
                                   const std::optional<std::string>& cwd = std::nullopt) {
  // The write end becomes the child's stdout, and the parent's copy is closed inside
  // spawn_subprocess, so read_capped sees end of file once the shell and whatever it started have
  // closed it. stderr is a duplicate of the test's own, so shell errors still show up.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  Unique_fd read_end(fds[0]);
  const pid_t pid = spawn_subprocess("/bin/sh", {"-c", script}, dev_null(O_RDONLY),
                                     Unique_fd(fds[1]), Unique_fd(::dup(2)), extras, cwd);
  // Reading to the end before waiting keeps a child that fills the pipe from blocking forever; the
  // truncated flag is not used.
  auto [out, truncated] = read_capped(read_end.get(), output_cap);
  int status = 0;
  // If the wait fails, status stays 0.
  waitpid_nointr(pid, &status, 0);
  return {out, status};
}

syntax::Program parse(const std::string& text) { return language::parser::parse(text); }

// Searches only the top-level bindings and returns the first one with that name; a name that is
// not found throws runtime_error, so a typo fails the test.
const syntax::Binding& binding_named(const syntax::Program& program, std::string_view name) {
  for (const syntax::Binding& b : program.bindings) {
    if (b.name == name) {
      return b;
    }
  }
  throw std::runtime_error("no binding " + std::string(name));
}

// Runs f and returns the detail of the Process_error it raises, or "(no error)" when it returns
// normally, so a missing error shows up as a mismatch; exceptions of other types pass through.
std::string process_error_detail(const std::function<void()>& f) {
  try {
    f();
  } catch (const Process_error& e) {
    return e.record().detail;
  }
  return "(no error)";
}

// ------------------------------------------------------------- executables

TEST(SpawnLib, ResolveBinaryTriesTheDirectoryThenSiblingLayouts) {
  Temp_dir tmp;
  tmp.file("tree/bin/sluice-agent");
  tmp.file("tree/sluice-tool/runner");
  tmp.file("tree/chat/runner");
  tmp.file("tree/agent/runner");
  tmp.file("tree/sluice-/runner");
  const std::string bin = tmp / "tree/bin";
  struct Case {
    std::string name;
    std::string expected;
  };
  // Expected order of lookup: the binary in bin itself, then <parent>/<name>/runner, then
  // <parent>/<name without "sluice-">/runner, and otherwise the name unchanged.
  const std::vector<Case> cases = {
      {"sluice-agent", tmp / "tree/bin/sluice-agent"},
      // <parent>/<name>/<program> comes before the stripped form.
      {"sluice-tool", tmp / "tree/sluice-tool/runner"},
      {"sluice-chat", tmp / "tree/chat/runner"},
      // "sluice-" alone is not stripped to an empty name.
      {"sluice-", tmp / "tree/sluice-/runner"},
      {"sluice-missing", "sluice-missing"},
      {"other", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_binary_from(bin, "runner", c.name), c.expected);
  }
  // Without a directory nothing is searched and the name comes back as given.
  EXPECT_EQ(resolve_binary_from(std::nullopt, "runner", "sluice-agent"), "sluice-agent");
  // A sibling laid out one directory per program, named after the running
  // program, when the directory itself has none.
  fs::remove(tmp / "tree/bin/sluice-agent");
  EXPECT_EQ(resolve_binary_from(bin, "runner", "sluice-agent"), tmp / "tree/agent/runner");
}

TEST(SpawnLib, ResolveBinaryUsesTheRunningProgram) {
  // /proc/self/exe names the running test program, whose name is expected to be spawn_test. An
  // unknown name comes back unchanged, and the two-argument form looks in the directory it is
  // given.
  const fs::path self = fs::canonical("/proc/self/exe");
  EXPECT_EQ(resolve_binary("spawn_test"), self.string());
  EXPECT_EQ(resolve_binary("sluice-no-such-program"), "sluice-no-such-program");
  Temp_dir tmp;
  tmp.file("bin/sluice-agent");
  EXPECT_EQ(resolve_binary(tmp / "bin", "sluice-agent"), tmp / "bin/sluice-agent");
}

TEST(SpawnLib, BinaryOfImpl) {
  const syntax::Program program = parse(
      "let a : !string -> !string = agent { model: \"m\" }\n"
      "let x : !string -> !string = exec { command: \"cat\" }\n"
      "let t : string -> string = builtin(read)\n"
      "let i : !string -> !string = id\n"
      "let main : !string -> !string = sluice(input, output) { input ; a ; output }\n");
  // Agent and sluice bindings map to program names, and the remaining kinds raise Spawn_error with
  // the exact messages checked below.
  EXPECT_EQ(binary_of_impl(binding_named(program, "a").impl), "sluice-agent");
  EXPECT_EQ(binary_of_impl(binding_named(program, "main").impl), "sluice");
  struct Case {
    const char* binding;
    const char* message;
  };
  for (const Case& c : {Case{"x", "exec morphisms are spawned inline, not via binary resolution"},
                        Case{"t", "tools are not spawned as pipeline nodes"},
                        Case{"i", "structural morphisms do not need binaries"}}) {
    SCOPED_TRACE(c.binding);
    // ADD_FAILURE runs only if binary_of_impl returns, so a case that does not throw fails without
    // ending the loop.
    try {
      binary_of_impl(binding_named(program, c.binding).impl);
      ADD_FAILURE() << "no failure";
    } catch (const Spawn_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// ------------------------------------------------------------------ prompts

TEST(SpawnLib, PromptPathsResolveAgainstTheSpecDirOrTheLookup) {
  Temp_dir tmp;
  tmp.file("specs/prompts/p.md", "hi");
  // asked records every name passed to the lookup; it shows the lookup is consulted only for
  // style.md.
  std::vector<std::string> asked;
  const Resource_lookup lookup = [&](std::string_view name) {
    asked.emplace_back(name);
    return "/resources/" + std::string(name);
  };
  // A relative path found under the spec directory resolves to that file, and so does the same
  // path given as absolute. A bare name goes to the lookup, while the missing no/p.md raises an
  // error without the lookup being asked.
  EXPECT_EQ(resolve_prompt_path(lookup, tmp / "specs", "prompts/p.md"), tmp / "specs/prompts/p.md");
  EXPECT_EQ(resolve_prompt_path(lookup, tmp / "specs", tmp / "specs/prompts/p.md"),
            tmp / "specs/prompts/p.md");
  EXPECT_EQ(resolve_prompt_path(lookup, tmp / "specs", "style.md"), "/resources/style.md");
  EXPECT_EQ(asked, std::vector<std::string>{"style.md"});
  EXPECT_EQ(process_error_detail([&] { resolve_prompt_path(lookup, tmp / "specs", "no/p.md"); }),
            "prompt file not found: " + (tmp / "specs/no/p.md"));

  // The variable is expanded inside the prompts list. Resolving rewrites only that list, the
  // second pair, keeping the number 3 and leaving the first and third pairs untouched, and
  // prompt_ids lists the expanded strings without the number.
  Scoped_env dir("SPAWN_TEST_PROMPT_DIR", "prompts");
  const syntax::Program program = parse(
      "let a : !string -> !string = agent { model: \"m\", "
      "prompts: [\"${SPAWN_TEST_PROMPT_DIR}/p.md\", \"style.md\", 3], prompt: \"x\" }\n");
  const auto& config = std::get<syntax::impl::Agent>(binding_named(program, "a").impl).config;
  const syntax::Config_pairs resolved = resolve_prompts_config(lookup, tmp / "specs", config);
  ASSERT_EQ(resolved.size(), config.size());
  EXPECT_EQ(language::printer::pp_config_value(resolved[1].second),
            "[\"" + (tmp / "specs/prompts/p.md") + "\", \"/resources/style.md\", 3]");
  EXPECT_EQ(resolved[0].second, config[0].second);
  EXPECT_EQ(resolved[2].second, config[2].second);
  EXPECT_EQ(prompt_ids(config), (std::vector<std::string>{"prompts/p.md", "style.md"}));
  // An empty configuration yields no prompt ids at all (nullopt), not an empty list.
  EXPECT_EQ(prompt_ids({}), std::nullopt);
}

// -------------------------------------------------------------- environment

TEST(SpawnLib, BuildEnvPassesThroughOnlyWhatIsSetAndLetsExtrasWin) {
  // TERM is removed and SPAWN_TEST_NOT_PASSED is set to show that only some variables pass
  // through: PATH does, an unlisted variable does not, and TERM passes only when it is set.
  Scoped_env term("TERM", std::nullopt);
  Scoped_env path("PATH", "/usr/bin:/bin");
  Scoped_env input("SLUICE_ENDPOINT_INPUT", "ipc:///inherited");
  Scoped_env secret("SPAWN_TEST_NOT_PASSED", "x");
  const auto has = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::count(env.begin(), env.end(), entry);
  };
  // The extra SLUICE_ENDPOINT_INPUT replaces the inherited value, and of the two A entries only
  // the first, A=1, is kept.
  std::vector<std::string> env =
      build_env({{"SLUICE_ENDPOINT_INPUT", "ipc:///mine"}, {"A", "1"}, {"A", "2"}});
  EXPECT_EQ(has(env, "PATH=/usr/bin:/bin"), 1);
  EXPECT_EQ(has(env, "SLUICE_ENDPOINT_INPUT=ipc:///mine"), 1);
  EXPECT_EQ(has(env, "SLUICE_ENDPOINT_INPUT=ipc:///inherited"), 0);
  EXPECT_EQ(has(env, "A=1"), 1);
  EXPECT_EQ(has(env, "A=2"), 0);
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("TERM=")) << e;
    EXPECT_FALSE(e.starts_with("SPAWN_TEST_NOT_PASSED=")) << e;
  }
  // Extras come after the inherited variables, in their order.
  EXPECT_EQ(env.back(), "A=1");
  {
    Scoped_env set_term("TERM", "xterm");
    EXPECT_EQ(has(build_env({}), "TERM=xterm"), 1);
  }
}

TEST(SpawnLib, CredentialsFollowTheProvider) {
  Scoped_env anthropic("ANTHROPIC_API_KEY", "sk-ant");
  Scoped_env openai("OPENAI_API_KEY", std::nullopt);
  Scoped_env google("GOOGLE_API_KEY", "g-key");
  Scoped_env provider("SLUICE_PROVIDER", "google");
  // credential_env lists the key variables that are set and leaves out the unset second one.
  // credential_env_for_provider returns only the named provider's key, and nothing when that key
  // is unset or the provider name is unknown.
  EXPECT_EQ(credential_env(),
            (Env_pairs{{"ANTHROPIC_API_KEY", "sk-ant"}, {"GOOGLE_API_KEY", "g-key"}}));
  EXPECT_EQ(credential_env_for_provider("anthropic"), (Env_pairs{{"ANTHROPIC_API_KEY", "sk-ant"}}));
  EXPECT_EQ(credential_env_for_provider("openai"), Env_pairs{});
  EXPECT_EQ(credential_env_for_provider("eliza"), Env_pairs{});
  const syntax::Program program = parse(
      "let a : !string -> !string = agent { provider: \"anthropic\" }\n"
      "let b : !string -> !string = agent { provider: \"anthropic\", api_key: \"k\" }\n"
      "let c : !string -> !string = agent { model: \"m\" }\n"
      "let i : !string -> !string = id\n");
  // An agent's provider picks its key, an api_key in its configuration means no key is passed, and
  // a binding that is not an agent gets none.
  EXPECT_EQ(credential_env_for_agent_binding(binding_named(program, "a")),
            (Env_pairs{{"ANTHROPIC_API_KEY", "sk-ant"}}));
  EXPECT_EQ(credential_env_for_agent_binding(binding_named(program, "b")), Env_pairs{});
  // No provider in the configuration: SLUICE_PROVIDER decides.
  EXPECT_EQ(credential_env_for_agent_binding(binding_named(program, "c")),
            (Env_pairs{{"GOOGLE_API_KEY", "g-key"}}));
  EXPECT_EQ(credential_env_for_agent_binding(binding_named(program, "i")), Env_pairs{});

  Scoped_env model("SLUICE_MODEL", "m1");
  Scoped_env timeout("SLUICE_PROVIDER_TIMEOUT_S", std::nullopt);
  Scoped_env endpoint("SLUICE_ENDPOINT", "http://127.0.0.1:1");
  // provider_env and endpoint_env pass on the variables that are set and skip the unset timeout.
  EXPECT_EQ(provider_env(), (Env_pairs{{"SLUICE_PROVIDER", "google"}, {"SLUICE_MODEL", "m1"}}));
  EXPECT_EQ(endpoint_env(), (Env_pairs{{"SLUICE_ENDPOINT", "http://127.0.0.1:1"}}));
}

TEST(SpawnLib, ReferencedVariablesCoverAnnotationsConfigsAndNestedBindings) {
  Scoped_env b("SPAWN_TEST_B", "bee");
  Scoped_env a("SPAWN_TEST_A", "ay");
  Scoped_env unset("SPAWN_TEST_UNSET", std::nullopt);
  const syntax::Program program = parse(
      "@note \"${SPAWN_TEST_UNSET}\"\n"
      "let a : !string -> !string = agent { model: \"${SPAWN_TEST_B}\", "
      "env: { k: \"${SPAWN_TEST_A}\" } }\n"
      "let main : !string -> !string = sluice(input, output) {\n"
      "  let x : !string -> !string = exec { command: \"${SPAWN_TEST_C}\" }\n"
      "  input ; x ; output\n"
      "}\n");
  // A binding's variables include those in its annotation, its model and its nested env map, even
  // when unset; for main they come from the nested exec binding.
  EXPECT_EQ(referenced_env_vars_of_binding(binding_named(program, "a")),
            (std::set<std::string>{"SPAWN_TEST_A", "SPAWN_TEST_B", "SPAWN_TEST_UNSET"}));
  EXPECT_EQ(referenced_env_vars_of_binding(binding_named(program, "main")),
            (std::set<std::string>{"SPAWN_TEST_C"}));
  // Across the top-level bindings only variables that are set become pairs, ordered by name;
  // SPAWN_TEST_UNSET and SPAWN_TEST_C, which this test does not set, are left out.
  EXPECT_EQ(referenced_env_pairs_of_bindings(program.bindings),
            (Env_pairs{{"SPAWN_TEST_A", "ay"}, {"SPAWN_TEST_B", "bee"}}));
}

// ------------------------------------------------------------------ children

TEST(SpawnLib, ChildGetsItsEnvironmentDescriptorsAndDirectory) {
  Scoped_env term("TERM", std::nullopt);
  Temp_dir tmp;
  // A descriptor opened without close-on-exec must still not reach the child.
  Unique_fd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  // The script prints TERM (unset in the parent, so absent in the child), the extra FOO and the
  // working directory, and it reports whether the stray descriptor's number is open in the shell.
  // The close_range call in run_child marks that descriptor close-on-exec, so it is gone after
  // execve.
  const std::string script =
      "echo \"term=${TERM-unset} foo=$FOO\"; pwd; "
      "if [ -e /proc/$$/fd/" +
      std::to_string(stray.get()) + " ]; then echo leaked; fi";
  auto [out, status] = run_sh(script, {{"FOO", "bar"}}, tmp.path().string());
  EXPECT_EQ(out, "term=unset foo=bar\n" + tmp.path().string() + "\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    Scoped_env set_term("TERM", "dumb");
    EXPECT_EQ(run_sh("echo $TERM").first, "dumb\n");
  }
  // Signals ignored here (the runner ignores SIGPIPE) are default there.
  ::signal(SIGPIPE, SIG_IGN);
  // The shell dies of its own SIGPIPE before echo runs, and its death closes the pipe so that
  // run_sh still returns; ignored holds any output for the failure message.
  auto [ignored, piped] = run_sh("kill -PIPE $$; echo survived");
  ::signal(SIGPIPE, SIG_DFL);
  EXPECT_TRUE(WIFSIGNALED(piped) && WTERMSIG(piped) == SIGPIPE) << ignored;
}

TEST(SpawnLib, ChildThatCannotStartExitsWithTwoAfterAnErrorLine) {
  Temp_dir tmp;
  struct Case {
    std::string binary;
    std::optional<std::string> cwd;
    std::string line;
  };
  // The first case fails at execve on a missing binary and the second at chdir into a missing
  // directory. In both the child exits with 2, and the parent logs one error line built from what
  // the report pipe carried.
  const std::vector<Case> cases = {
      {tmp / "missing", std::nullopt,
       R"({"log":"error","event":"spawn_subprocess","event":"execve_failed","binary":")" +
           (tmp / "missing") + R"(","detail":"No such file or directory"})"},
      {"/bin/true", tmp / "nowhere",
       R"({"log":"error","event":"spawn_subprocess","event":"chdir_failed","path":")" +
           (tmp / "nowhere") + R"(","detail":"No such file or directory"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary);
    // A capture per case keeps each case's log text down to its own line.
    Log_capture log;
    const pid_t pid = spawn_subprocess(c.binary, {}, dev_null(O_RDONLY), dev_null(O_WRONLY),
                                       dev_null(O_WRONLY), {}, c.cwd);
    int status = 0;
    ASSERT_EQ(waitpid_nointr(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_EQ(log.text(), c.line + "\n");
  }
}

TEST(SpawnLib, ReadCappedKeepsWhatFits) {
  struct Case {
    std::size_t size;
    std::size_t cap;
    std::size_t kept;
    bool truncated;
  };
  // Trace for 10000 bytes with cap 9000: reads of 4096 and 4096 leave room for 808, the third read
  // of 1808 exceeds that, so 808 bytes are appended and truncated is true. When the size equals
  // the cap the data fits, the next read hits end of file, and truncated stays false.
  for (const Case& c : {Case{25, 10, 10, true}, Case{10, 10, 10, false}, Case{0, 10, 0, false},
                        Case{10000, 9000, 9000, true}, Case{10000, 20000, 10000, false}}) {
    SCOPED_TRACE(c.size);
    Temp_dir tmp;
    std::string text;
    // Letters cycling from a to z make a wrong offset in the kept prefix visible.
    for (std::size_t i = 0; i < c.size; ++i) {
      text.push_back(static_cast<char>('a' + i % 26));
    }
    Unique_fd fd(::open(tmp.file("in", text).c_str(), O_RDONLY | O_CLOEXEC));
    auto [out, truncated] = read_capped(fd.get(), c.cap);
    EXPECT_EQ(out, text.substr(0, c.kept));
    EXPECT_EQ(truncated, c.truncated);
  }
}

TEST(SpawnLib, WaitpidTimedEscalates) {
  using std::chrono::duration;
  struct Case {
    const char* script;
    duration<double> timeout;
    bool timed_out;
    // An exit code, or a signal when negative.
    int outcome;
  };
  // A zero timeout skips the timer and waits until the child exits. With 0.2 s the plain sleep
  // dies of SIGTERM; in the last case SIGTERM is ignored, so SIGKILL ends the child after the 0.3
  // s grace.
  const std::vector<Case> cases = {
      {"exit 4", duration<double>(10), false, 4},
      {"exit 5", duration<double>(0), false, 5},
      {"exec sleep 30", duration<double>(0.2), true, -SIGTERM},
      // SIGTERM stays ignored across exec: only SIGKILL ends it.
      {"trap '' TERM; exec sleep 30", duration<double>(0.2), true, -SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const pid_t pid = spawn_subprocess("/bin/sh", {"-c", c.script}, dev_null(O_RDONLY),
                                       dev_null(O_WRONLY), Unique_fd(::dup(2)));
    const Wait_result r = waitpid_timed(pid, c.timeout, duration<double>(0.3));
    EXPECT_EQ(r.timed_out, c.timed_out);
    // Every case must end with a reaped status, whether the child exited or was killed.
    ASSERT_TRUE(r.wait_status.has_value());
    if (c.outcome >= 0) {
      EXPECT_TRUE(WIFEXITED(*r.wait_status) && WEXITSTATUS(*r.wait_status) == c.outcome);
    } else {
      EXPECT_TRUE(WIFSIGNALED(*r.wait_status) && WTERMSIG(*r.wait_status) == -c.outcome);
    }
  }
  // A child reaped already is no child of ours any more.
  const pid_t pid =
      spawn_subprocess("/bin/true", {}, dev_null(O_RDONLY), dev_null(O_WRONLY), dev_null(O_WRONLY));
  int status = 0;
  waitpid_nointr(pid, &status, 0);
  // has_exited treats the waitid error for a pid that is no longer a child as an ended child, so
  // no timer runs; the final waitpid fails and wait_status stays empty.
  EXPECT_EQ(waitpid_timed(pid, duration<double>(1)).wait_status, std::nullopt);
}

TEST(SpawnLib, TimeoutOfBinding) {
  const syntax::Program program = parse(
      "let a : !string -> !string = agent { model: \"m\", timeout: 2.5 }\n"
      "let b : !string -> !string = agent { model: \"m\", timeout: \"2\" }\n"
      "let c : !string -> !string = agent { model: \"m\" }\n");
  // Only a numeric timeout counts; the string "2" and a missing key both give nullopt.
  EXPECT_EQ(timeout_of_binding(binding_named(program, "a")), 2.5);
  EXPECT_EQ(timeout_of_binding(binding_named(program, "b")), std::nullopt);
  EXPECT_EQ(timeout_of_binding(binding_named(program, "c")), std::nullopt);
}

// -------------------------------------------------------------- child specs

TEST(SpawnLib, SynthesizedSpecsKeepOnlyTheTypesTheyNeedAndParseBack) {
  // Unused is reached only by other, so it is left out; Args comes in only through the tool look,
  // and the order follows the declarations.
  const syntax::Program program = parse(
      "type Unused = { z: int }\n"
      "type Leaf = { v: string }\n"
      "type Query = { q: string, leaf: Leaf }\n"
      "type Answer = [Leaf]\n"
      "type Args = { path: string }\n"
      "@doc \"answers\"\n"
      "let ask : !Query -> !Answer = agent { model: \"m\", tools: [look], temperature: 0.5 }\n"
      "let look : Args -> string = builtin(read)\n"
      "let other : !Unused -> !Unused = id\n");
  const syntax::Binding& ask = binding_named(program, "ask");
  std::vector<std::string> names;
  for (const syntax::Type_decl& d : required_types(program, ask)) {
    names.push_back(d.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Leaf", "Query", "Answer"}));

  // The synthesized text parses back to a program whose single binding prints the same as the
  // original.
  const syntax::Program alone = parse(synthesize_spec(program, ask));
  ASSERT_EQ(alone.bindings.size(), 1u);
  EXPECT_EQ(language::printer::pp_binding(alone.bindings[0]), language::printer::pp_binding(ask));
  EXPECT_EQ(alone.types.size(), 3u);

  const syntax::Binding& look = binding_named(program, "look");
  // look is a builtin, not a Lower, so it is carried over unchanged and prints the same.
  const syntax::Program with_tools = parse(synthesize_agent_spec(program, ask, {look}));
  ASSERT_EQ(with_tools.bindings.size(), 2u);
  EXPECT_EQ(language::printer::pp_binding(with_tools.bindings[1]),
            language::printer::pp_binding(look));
  names.clear();
  for (const syntax::Type_decl& d : with_tools.types) {
    names.push_back(d.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Leaf", "Query", "Answer", "Args"}));
}

TEST(SpawnLib, TempSpecIsPrivate) {
  // The file must be readable only by its owner (0600), sit directly in the temp directory, use
  // the prefix and extension checked here, hold the text exactly, and be removed by the caller.
  const std::string path = write_temp_spec("let a : !int -> !int = id\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path p(path);
  EXPECT_EQ(p.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(p.filename().string().starts_with("rillkit_"));
  EXPECT_EQ(p.extension(), ".sluice");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "let a : !int -> !int = id\n");
  fs::remove(path);
}

// ------------------------------------------------------------- agent ports

TEST(SpawnLib, AgentPortsFollowTheDecompositions) {
  const syntax::Program program = parse(
      "type Ctl = { stop: bool }\n"
      "let plain : !string -> !string = agent { model: \"m\" }\n"
      "let ctl : (!string, !Ctl) -> (!string, !json) = agent { model: \"m\" }\n"
      "let tel : !string -> (!string, !json) = agent { model: \"m\" }\n"
      "let wide : (!string, !json, !int) -> !string = agent { model: \"m\" }\n");
  // The type environment built from the declarations lets Ctl resolve when the products are
  // checked.
  const language::validation::Type_env env = language::validation::build_type_env(program.types);
  struct Case {
    const char* binding;
    std::vector<std::string> ports;
  };
  // plain splits neither side, ctl splits both and tel only its output; wide's input of three
  // factors raises instead of giving a port list.
  const std::vector<Case> cases = {
      {"plain", {"input", "output"}},
      {"ctl", {"input", "ctrl_in", "output", "ctrl_out", "telemetry"}},
      {"tel", {"input", "output", "telemetry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding);
    EXPECT_EQ(port_names_of_binding(env, binding_named(program, c.binding), 2), c.ports);
  }
  const auto in = agent_input_decomposition(env, binding_named(program, "ctl"));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(language::printer::pp_type_expr(in->first), "!string");
  EXPECT_EQ(language::printer::pp_type_expr(in->second), "!Ctl");
  EXPECT_EQ(agent_input_decomposition(env, binding_named(program, "tel")), std::nullopt);
  EXPECT_EQ(
      process_error_detail([&] { agent_input_decomposition(env, binding_named(program, "wide")); }),
      "agent: product input must be a pair of streams, e.g. (!A, !C)");
  // A channel count of 4 gives the barrier three inputs, while copy ignores the count.
  EXPECT_EQ(port_names_of_structural(syntax::Structural::barrier, 4),
            (std::vector<std::string>{"in0", "in1", "in2", "output"}));
  EXPECT_EQ(port_names_of_structural(syntax::Structural::copy, 3),
            (std::vector<std::string>{"input", "out0", "out1"}));
}

TEST(SpawnLib, ResolveChannelsErrors) {
  const std::vector<std::string> ports = {"input", "output"};
  const auto spawn = [](std::vector<syntax::Spawn_arg> args) {
    return syntax::Spawn_stmt{.process = "p", .args = std::move(args)};
  };
  using syntax::Keyword;
  using syntax::Positional;
  // Positional channels come back as written; keyword channels come back in port order, whatever
  // order they were given in.
  EXPECT_EQ(resolve_channels(spawn({Positional{"a"}, Positional{"b"}}), ports),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resolve_channels(spawn({Keyword{"output", "b"}, Keyword{"input", "a"}}), ports),
            (std::vector<std::string>{"a", "b"}));
  struct Case {
    std::vector<syntax::Spawn_arg> args;
    std::string detail;
  };
  // Each case trips one check in resolve_channels, and each detail carries the process name
  // prefix.
  const std::vector<Case> cases = {
      {{}, "spawn p: no arguments"},
      {{Positional{"a"}, Keyword{"output", "b"}},
       "spawn p: cannot mix positional and named arguments"},
      {{Keyword{"input", "a"}, Keyword{"other", "b"}}, "spawn p: unknown port 'other'"},
      {{Keyword{"input", "a"}, Keyword{"input", "b"}}, "spawn p: duplicate port 'input'"},
      {{Keyword{"input", "a"}}, "spawn p: missing required port 'output'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(process_error_detail([&] { resolve_channels(spawn(c.args), ports); }), c.detail);
  }
}

}  // namespace
}  // namespace spawn::spawn_lib
