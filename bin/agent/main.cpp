// sluice-agent: the agent process that the runner starts for one agent
// binding, with its endpoints in the environment.
#include "bin/agent/agent.h"
#include "lib/runtime/entry.h"

int main(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP become a stop: the agent ends its streams and
  // exits with 128 + the signal.
  return runtime::entry::main(argc, argv, agent_cmd::agent::usage, agent_cmd::agent::run,
                              runtime::entry::Options{.interrupt_as_exception = true});
}
