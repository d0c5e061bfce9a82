// Main of sluice-mcp: the command line, the start-up (log level, signals,
// server context) and the line transport, which reads one JSON-RPC message
// per line of its input and writes each response as one line.
//
// Threads: the caller's thread serves the line transport (one request after
// another) or the HTTP transport; a stop watcher thread turns SIGINT and
// SIGTERM into a stop request that ends either transport and cancels every
// call in progress.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/mcp/dispatch.h"

namespace mcp_cmd {

inline constexpr std::string_view usage =
    "Usage: sluice-mcp [--http PORT] [--docroot DIR] [--max-body-bytes N] [--version]";

// The largest HTTP request body taken unless --max-body-bytes says otherwise.
inline constexpr std::size_t default_max_body_bytes = 1048576;

// What the command line asks for.
struct Settings {
  // --http PORT: serve HTTP on 127.0.0.1:PORT; absent: the line transport.
  std::optional<int> http_port{};
  // --docroot DIR, else SLUICE_DOCROOT.
  std::optional<std::string> docroot{};
  std::size_t max_body_bytes = default_max_body_bytes;
  // --provider NAME and --model NAME, handed to agents through
  // SLUICE_PROVIDER and SLUICE_MODEL.
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  // --verbose: log at debug level instead of error.
  bool verbose = false;
};

// A command line that ends the program before anything is served: text for
// standard output and standard error, and the exit status.
struct Early_exit {
  int status = 0;
  std::string out{};
  std::string err{};
};

// Reads the arguments (args[0] is the program path). "--version" anywhere
// wins (the version, status 0); "--help" gives the usage (status 0). An
// invalid port gives "invalid port: %s\n", an invalid body limit "invalid
// max body bytes: %s\n", a flag without its value, an unknown option or an
// extra argument a message and the usage; all with status 2. The document
// root falls back to SLUICE_DOCROOT.
std::variant<Settings, Early_exit> parse_args(const std::vector<std::string>& args);

// The port of a --http value: decimal digits only, 1 to 65535.
std::optional<int> parse_port(std::string_view text);

// The byte count of a --max-body-bytes value: decimal digits only, at least 1.
std::optional<std::size_t> parse_byte_count(std::string_view text);

// The line transport: reads in_fd line by line until its end (a last line
// without a newline counts) or until stop is requested, and writes the
// response to each line, if any, as one line of compact JSON to out_fd. A
// stop request also cancels the call in progress (its response is still
// written). Returns when the input has ended, stop was requested, or out_fd
// can no longer be written. Throws std::system_error when in_fd cannot be
// read.
void serve_lines(const dispatch::Context& context, int in_fd, int out_fd,
                 const std::stop_token& stop);

// The whole program; returns its exit status: 0 at the end of the line
// transport's input, 128 + the signal after SIGINT or SIGTERM (either
// transport), 2 for a bad command line, 1 when the server cannot start
// (its error as one JSON line on standard error).
int main(const std::vector<std::string>& argv);

}  // namespace mcp_cmd
