// Process-binding tools: structural operators and maps run in place, agents
// and pipelines as a child "sluice" on a spec of their own; and the child
// supervision shared with the shell builtin.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <variant>

#include "lib/language/expr_eval.h"
#include "lib/language/overloaded.h"
#include "lib/language/printer.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/sluice/tool_dispatch.h"
#include "lib/sluice/tool_dispatch_internal.h"

namespace sluice::tool_dispatch {

namespace json = language::json;
namespace syntax = language::syntax;
namespace validation = language::validation;
namespace sl = spawn::spawn_lib;
using Clock = std::chrono::steady_clock;
using language::overloaded;
using runtime::error::Category;
using runtime::unique_fd::Unique_fd;

namespace {

// Wraps s as a JSON string value, for log fields and the format_json result.
json::Value str(std::string s) { return json::Value::string(std::move(s)); }

// How long the outputs of a child that has exited may stay open (held by
// something it left behind) before they are abandoned.
constexpr std::chrono::milliseconds drain_after_exit{2000};
// Without a pidfd, how often a child is checked.
constexpr std::chrono::milliseconds fallback_check_interval{50};

// The element type of a stream, or the type itself.
syntax::Type_expr_ptr element_type(const syntax::Type_expr_ptr& t) {
  // A stream type yields its inner type and any other type comes back unchanged, so a map's result
  // is checked one element at a time.
  if (const auto* s = std::get_if<syntax::type::Stream>(&t->v)) {
    return s->inner;
  }
  return t;
}

// The data component of an agent's port type: the first of a pair of
// streams, or the type itself.
syntax::Type_expr_ptr data_component(const syntax::Type_expr_ptr& t) {
  // Only a product with at least one factor is split; an empty product or any other type is
  // returned as given. For a port typed (A, B) the result is A.
  if (const auto* p = std::get_if<syntax::type::Product>(&t->v);
      p != nullptr && !p->factors.empty()) {
    return p->factors.front();
  }
  return t;
}

// A bare identifier and a quoted string both name a binding; numbers, lists and other config
// values yield nothing.
std::optional<std::string> name_value(const syntax::Config_value& v) {
  if (const auto* ident = std::get_if<syntax::config::Ident>(&v.v)) {
    return ident->name;
  }
  if (const auto* s = std::get_if<syntax::config::String>(&v.v)) {
    return s->text;
  }
  return std::nullopt;
}

// Only agent and tool bindings carry config pairs; every other implementation gets null, so
// referenced_names finds no config references for it.
const syntax::Config_pairs* config_of(const syntax::Impl& impl) {
  if (const auto* a = std::get_if<syntax::impl::Agent>(&impl)) {
    return &a->config;
  }
  if (const auto* t = std::get_if<syntax::impl::Tool>(&impl)) {
    return &t->config;
  }
  return nullptr;
}

// The names of the top-level bindings b refers to: the processes its body
// spawns or wires (less the ones bound inside it), the tools an agent is
// given, the process a tool lowers.
void referenced_names(const syntax::Binding& b, std::set<std::string>& out);

// Gathers names from spawns and from wired process nodes, then what nested bindings reference, and
// finally drops the body's own binding names, so a nested binding hides a top-level one of the
// same name.
void body_references(const syntax::Sluice_body& body, std::set<std::string>& out) {
  std::set<std::string> local;
  for (const syntax::Binding& nested : body.bindings) {
    local.insert(nested.name);
  }
  std::set<std::string> found;
  for (const syntax::Spawn_stmt& spawn : body.spawns) {
    found.insert(spawn.process);
  }
  // An explicit work stack holds every wiring statement's nodes; a parallel node pushes the nodes
  // of each of its chains, so nesting of any depth is walked without recursion.
  std::vector<syntax::Wire_node_ptr> nodes;
  for (const syntax::Wiring_stmt& stmt : body.wiring) {
    nodes.insert(nodes.end(), stmt.begin(), stmt.end());
  }
  while (!nodes.empty()) {
    const syntax::Wire_node_ptr node = nodes.back();
    nodes.pop_back();
    // Filter and map nodes name no process, so only process nodes add a name.
    std::visit(overloaded{
                   [&](const syntax::wire::Process& p) { found.insert(p.name); },
                   [](const syntax::wire::Filter&) {},
                   [](const syntax::wire::Map&) {},
                   [&](const syntax::wire::Parallel& p) {
                     for (const syntax::Wiring_stmt& branch : p.chains) {
                       nodes.insert(nodes.end(), branch.begin(), branch.end());
                     }
                   },
               },
               node->v);
  }
  // Nested bindings add to found, not to out, so their references are also filtered by the local
  // names below: a nested binding that spawns a sibling nested binding adds nothing.
  for (const syntax::Binding& nested : body.bindings) {
    referenced_names(nested, found);
  }
  for (const std::string& name : found) {
    if (!local.contains(name)) {
      out.insert(name);
    }
  }
}

// A pipeline contributes its body's references and a lowered tool its process. An agent or tool
// contributes its config's process value and each name in a tools list. Any other implementation
// refers to nothing.
void referenced_names(const syntax::Binding& b, std::set<std::string>& out) {
  if (const auto* s = std::get_if<syntax::impl::Sluice>(&b.impl)) {
    body_references(*s->body, out);
  } else if (const auto* l = std::get_if<syntax::impl::Lower>(&b.impl)) {
    out.insert(l->process);
  } else if (const syntax::Config_pairs* config = config_of(b.impl)) {
    for (const auto& [key, value] : *config) {
      if (key == "process") {
        if (auto name = name_value(*value)) {
          out.insert(*name);
        }
      } else if (const auto* list = std::get_if<syntax::config::List>(&value->v);
                 key == "tools" && list != nullptr) {
        for (const syntax::Config_value_ptr& item : list->items) {
          if (auto name = name_value(*item)) {
            out.insert(*name);
          }
        }
      }
    }
  }
}

// process and the top-level bindings it needs, transitively, in program
// order; the types and protocols of the whole program come along.
syntax::Program tool_program(const syntax::Program& program, const syntax::Binding& process,
                             const sl::Resource_lookup& lookup,
                             const std::filesystem::path& spec_dir) {
  // Index of top-level bindings by name; emplace keeps the first binding when a name repeats.
  std::map<std::string, const syntax::Binding*> by_name;
  for (const syntax::Binding& b : program.bindings) {
    by_name.emplace(b.name, &b);
  }
  // Transitive closure from process. wanted doubles as the visited set, so a binding reached twice
  // or through a cycle is queued once. Names with no top-level binding are dropped here.
  std::set<std::string> wanted{process.name};
  std::vector<const syntax::Binding*> todo{&process};
  while (!todo.empty()) {
    const syntax::Binding* b = todo.back();
    todo.pop_back();
    std::set<std::string> refs;
    referenced_names(*b, refs);
    for (const std::string& name : refs) {
      auto it = by_name.find(name);
      if (it != by_name.end() && wanted.insert(name).second) {
        todo.push_back(it->second);
      }
    }
  }
  // The output follows program order, not discovery order, so each kept binding keeps its place
  // relative to the others.
  syntax::Program out{.types = program.types, .protocols = program.protocols, .bindings = {}};
  bool placed = false;
  for (const syntax::Binding& b : program.bindings) {
    if (!wanted.contains(b.name)) {
      continue;
    }
    syntax::Binding copy = b;
    // Records whether process itself was found among the program's bindings by name.
    placed = placed || b.name == process.name;
    if (const auto* agent = std::get_if<syntax::impl::Agent>(&b.impl)) {
      // The child runs from a temporary directory: its prompt files are
      // named by the paths found here.
      copy.impl = syntax::impl::Agent{sl::resolve_prompts_config(lookup, spec_dir, agent->config)};
    } else if (const auto* lower = std::get_if<syntax::impl::Lower>(&b.impl)) {
      // The program here is lowered: an agent's output has gained its
      // telemetry stream, which `tool p` would no longer match when the child
      // loads it. The tool was checked when the program was; the child only
      // needs to find the process.
      copy.impl = syntax::impl::Tool{syntax::Config_pairs{
          {"process", std::make_shared<const syntax::Config_value>(
                          syntax::Config_value{syntax::config::String{lower->process}})}}};
    }
    out.bindings.push_back(std::move(copy));
  }
  if (!placed) {
    // A binding that is not one of the program's (a tool binding that is
    // its own process): it goes last.
    out.bindings.push_back(process);
  }
  return out;
}

// Writes the temporary spec file and removes it with its owner.
class Temp_spec {
 public:
  // The file is written on construction. Copying is deleted so that only the one owner unlinks it,
  // in the destructor.
  explicit Temp_spec(std::string_view text) : path_(sl::write_temp_spec(text)) {}
  Temp_spec(const Temp_spec&) = delete;
  Temp_spec& operator=(const Temp_spec&) = delete;
  // The result of unlink is ignored; the spec only has to exist while the child runs.
  ~Temp_spec() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Strips spaces, tabs, CR and LF from both ends; all-whitespace input gives an empty string. E.g.
// "\n boom \n" becomes "boom".
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return "";
  }
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// The "timeout" in seconds of the tool: its annotation, else the process
// binding's annotation, else the process's configuration.
std::optional<double> tool_timeout(const syntax::Binding& tool, const syntax::Binding& process) {
  // The tool's annotations are searched before the process's, and the first numeric "timeout"
  // wins; a non-numeric timeout annotation is skipped rather than rejected.
  for (const syntax::Binding* b : {&tool, &process}) {
    for (const auto& [key, value] : b->annotations) {
      if (const auto* n = std::get_if<syntax::config::Number>(&value->v);
          key == "timeout" && n != nullptr) {
        return n->value;
      }
    }
  }
  // Only when neither binding has a numeric timeout annotation does the process configuration
  // decide.
  return sl::timeout_of_binding(process);
}

// An empty descriptor is left alone, because supervise_child may be handed no standard input.
void set_nonblocking(const Unique_fd& fd) {
  if (!fd) {
    return;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl O_NONBLOCK");
  }
}

// Reads what is there into text, keeping at most cap bytes; false at the
// end of the stream (or a read error).
bool read_some(const Unique_fd& fd, std::string& text, std::size_t cap, bool& truncated) {
  // The loop only retries EINTR. Each call keeps at most one 64 KiB read, and poll brings the loop
  // back for more.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // EAGAIN means the nonblocking pipe is drained for now, so the stream is still open.
    if (n < 0 && errno == EAGAIN) {
      return true;
    }
    // Zero is end of file; any other error counts as the end too, and the caller then closes the
    // descriptor.
    if (n <= 0) {
      return false;
    }
    // Bytes past cap are still read and dropped, so the child never stalls on a full pipe. E.g.
    // cap 10, 8 bytes held and a 5-byte read: room is 2, 2 bytes are kept and truncated is set.
    const std::size_t room = cap > text.size() ? cap - text.size() : 0;
    const auto got = static_cast<std::size_t>(n);
    text.append(buf, std::min(room, got));
    if (got > room) {
      truncated = true;
    }
    return true;
  }
}

// Names absent from the map pass through unchanged.
std::string renamed(const std::map<std::string, std::string>& names, const std::string& name) {
  auto it = names.find(name);
  return it == names.end() ? name : it->second;
}

// Builds the chain from fresh node copies rather than editing the shared nodes. Process nodes are
// renamed, each parallel chain is renamed recursively, and filter and map nodes are copied as they
// are.
syntax::Wiring_stmt renamed_wiring(const std::map<std::string, std::string>& names,
                                   const syntax::Wiring_stmt& stmt) {
  syntax::Wiring_stmt out;
  for (const syntax::Wire_node_ptr& node : stmt) {
    syntax::Wire_node copy = *node;
    if (auto* p = std::get_if<syntax::wire::Process>(&copy.v)) {
      p->name = renamed(names, p->name);
    } else if (auto* par = std::get_if<syntax::wire::Parallel>(&copy.v)) {
      for (syntax::Wiring_stmt& chain : par->chains) {
        chain = renamed_wiring(names, chain);
      }
    }
    out.push_back(syntax::make_wire_node(std::move(copy)));
  }
  return out;
}

// The pipeline binding b as the `main` of a runner: its one input port is
// called "input" and its one output port "output", which is where the
// runner feeds and reads a main.
syntax::Binding as_main(const validation::Type_env& env, const syntax::Binding& b) {
  // Errors carry the binding's name, e.g. "p: pipeline without input and output types".
  const auto fail = [&](const std::string& what) {
    runtime::error::raise_(Category::config, "config_error", b.name + ": " + what);
  };
  // The caller passes only pipelines; std::get throws std::bad_variant_access for anything else.
  const auto& impl = std::get<syntax::impl::Sluice>(b.impl);
  if (!b.input || !b.output) {
    fail("pipeline without input and output types");
  }
  // split_port_names divides the port list into input and output ports by the declared types;
  // exactly one of each is required.
  auto [ins, outs] = validation::split_port_names(env, *b.input, *b.output, impl.ports);
  if (ins.size() != 1 || outs.size() != 1) {
    fail("only a pipeline with one input and one output port runs as a tool");
  }
  // E.g. ports (q, r) with q the input become (input, output). Every channel reference in spawns,
  // wiring and session wires is rewritten through this map.
  const std::map<std::string, std::string> names{{ins[0], "input"}, {outs[0], "output"}};
  syntax::Sluice_body body = *impl.body;
  // A channel already named input or output would collide with the renamed ports, so it is
  // rejected.
  for (const syntax::Channel_decl& c : body.channels) {
    if (c.name == "input" || c.name == "output") {
      fail("a channel named " + c.name + " hides the runner's port");
    }
  }
  for (syntax::Spawn_stmt& spawn : body.spawns) {
    for (syntax::Spawn_arg& arg : spawn.args) {
      std::visit(overloaded{
                     [&](syntax::Positional& p) { p.channel = renamed(names, p.channel); },
                     [&](syntax::Keyword& k) { k.channel = renamed(names, k.channel); },
                 },
                 arg);
    }
  }
  for (syntax::Wiring_stmt& stmt : body.wiring) {
    stmt = renamed_wiring(names, stmt);
  }
  for (syntax::Session_wire& wire : body.session_wires) {
    wire.channel1 = renamed(names, wire.channel1);
    wire.channel2 = renamed(names, wire.channel2);
  }
  std::vector<std::string> ports;
  for (const std::string& port : impl.ports) {
    ports.push_back(renamed(names, port));
  }
  // The copy keeps b's types and annotations; only the name and the rewritten body change.
  syntax::Binding main = b;
  main.name = "main";
  main.impl = syntax::impl::Sluice{std::move(ports),
                                   std::make_shared<const syntax::Sluice_body>(std::move(body))};
  return main;
}

}  // namespace

std::string synthesize_tool_spec(const syntax::Program& program, const syntax::Binding& process,
                                 const validation::Type_env& env, const sl::Resource_lookup& lookup,
                                 const std::filesystem::path& spec_dir) {
  // Only agents and pipelines can be turned into a child program; every other kind raises a config
  // error.
  const bool agent = std::holds_alternative<syntax::impl::Agent>(process.impl);
  if (!agent && !std::holds_alternative<syntax::impl::Sluice>(process.impl)) {
    runtime::error::raise_(Category::config, "config_error",
                           process.name + ": only agents and pipelines run as child programs");
  }
  // The reduced program holds only process and the top-level bindings it needs, plus all types and
  // protocols.
  syntax::Program reduced = tool_program(program, process, lookup, spec_dir);
  // A pipeline is replaced in place by its main form, and the printed program is the whole spec.
  if (!agent) {
    for (syntax::Binding& b : reduced.bindings) {
      if (b.name == process.name) {
        b = as_main(env, b);
      }
    }
    return language::printer::pp_program(reduced);
  }
  // An agent is instead wrapped in a new main pipeline that passes input through the agent to
  // output, so it needs both port types.
  if (!process.input || !process.output) {
    runtime::error::raise_(Category::config, "config_error",
                           process.name + ": agent without input and output types");
  }
  // The types are resolved through env first, then reduced to their data component, so an agent
  // port typed (A, T) gives main the type A.
  const syntax::Type_expr_ptr in = data_component(validation::resolve(env, *process.input));
  const syntax::Type_expr_ptr out = data_component(validation::resolve(env, *process.output));
  return language::printer::pp_program(reduced) +
         "\nlet main : " + language::printer::pp_type_expr(in) + " -> " +
         language::printer::pp_type_expr(out) + " = sluice(input, output) { input ; " +
         process.name + " ; output }\n";
}

namespace internal {

// Content is the compact JSON text of value, and the id echoes the call's.
Tool_response success(const Call& call, const json::Value& value) {
  return Tool_response{.id = call.id, .content = json::to_string(value), .is_error = false};
}

// Both ends are close-on-exec, so neither end survives an exec of this process.
std::pair<Unique_fd, Unique_fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  return {Unique_fd(fds[0]), Unique_fd(fds[1])};
}

// Dispatches on the process's implementation: structural operators and maps are computed on this
// thread, agents and pipelines run as a child, and every other kind answers a fixed error code.
Tool_response execute_tool(const Call& call, const syntax::Binding& tool,
                           const syntax::Binding& process, const json::Value& input) {
  const auto error = [&](Category category, const char* code, std::string detail) {
    return tool_error_response(std::nullopt, call.id, category, code, std::move(detail));
  };
  const auto not_lowerable = [&](const char* what) {
    return error(Category::invalid, "tool_not_lowerable",
                 std::string("cannot lower ") + what + " to a tool (not total)");
  };
  const auto nesting = [&] {
    return error(Category::invalid, "tool_nesting_error", "cannot nest tool inside tool");
  };
  const auto compiler_internal = [&] {
    return error(Category::internal, "internal_error", "compiler-internal morphism, not a tool");
  };
  const auto child = [&] { return fork_tool_subprocess(call, tool, process, input); };
  return std::visit(overloaded{
                        [&](syntax::Structural s) -> Tool_response {
                          // id echoes the input, copy gives [input, input], discard gives null and
                          // format_json gives the input's JSON text as a string.
                          switch (s) {
                            case syntax::Structural::id:
                              return success(call, input);
                            case syntax::Structural::copy:
                              return success(call, json::Value::array({input, input}));
                            case syntax::Structural::discard:
                              return success(call, json::Value());
                            case syntax::Structural::format_json:
                              return success(call, str(json::to_string(input)));
                            case syntax::Structural::parse_json:
                              // parse_json accepts only a string input; a parse failure becomes a
                              // parse_error answer rather than an exception.
                              if (!input.is_string()) {
                                return error(Category::invalid, "parse_error",
                                             "parse_json: input is not a string");
                              }
                              try {
                                return success(call, json::parse(input.as_string()));
                              } catch (const json::Parse_error& e) {
                                return error(Category::invalid, "parse_error",
                                             std::string("parse_json: ") + e.what());
                              }
                            // Barriers and merges answer tool_not_lowerable with the reason "not
                            // total".
                            case syntax::Structural::barrier:
                              return not_lowerable("barrier");
                            case syntax::Structural::merge:
                            case syntax::Structural::merge_any:
                            case syntax::Structural::merge_all:
                              return not_lowerable("merge");
                            case syntax::Structural::empty:
                              return compiler_internal();
                          }
                          // Reached only for a Structural value outside the listed cases.
                          return not_lowerable("unknown");
                        },
                        [&](const syntax::impl::Agent&) { return child(); },
                        [&](const syntax::impl::Sluice&) { return child(); },
                        [&](const syntax::impl::Map& m) {
                          // An evaluation failure propagates out of execute_tool as an exception.
                          json::Value result = language::expr_eval::eval(input, *m.expr);
                          // The process binding's output type takes precedence over the tool's;
                          // with neither, the result is returned unchecked.
                          const std::optional<syntax::Type_expr_ptr>& out =
                              process.output ? process.output : tool.output;
                          if (out) {
                            validation::Validation_result checked =
                                validation::check(*call.options.env, element_type(*out), result);
                            if (!checked.ok()) {
                              return error(Category::invalid, "validation_error",
                                           "output validation failed:\n" +
                                               validation::error_string(checked.errors));
                            }
                            result = std::move(checked.value);
                          }
                          return success(call, result);
                        },
                        [&](const syntax::impl::Filter&) { return not_lowerable("filter"); },
                        [&](const syntax::impl::Project&) { return not_lowerable("project"); },
                        [&](const syntax::impl::Narrow&) { return not_lowerable("narrow"); },
                        [&](const syntax::impl::Exec&) {
                          return error(Category::invalid, "tool_not_supported",
                                       "exec lowering via tool dispatch not yet implemented");
                        },
                        [&](const syntax::impl::Tool&) { return nesting(); },
                        [&](const syntax::impl::Lower&) { return nesting(); },
                        [&](const syntax::impl::Builtin&) { return nesting(); },
                        [&](const syntax::impl::Tagger&) { return compiler_internal(); },
                        [&](const syntax::impl::Choice_tagger&) { return compiler_internal(); },
                        [&](const syntax::impl::Log&) { return compiler_internal(); },
                    },
                    process.impl);
}

Tool_response fork_tool_subprocess(const Call& call, const syntax::Binding& tool,
                                   const syntax::Binding& process, const json::Value& input) {
  const Loop_options& o = call.options;
  const std::string who = "tool " + tool.name + " (process " + process.name + ")";
  const auto failure = [&](const std::string& what) {
    return tool_error_response(std::nullopt, call.id, Category::unavailable, "process_error",
                               who + ": " + what);
  };
  // Any exception from spec synthesis, spawning or supervision becomes a process_error answer in
  // the catch at the end.
  try {
    sl::Resource_lookup lookup = o.resource_lookup;
    // Without a lookup, any prompt resource request raises a config error instead of searching.
    if (!lookup) {
      lookup = [](std::string_view name) -> std::string {
        runtime::error::raise_(Category::config, "config_error",
                               "cannot find resource file " + std::string(name) + " (searched: )");
      };
    }
    // This reduced program is used here only for the environment variables its bindings reference.
    const syntax::Program reduced = tool_program(o.program, process, lookup, o.spec_dir);
    // The spec lives until this function returns, so its file outlasts the child, which
    // supervise_child reaps before returning.
    const Temp_spec spec(synthesize_tool_spec(o.program, process, *o.env, lookup, o.spec_dir));
    const std::string executable =
        o.resolve_executable ? o.resolve_executable("sluice") : sl::resolve_binary("sluice");

    // The child's environment is the credentials followed by provider, endpoint and
    // referenced-variable pairs, then the document root if one is set.
    sl::Env_pairs env = sl::credential_env();
    for (const sl::Env_pairs& more : {sl::provider_env(), sl::endpoint_env(),
                                      sl::referenced_env_pairs_of_bindings(reduced.bindings)}) {
      env.insert(env.end(), more.begin(), more.end());
    }
    if (o.docroot) {
      env.emplace_back("SLUICE_DOCROOT", *o.docroot);
    }
    // The child is given the read end of its stdin pipe and the write ends of its stdout and
    // stderr pipes; the other ends go to supervise_child.
    auto [in_read, in_write] = make_pipe();
    auto [out_read, out_write] = make_pipe();
    auto [err_read, err_write] = make_pipe();
    const pid_t pid = sl::spawn_subprocess(executable, {spec.path()}, std::move(in_read),
                                           std::move(out_write), std::move(err_write), env);
    runtime::log::debug("fork_tool_subprocess", {{"pid", json::Value::integer(pid)},
                                                 {"tool", str(tool.name)},
                                                 {"process", str(process.name)},
                                                 {"tool_call_id", str(call.id)}});
    const std::optional<double> timeout = tool_timeout(tool, process);
    // The input goes as one JSON line. Stdout is capped at child_output_cap while stderr uses the
    // loop's output_cap, and only the child itself is signalled.
    Child_options options{.input = json::to_string(input) + "\n",
                          .out_cap = child_output_cap,
                          .err_cap = o.output_cap,
                          .deadline = std::nullopt,
                          .group = false,
                          .grace = o.child_grace};
    // A timeout of zero or less means no deadline. E.g. 1.5 sets the deadline 1.5 s of
    // steady-clock time from now.
    if (timeout && *timeout > 0) {
      options.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(*timeout));
    }
    const Child_result r = supervise_child(pid, std::move(in_write), std::move(out_read),
                                           std::move(err_read), options, call.stop);
    // At most one of stopped and timed_out is set, because whichever fires first marks the child
    // as ending.
    if (r.stopped) {
      return tool_error_response(std::nullopt, call.id, Category::unavailable, "tool_cancelled",
                                 "tool dispatch cancelled during shutdown");
    }
    if (r.timed_out) {
      runtime::log::warn("tool_timeout", {{"tool", str(tool.name)},
                                          {"process", str(process.name)},
                                          {"timeout_seconds", json::Value::floating(*timeout)},
                                          {"tool_call_id", str(call.id)}});
      // %.0f prints whole seconds, e.g. 2.6 prints as "3s".
      char seconds[64];
      std::snprintf(seconds, sizeof seconds, "%.0f", *timeout);
      return failure(std::string("timed out after ") + seconds + "s");
    }
    // With no stdout, trimmed stderr becomes the message; the exit status is not consulted.
    if (r.out.empty()) {
      const std::string err = trimmed(r.err);
      return failure(err.empty() ? "process produced no output" : err);
    }
    // Only the first line is parsed; with no newline find returns npos and the whole output is
    // used.
    const std::string_view line = std::string_view(r.out).substr(0, r.out.find('\n'));
    json::Value value;
    try {
      value = json::parse(line);
    } catch (const json::Parse_error& e) {
      return failure(e.what());
    }
    // Checked against the tool's output type, whereas the map path prefers the process's type.
    if (tool.output) {
      validation::Validation_result checked = validation::check(*o.env, *tool.output, value);
      if (!checked.ok()) {
        return failure("output validation failed:\n" + validation::error_string(checked.errors));
      }
      value = std::move(checked.value);
    }
    return success(call, value);
  } catch (...) {
    return failure(runtime::error::current_exception_text());
  }
}

Child_result supervise_child(pid_t pid, Unique_fd in, Unique_fd out, Unique_fd err,
                             const Child_options& options, const std::stop_token& stop) {
  Child_result r;
  // Opened before the child can be reaped, so it names this child.
  const Unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The stop callback writes this eventfd so that a poll in progress returns at once on
  // cancellation.
  const Unique_fd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The callback runs on the thread that requests stop, or right here if stop was already
  // requested. It only writes the eventfd; the loop reads the token and signals the child.
  std::stop_callback on_stop(stop, [&stopped] {
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(stopped.get(), &one, sizeof one);
    (void)ignored;
  });
  set_nonblocking(in);
  set_nonblocking(out);
  set_nonblocking(err);
  // pending views options.input and shrinks as writes succeed; an empty input closes stdin at
  // once, so the child sees end of file.
  std::string_view pending = options.input;
  if (pending.empty()) {
    in.reset();
  }

  bool exited = false;
  bool ending = false;
  std::optional<Clock::time_point> kill_at;
  std::optional<Clock::time_point> abandon_at;
  // In group mode a negative pid signals the whole group; otherwise pidfd_send_signal is tried
  // first, with kill by pid when there is no pidfd or the call fails.
  const auto signal_child = [&](int sig) {
    if (options.group) {
      // The group still has its leader (not reaped yet), so its id is ours.
      ::kill(-pid, sig);
    } else if (!pidfd || ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) != 0) {
      ::kill(pid, sig);
    }
  };
  // Acts once per child: ending keeps a later stop or deadline from restarting the grace period.
  // E.g. a 500 ms grace sends SIGTERM now and schedules SIGKILL 500 ms later.
  const auto end_child = [&] {
    if (ending) {
      return;
    }
    ending = true;
    if (options.grace.count() == 0) {
      signal_child(SIGKILL);
    } else {
      signal_child(SIGTERM);
      kill_at = Clock::now() + options.grace;
    }
  };
  // Reaps the child once it has exited; a group loses what the child left
  // running first, while the leader's id still holds the group's.
  const auto check_exit = [&] {
    if (exited) {
      return;
    }
    siginfo_t info{};
    int rc;
    do {
      // WNOWAIT checks for exit without reaping, so in group mode the group is killed while the
      // unreaped leader still keeps the pid as the group's id.
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    // With WNOHANG and a child still running, waitid returns 0 and leaves the zeroed si_pid at 0,
    // so nothing is reaped yet.
    if (rc == 0 && info.si_pid != pid) {
      return;
    }
    if (options.group) {
      ::kill(-pid, SIGKILL);
    }
    int status = 0;
    // The child has already exited, so this blocking waitpid returns at once, reaping it and
    // giving its status.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.wait_status = status;
    exited = true;
    // From now on, the outputs have drain_after_exit (2 s) to reach end of file before they are
    // abandoned.
    abandon_at = Clock::now() + drain_after_exit;
  };

  // Each pass reaps the child if it has exited, decides whether to finish, applies the stop,
  // deadline and kill timers, then polls the pipes with a timeout reaching the nearest timer.
  for (;;) {
    check_exit();
    const auto now = Clock::now();
    // Leaves only after exit, once both outputs have closed or the 2 s drain has passed; stdin
    // need not have been fully written.
    if (exited && ((!out && !err) || now >= *abandon_at)) {
      break;
    }
    if (!exited) {
      // Stop is read from the token itself; the eventfd only wakes the poll.
      if (!ending && stop.stop_requested()) {
        r.stopped = true;
        end_child();
      }
      if (!ending && options.deadline && now >= *options.deadline) {
        r.timed_out = true;
        end_child();
      }
      // SIGKILL follows SIGTERM once the grace has passed; kill_at is cleared so it is sent once.
      if (kill_at && now >= *kill_at) {
        signal_child(SIGKILL);
        kill_at.reset();
      }
    }
    std::optional<Clock::time_point> wake;
    // The nearest timer that still matters: the abandon time after exit, the deadline while
    // running and not yet ending, and a pending SIGKILL. With none, ms stays -1 and poll waits
    // without a timeout.
    for (const auto& t : {exited ? abandon_at : std::optional<Clock::time_point>{},
                          !exited && !ending ? options.deadline : std::nullopt, kill_at}) {
      if (t && (!wake || *t < *wake)) {
        wake = t;
      }
    }
    long long ms = -1;
    if (wake) {
      // Rounded up to whole milliseconds so poll does not wake just before the timer and spin; a
      // time already past gives 0.
      ms = std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count());
    }
    // Without a pidfd, an exit cannot wake poll, so the wait is capped at 50 ms for waitid to
    // notice it.
    if (!pidfd && !exited && (ms < 0 || ms > fallback_check_interval.count())) {
      ms = fallback_check_interval.count();
    }
    // At most five descriptors: stdin, stdout, stderr, the pidfd and the stop eventfd.
    pollfd fds[5];
    nfds_t n = 0;
    const auto add = [&](int fd, short events) {
      fds[n++] = pollfd{.fd = fd, .events = events, .revents = 0};
      return static_cast<int>(n - 1);
    };
    // Closed descriptors are left out, and their index stays -1 so the checks after poll skip
    // them.
    const int in_at = in ? add(in.get(), POLLOUT) : -1;
    const int out_at = out ? add(out.get(), POLLIN) : -1;
    const int err_at = err ? add(err.get(), POLLIN) : -1;
    // The pidfd becomes readable when the child exits; after the child is reaped it is no longer
    // watched.
    if (pidfd && !exited) {
      add(pidfd.get(), POLLIN);
    }
    // Once written, the eventfd stays readable because it is never read, so it is watched only
    // until the child is ending; otherwise every poll would return at once.
    if (!exited && !ending) {
      add(stopped.get(), POLLIN);
    }
    // The timeout is clamped to 2^30 ms to fit poll's int argument.
    if (::poll(fds, n, static_cast<int>(std::min<long long>(ms, 1 << 30))) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "poll on a child");
    }
    // Any revents, including an error or hangup, triggers one write attempt, and write's result
    // decides whether stdin stays open.
    if (in_at >= 0 && fds[in_at].revents != 0) {
      const ssize_t w = ::write(in.get(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
      }
      // A child that does not read its input does not get the rest.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
        in.reset();
      }
    }
    // read_some returning false (end or error) closes that output; once both are closed after
    // exit, the loop ends.
    if (out_at >= 0 && fds[out_at].revents != 0 &&
        !read_some(out, r.out, options.out_cap, r.out_truncated)) {
      out.reset();
    }
    if (err_at >= 0 && fds[err_at].revents != 0 &&
        !read_some(err, r.err, options.err_cap, r.err_truncated)) {
      err.reset();
    }
  }
  return r;
}

}  // namespace internal
}  // namespace sluice::tool_dispatch
