// sluice-agent: the process the runner starts for one agent binding. It loads
// the spec, builds the model provider, opens the endpoints named in its
// environment, reports ready, answers each data message with one
// conversation turn, serves its control channel and writes telemetry; at the
// end of its input it ends its output and exits.
//
// Threads: the main thread runs the data loop, the turns and the tool
// dispatch and owns every socket but the control input; a reader thread
// serves the control input; a watcher thread turns SIGINT, SIGTERM and SIGHUP
// into a stop. They share only the control state (control.h).
#pragma once

#include <string>
#include <string_view>

namespace agent_cmd::agent {

inline constexpr std::string_view usage = "Usage: sluice-agent <spec.sluice>";

// The whole program for one spec file, after the common start-up. Throws
// runtime::error::Process_error: config errors while starting (exit 2), or
// the error that failed a message once the output has been ended (exit 1).
// After an interrupting signal it ends cleanly and throws
// runtime::entry::Interrupted.
void run(const std::string& spec_path);

}  // namespace agent_cmd::agent
