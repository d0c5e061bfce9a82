// The common start-up of every program: the flags shared by all programs
// (--help, --version, --verbose, --docroot, --provider, --model,
// --auto-approve), usage, exit codes, and how a failure that reaches the top
// is printed. Also reading a whole file as a Config error on failure.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::entry {

// The build's version, or "dev" when the build recorded none.
std::string_view version();

// The whole file, read in binary mode. Throws error::Process_error (config,
// "config_error", "<path>: <system message>") when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

// The value after the first "--docroot" in argv; else the environment
// variable SLUICE_DOCROOT; else nothing.
std::optional<std::string> resolve_docroot(const std::vector<std::string>& argv);

// The value after the first occurrence of name in argv, or nothing.
std::optional<std::string> resolve_flag(std::string_view name,
                                        const std::vector<std::string>& argv);

// argv without the shared flags, in order: "--docroot", "--provider" and
// "--model" go with the argument after them (a value flag that is the last
// argument stays, as an ordinary argument); "--auto-approve" and "--verbose"
// go alone.
std::vector<std::string> strip_docroot(const std::vector<std::string>& argv);

// Thrown by a program's run function when an interrupting signal arrived and
// the program asked for it to be delivered as an exception. main turns it into
// exit status 128 + the signal (130 for SIGINT) and prints nothing.
class Interrupted : public std::runtime_error {
 public:
  // The signal defaults to the one that arrived last (SIGINT when none did).
  Interrupted();
  explicit Interrupted(int signal) : std::runtime_error("interrupted"), signal_(signal) {}

  int signal() const { return signal_; }

 private:
  int signal_;
};

struct Options {
  // While run runs, SIGINT, SIGTERM and SIGHUP do not end the process: each
  // sets a flag and makes interrupt_fd() readable, and run is expected to
  // clean up and throw Interrupted.
  bool interrupt_as_exception = false;
};

// Whether an interrupting signal has arrived while main was running run with
// interrupt_as_exception.
bool interrupt_requested();

// The last interrupting signal that arrived (SIGINT, SIGTERM or SIGHUP), or 0.
int interrupt_signal();

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no descriptor the program opens later is taken for a standard stream (a
// closed standard input reads as empty). Called by main; idempotent.
void ensure_standard_streams() noexcept;

// A descriptor that becomes readable once interrupt_requested() is true, for
// poll loops; -1 until main has installed its handler. Owned by this module.
int interrupt_fd();

// Receives the first argument left after strip_docroot (normally a spec path).
using Run = std::function<void(const std::string& arg)>;

// Runs a program and returns its exit status:
//   "--version" anywhere: prints version() on standard output, 0;
//   "--help" first after stripping the shared flags: usage on standard output, 0;
//   no argument left: usage on standard error, 2;
//   run returns: 0;
//   run throws error::Process_error: its JSON line on standard error, its exit code;
//   run throws Interrupted (see Options): nothing printed, 128 + its signal;
//   anything else: {"error":"internal","detail":"..."} on standard error, 1.
int main(const std::vector<std::string>& argv, std::string_view usage, const Run& run,
         Options options = {});
int main(int argc, char** argv, std::string_view usage, const Run& run, Options options = {});

// The detail of the internal-error line: '"' and '\' get a backslash;
// newline, tab, carriage return and backspace become \n, \t, \r and \b; any
// other byte outside 32..126 becomes a backslash and its three-digit decimal
// value.
std::string escape_detail(std::string_view s);

}  // namespace runtime::entry
