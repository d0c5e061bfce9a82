// sluice-mcp: offers `check` and `call` of sluice programs as MCP tools over
// standard input and output, or over HTTP on the loopback interface.
#include <string>
#include <vector>

#include "bin/mcp/mcp_main.h"

int main(int argc, char** argv) {
  return mcp_cmd::main(std::vector<std::string>(argv, argv + argc));
}
