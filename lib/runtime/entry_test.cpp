/*
 * Tests the shared start-up code. run_main drives main with a run callback that records the
 * argument it gets and then runs a test body, while it captures standard output and standard
 * error. Table cases check exit codes and printed text for flags, usage, thrown errors and
 * interrupts. Other tests call escape_detail, strip_docroot, resolve_flag, resolve_docroot and
 * read_file directly. These tests change process-wide state (SLUICE_DOCROOT and the SIGINT
 * disposition), so each one sets that state up and checks or restores it itself.
 */
#include "lib/runtime/entry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/runtime/error.h"

namespace runtime::entry {
namespace {

using Args = std::vector<std::string>;

// The result of one main call. ran stays empty when main returns before calling run, as it does
// for usage, help and version.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> ran;  // arguments run was called with
};

// Runs main with run behaving as given, capturing standard output and error.
Outcome run_main(const Args& argv, const std::function<void()>& body = [] {},
                 Options options = {}) {
  Outcome o;
  // Both streams are captured around exactly one main call, so the text in out and err comes from
  // that call alone.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The usage passed here has no trailing newline, and the tests expect usage plus "\n", so main
  // adds the newline itself.
  o.code = main(
      argv, "usage: prog [flags] <spec.sluice>",
      [&](const std::string& arg) {
        // The argument is recorded before body runs, so a body that throws still shows which
        // argument run received.
        o.ran.push_back(arg);
        body();
      },
      options);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

TEST(Entry, FlagHandlingAndUsage) {
  const std::string usage = "usage: prog [flags] <spec.sluice>\n";
  const std::string ver = std::string(version()) + "\n";
  struct Case {
    const char* name;
    Args argv;
    int code;
    std::string out;
    std::string err;
    Args ran;
  };
  // Each case is traced through strip_docroot first. For {"prog", "--docroot", "/srv"}, the flag
  // and its value go and only "prog" is left, so the result is usage on standard error with exit
  // 2. For {"prog", "a.sluice", "--help"}, "--help" is not the first argument left, so run gets
  // "a.sluice" and main returns 0.
  const Case cases[] = {
      {"no arguments", {"prog"}, 2, "", usage, {}},
      {"only verbose", {"prog", "--verbose"}, 2, "", usage, {}},
      {"only docroot", {"prog", "--docroot", "/srv"}, 2, "", usage, {}},
      {"help", {"prog", "--help"}, 0, usage, "", {}},
      {"help after shared flags", {"prog", "--verbose", "--model", "m", "--help"}, 0, usage, "", {}},
      {"version wins over help", {"prog", "--help", "--version"}, 0, ver, "", {}},
      {"version after spec", {"prog", "a.sluice", "--version"}, 0, ver, "", {}},
      {"runs first remaining argument",
       {"prog", "--docroot", "/d", "--auto-approve", "a.sluice", "b"}, 0, "", "", {"a.sluice"}},
      {"help not first is an argument", {"prog", "a.sluice", "--help"}, 0, "", "", {"a.sluice"}},
  };
  for (const Case& c : cases) {
    // Names the failing case in every assertion message inside the loop.
    SCOPED_TRACE(c.name);
    const Outcome o = run_main(c.argv);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.ran, c.ran);
  }
}

TEST(Entry, VersionComesFromTheBuild) {
#ifdef SLUICE_VERSION
  // SLUICE_VERSION is a compile-time macro, so which branch is checked depends on how the test was
  // built.
  EXPECT_EQ(version(), SLUICE_VERSION);
#else
  EXPECT_EQ(version(), "dev");
#endif
  EXPECT_FALSE(version().empty());
}

TEST(Entry, ProcessErrorPrintsItsJsonLineAndExitCode) {
  struct Case {
    error::Category category;
    int code;
    std::string line;
  };
  // config maps to exit 2 and every other category to 1. The line holds error, category and
  // detail, then the extra "file" field, and ends in one newline.
  const Case cases[] = {
      {error::Category::config, 2,
       R"({"error":"load_error","category":"config","detail":"no main","file":"a.sluice"})"
       "\n"},
      {error::Category::not_found, 1,
       R"({"error":"load_error","category":"not_found","detail":"no main","file":"a.sluice"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Outcome o = run_main({"prog", "a.sluice"}, [&] {
      error::raise_(c.category, "load_error", "no main",
                    {{"file", language::json::Value::string("a.sluice")}});
    });
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.line);
  }
}

TEST(Entry, OtherExceptionsPrintEscapedInternalLine) {
  const Outcome o = run_main({"prog", "a.sluice"}, [] {
    // The explicit length of 23 covers every byte. 0x01 and 0x7f fall outside 32..126, so they
    // become \001 and \127. Each byte of the two-byte sequence 0xc3 0xa9 is escaped on its own, as
    // \195 and \169.
    throw std::runtime_error(std::string("bad \"x\" \\ y\n\tz\r\b\x01\x7f\xc3\xa9 ok", 23));
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "{\"error\":\"internal\",\"detail\":\"bad \\\"x\\\" \\\\ y\\n\\tz\\r\\b\\001\\127"
            "\\195\\169 ok\"}\n");
}

// A form feed (12) is not one of the four named escapes, so it takes the numeric form \012. A NUL
// byte is padded to three digits, giving \000.
TEST(Entry, EscapeDetailTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text ~", "plain text ~"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n\t\r\b", "\\n\\t\\r\\b"},
      {std::string("\0", 1), "\\000"},
      {"\x1f", "\\031"},
      {"\x7f", "\\127"},
      {"\xff", "\\255"},
      {"\f", "\\012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escape_detail(c.in), c.out);
  }
}

TEST(Entry, InterruptAsExceptionExitsWith130AndPrintsNothing) {
  // Saves the SIGINT disposition in place before main, so the test can check afterwards that main
  // put it back.
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
  const Outcome o = run_main(
      {"prog", "a.sluice"},
      [] {
        // An ASSERT here only returns from the lambda. run then returns normally, main gives 0,
        // and the check against 130 below fails.
        ASSERT_FALSE(interrupt_requested());
        ASSERT_GE(interrupt_fd(), 0);
        ::raise(SIGINT);
        pollfd p{.fd = interrupt_fd(), .events = POLLIN, .revents = 0};
        // Waits up to 10 seconds for interrupt_fd to become readable. poll returns 1 when that one
        // descriptor is ready.
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        if (interrupt_requested()) {
          // The default signal is the one that arrived last, SIGINT (2), so main returns 128 + 2 =
          // 130 and prints nothing.
          throw Interrupted();
        }
      },
      Options{.interrupt_as_exception = true});
  EXPECT_EQ(o.code, 130);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  // The previous disposition is back once main returns.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, before.sa_handler);
}

TEST(Entry, StripDocrootTable) {
  struct Case {
    const char* name;
    Args in;
    Args out;
  };
  // A value flag takes the next argument whatever it looks like. In "--docroot", "--verbose",
  // "--verbose" is the docroot value and is not a switch, so only "a" is left. A value flag in
  // last place has no value and is kept as an ordinary argument.
  const Case cases[] = {
      {"nothing to strip", {"p", "a", "b"}, {"p", "a", "b"}},
      {"value flags with values",
       {"p", "--docroot", "d", "--provider", "eliza", "--model", "m", "a"},
       {"p", "a"}},
      {"switches", {"p", "--verbose", "a", "--auto-approve"}, {"p", "a"}},
      {"value flag last stays", {"p", "a", "--model"}, {"p", "a", "--model"}},
      {"value taken even if it looks like a flag", {"p", "--docroot", "--verbose", "a"}, {"p", "a"}},
      {"other flags kept in order", {"p", "--json", "a", "--search-path", "x"},
       {"p", "--json", "a", "--search-path", "x"}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_docroot(c.in), c.out);
  }
}

TEST(Entry, ResolveFlagAndDocroot) {
  // "--model" occurs twice and the first value wins (m1). "--provider" is the last argument with
  // nothing after it, so it resolves to nothing.
  const Args argv = {"p", "--model", "m1", "a", "--model", "m2", "--docroot", "/d1", "--provider"};
  EXPECT_EQ(resolve_flag("--model", argv), "m1");
  EXPECT_EQ(resolve_flag("--provider", argv), std::nullopt);
  EXPECT_EQ(resolve_flag("--nothing", argv), std::nullopt);
  // The --docroot in argv takes precedence over the environment. The environment is used only when
  // argv has no --docroot.
  ASSERT_EQ(::setenv("SLUICE_DOCROOT", "/from-env", 1), 0);
  EXPECT_EQ(resolve_docroot(argv), "/d1");
  EXPECT_EQ(resolve_docroot({"p", "a"}), "/from-env");
  // Unsetting the variable leaves no docroot at all and keeps the variable from leaking into later
  // tests.
  ASSERT_EQ(::unsetenv("SLUICE_DOCROOT"), 0);
  EXPECT_EQ(resolve_docroot({"p", "a"}), std::nullopt);
}

TEST(Entry, ReadFileReturnsBytesOrRaisesConfigError) {
  const std::filesystem::path dir = testing::TempDir();
  const std::filesystem::path path = dir / "entry_test_read_file.bin";
  // The length is given explicitly because of the embedded NUL. CR LF, NUL and 0xff check that
  // reading in binary mode returns the bytes unchanged: 4 + 2 + 1 + 1 + 4 = 12.
  const std::string bytes("line\r\n\0\xff end", 12);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  EXPECT_EQ(read_file(path), bytes);
  // Once the file is removed, the next read cannot open it. The record's detail is the path
  // followed by the system message.
  std::filesystem::remove(path);
  try {
    read_file(path);
    FAIL() << "expected Process_error";
  } catch (const error::Process_error& e) {
    EXPECT_EQ(e.record(), error::make(error::Category::config, "config_error",
                                      path.string() + ": No such file or directory"));
  }
  try {
    // A directory path also yields a Process_error, whose detail ends in the system message for a
    // directory.
    read_file(dir);
    FAIL() << "expected Process_error";
  } catch (const error::Process_error& e) {
    EXPECT_EQ(e.record().detail, dir.string() + ": Is a directory");
  }
}

}  // namespace
}  // namespace runtime::entry
