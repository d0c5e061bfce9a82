// The runner command: runs one pipeline spec as a filter. Each line of the
// input is one input value of main; each value main sends on "output" becomes
// one line of the output. Logs (and, with --verbose, telemetry) go to
// standard error. Two threads: the caller's (readiness wait, printing,
// shutdown) and an input thread that reads the input descriptor.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sluice_cmd {

inline constexpr std::string_view usage =
    "Usage: sluice [--verbose] [--docroot DIR] [--provider NAME] [--model NAME] "
    "[--auto-approve] <spec.sluice>";

// What the command line and the environment ask for.
struct Settings {
  bool verbose = false;
  bool auto_approve = false;
  std::optional<std::string> docroot;
  // Library directories for `use`.
  std::vector<std::string> search_path;
};

// The start-up before the common one: sets the log level (debug with
// --verbose; else kept when PIPELINE_DEBUG is "1"; else info), exports
// SLUICE_PROVIDER and SLUICE_MODEL from --provider and --model (call it before
// any thread starts), and reads the other settings.
Settings prepare(const std::vector<std::string>& argv);

// "sluice: denied tool call '<tool>' by agent '<agent>' (use --auto-approve)"
// and a newline: the notice written when a tool call is refused.
std::string denial_notice(std::string_view tool, std::string_view agent);

// Loads the spec, runs it with in_fd as input, writes every output value and a
// newline to out and returns the run's exit code once the output has ended.
// interrupt_fd (or -1) is watched while the run is live: once readable, input
// ends and the run is shut down; readable again during the shutdown, the run
// is cancelled and runtime::entry::Interrupted is thrown. Throws
// runtime::error::Process_error when the spec does not load or the run cannot
// start.
int run_spec(const Settings& settings, const std::string& spec_path, int in_fd, std::FILE* out,
             std::FILE* err, int interrupt_fd);

// The whole command: prepare, the common start-up with the interrupt
// delivered as an exception, run_spec on the standard streams. Returns the
// exit status.
int main(const std::vector<std::string>& argv);

}  // namespace sluice_cmd
