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

#include "lib/sluice/tool_dispatch.h"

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

// The approval handler of the command: with auto_approve every call is
// approved and its tool stays approved (approved, remember "always");
// without it every call is refused (nothing remembered) after its
// denial_notice has been written to err and flushed.
sluice::tool_dispatch::Approval_handler approval_handler(bool auto_approve, std::FILE* err);

// Loads the spec, runs it with in_fd as input and approval_handler's answers
// (denial notices go to err), writes every output value and a newline to
// out and returns the run's exit code once the output has ended.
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
