// Routing table: the flat, runnable form of a pipeline. Turns the explicit
// body of `main` (channels and spawns) into a list of processes and a list of
// point-to-point routes between their ports, with every named channel
// eliminated. Pure functions over immutable trees; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace runtime::routing {

// Every failure of compiling a body; what() is the message. The runner turns
// it into a config error.
class Routing_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a process runs: as a task inside the runner or as a child process.
enum class Mode { inline_, subprocess };

enum class Kind {
  id,
  copy,
  merge,
  discard,
  empty,
  barrier,
  format_json,
  parse_json,
  merge_any,
  merge_all,
  agent,
  exec,
  sluice,
  map,
  filter,
  project,
  narrow,
  tool,
  lower,
  builtin,
  tagger,
  choice_tagger,
  log,
};

struct Process_kind {
  Kind kind = Kind::id;
  // The projected index; used only by Kind::project.
  std::int64_t index = 0;

  friend bool operator==(const Process_kind& a, const Process_kind& b) = default;
};

struct Process {
  // Unique within a table.
  std::string name;
  Mode mode = Mode::inline_;
  Process_kind kind;
  // The binding run, renamed to the process name.
  language::syntax::Binding binding;
};

enum class Route_kind { push_pull, pub_sub, pair };

// One connection from a port of one node to a port of another. A node is a
// process, a boundary port of main, or (before resolve_channels) a channel;
// channel and boundary nodes use port "out" when read and "in" when written.
struct Route {
  std::string source;
  std::string source_port;
  std::string destination;
  std::string destination_port;
  Route_kind kind = Route_kind::push_pull;
  // The name of the channel the route was made from.
  std::string topic;
  // The channel through which two processes were joined.
  std::optional<std::string> via;

  friend bool operator==(const Route& a, const Route& b) = default;
};

struct Routing_table {
  std::vector<Process> processes;
  std::vector<Route> routes;
  // Channels that receive one unit message at start.
  std::vector<std::string> seeded;
};

// The boundary ports of main with their element types, inputs then outputs.
struct Boundary {
  std::vector<std::pair<std::string, language::syntax::Type_expr_ptr>> inputs;
  std::vector<std::pair<std::string, language::syntax::Type_expr_ptr>> outputs;
};

// Processes and routes while channels are being removed.
struct Network {
  std::vector<Process> processes;
  std::vector<Route> routes;
};

// The word printed for a kind: "id", ..., "format_json", ..., "project(%d)", ...
std::string kind_word(const Process_kind& kind);

// The mode and kind of a process running impl: agents and nested sluice
// bodies run as subprocesses, everything else inline.
std::pair<Mode, Process_kind> process_kind_of_impl(const language::syntax::Impl& impl);

// The boundary of a binding whose implementation is a sluice body: its port
// names split into inputs and outputs, each with its element type. Throws
// Routing_error when the binding is not a sluice body, lacks types, or its
// port names do not fit its types.
Boundary boundary_of(const language::validation::Type_env& env,
                     const language::syntax::Binding& binding);

// The element type of a channel: a declared channel's type, else the element
// type of the boundary port of that name; nullopt when there is neither.
std::optional<language::syntax::Type_expr_ptr> find_channel_type(
    const std::vector<language::syntax::Channel_decl>& channels, const Boundary& boundary,
    std::string_view name);

// The network with every route that starts or ends at one of the channels
// replaced by direct routes between processes, synthesising "_merge_%d",
// "_empty_%d" and "_discard_%d" processes where a channel has two writers, no
// writer, or no reader and a writer that is not inline. Nodes that are neither
// processes nor channels are boundary ports. Throws Routing_error.
Network resolve_channels(const std::vector<language::syntax::Channel_decl>& channels,
                         const Network& network);

// Pair routes unchanged; other routes whose source port feeds more than one
// route become pub/sub; the rest push/pull.
std::vector<Route> classify_channel_kinds(const std::vector<Route>& routes);

// The routing table of main, whose explicit (desugared) body is body, with
// bindings the program's top-level bindings. Throws Routing_error.
Routing_table compile(const language::validation::Type_env& env,
                      const std::vector<language::syntax::Binding>& bindings,
                      const language::syntax::Binding& main,
                      const language::syntax::Sluice_body& body,
                      const std::vector<std::string>& seeded);

// The text dump: "Processes:", one line per process, "Routes:", one line per
// route, then "Seeded: a, b" when there are seeded channels; every line ends
// with a line feed.
std::string pp_routing_table(const Routing_table& table);

}  // namespace runtime::routing
