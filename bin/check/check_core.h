// The checker command: reads a .sluice file (or standard input), runs the
// static checks that precede a run, and reports either a summary of what the
// file declares or the first error, as text or as one JSON object. It never
// starts processes or touches the network. Stateless apart from the standard
// streams it is given.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/runtime/error.h"

namespace check_cmd {

inline constexpr std::string_view usage =
    "Usage: sluice-check <file.sluice> [--json] [--search-path DIR ...]";

// Written into every JSON result under "version".
inline constexpr std::string_view json_format_version = "0p2";

// What the command line asks for.
struct Options {
  bool json = false;
  // --search-path directories in command-line order.
  std::vector<std::string> search_paths;
  // The file argument as given; "-" is standard input.
  std::string file;
  // --routes: print main's lowered body and routing table instead of the
  // summary (text only).
  bool routes = false;
};

// A command line that ends the program before anything is read: text for
// standard output and standard error, and the exit status.
struct Early_exit {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads the arguments (args[0] is the program path) left to right; --help and
// --version act when reached, so an earlier bad argument wins.
std::variant<Options, Early_exit> parse_args(const std::vector<std::string>& args);

// "<stdin>" for "-", else the file argument as given.
std::string display_name(std::string_view file);

// The directories searched for `use`d modules: the standard library search
// path, then the --search-path directories in order.
std::vector<std::string> library_dirs(const Options& options);

// Loads and checks the file named by options (reading in_fd when it is "-").
// Throws runtime::error::Process_error with the error record for any error in
// the spec file; any other exception is an internal failure.
language::syntax::Program check(const Options& options, int in_fd);

// The lowered body of main (pp_sluice_body), a blank line, then its routing
// table (pp_routing_table), for the file named by options after the checks
// of check. Throws Process_error as check does; a spec without main or whose
// body cannot be routed is a config_error.
std::string routes_text(const Options& options, int in_fd);

// The success object: status, version, file, types, bindings, protocols.
language::json::Value success_json(std::string_view display,
                                   const language::syntax::Program& program);

// The error object: status, version, file, and the record's JSON form.
language::json::Value error_json(std::string_view display, const runtime::error::Error& error);

// {"kind": ...} with the variant's payload.
language::json::Value type_json(const language::syntax::Type_expr_ptr& t);

// {"tag": ...} with the variant's payload (a process body is not output).
language::json::Value impl_json(const language::syntax::Impl& impl);

// The configuration value as JSON: an integral number becomes an integer, an
// identifier its name as a string.
language::json::Value config_json(const language::syntax::Config_value_ptr& v);

// Runs the whole command and returns its exit status: 0 on success (and for
// --help and --version), 1 for an error in the spec file or an internal
// failure, 2 for a bad command line (--routes with --json included). Standard
// input is read from in_fd.
int run(const std::vector<std::string>& args, int in_fd, std::ostream& out, std::ostream& err);

}  // namespace check_cmd
