// Test helpers shared by the tests of sluice-mcp: small programs to check and
// call, and the tool result response expected for a call. For the tests only.
#pragma once

#include <string>

#include "lib/language/json.h"

namespace mcp_cmd::testing {

// A program whose main maps {x} to {y: 2x}.
inline const std::string map_spec =
    "type In = { x: int }\n"
    "type Out = { y: int }\n"
    "let main : !In -> !Out = sluice(input, output) { input ; map({y: x * 2}) ; output }\n";

// A program whose main runs script with /bin/sh, the input on its standard
// input.
inline std::string exec_spec(const std::string& script) {
  return "let up : !json -> !json = exec { cmd: \"/bin/sh\", args: [\"-c\", \"" + script +
         "\"] }\n"
         "let main : !json -> !json = sluice(input, output) { input ; up ; output }\n";
}

// The response with id to a tools/call whose result is text (given as the text
// itself, quoted here).
inline std::string tool_answer(int id, const std::string& text, bool is_error) {
  std::string quoted;
  language::json::write_string(quoted, text);
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":)" + quoted + "}]" +
         (is_error ? R"(,"isError":true)" : "") + "}}";
}

}  // namespace mcp_cmd::testing
