// Reduced specs for child processes, agent port decomposition and the ports
// of spawned processes.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <variant>

#include "lib/language/overloaded.h"
#include "lib/language/printer.h"
#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"
#include "lib/spawn/spawn_lib.h"

namespace spawn::spawn_lib {

namespace fs = std::filesystem;
namespace syntax = language::syntax;
namespace validation = language::validation;
using language::overloaded;
using runtime::error::Category;

namespace {

// Adds to out the name of every Named type found inside t, walking through records, lists,
// streams, sums and products; Unit and Prim add nothing. It does not open a named type's
// declaration, so `{ q: string, leaf: Leaf }` adds only "Leaf", and Leaf's own fields are left to
// the closure in required_types_multi.
void collect_names(const syntax::Type_expr_ptr& t, std::set<std::string>& out) {
  std::visit(overloaded{
                 [](const syntax::type::Unit&) {},
                 [](const syntax::type::Prim&) {},
                 [&](const syntax::type::Record& r) {
                   for (const syntax::Field& f : r.fields) {
                     collect_names(f.type, out);
                   }
                 },
                 [&](const syntax::type::List& l) { collect_names(l.element, out); },
                 [&](const syntax::type::Stream& s) { collect_names(s.inner, out); },
                 [&](const syntax::type::Named& n) { out.insert(n.name); },
                 [&](const syntax::type::Sum& s) {
                   for (const auto& v : s.variants) {
                     collect_names(v, out);
                   }
                 },
                 [&](const syntax::type::Product& p) {
                   for (const auto& f : p.factors) {
                     collect_names(f, out);
                   }
                 },
             },
             t->v);
}

void collect_binding_names(const syntax::Binding& b, std::set<std::string>& out) {
  if (b.input) {
    collect_names(*b.input, out);
  }
  if (b.output) {
    collect_names(*b.output, out);
  }
}

// Builds a program that holds only the given bindings, in their order, plus the type declarations
// they reach and no protocols, then prints it as source text; the tests parse this text back into
// an equivalent binding.
std::string print_spec(const syntax::Program& program, std::vector<syntax::Binding> bindings) {
  syntax::Program reduced{.types = required_types_multi(program, bindings),
                          .protocols = {},
                          .bindings = std::move(bindings)};
  return language::printer::pp_program(reduced);
}

using Stream_pair = std::pair<syntax::Type_expr_ptr, syntax::Type_expr_ptr>;

// Yields the two factors only when type, resolved through env, is a product of exactly two factors
// that each resolve to a stream. A missing type or a non-product gives nullopt, while a product of
// any other shape raises a config error carrying message: (!string, !Ctl) splits, !string gives
// nullopt and (!string, !json, !int) raises.
std::optional<Stream_pair> decompose(const validation::Type_env& env,
                                     const std::optional<syntax::Type_expr_ptr>& type,
                                     const char* message) {
  if (!type) {
    return std::nullopt;
  }
  const auto* product = std::get_if<syntax::type::Product>(&validation::resolve(env, *type)->v);
  if (product == nullptr) {
    return std::nullopt;
  }
  const auto is_stream = [&](const syntax::Type_expr_ptr& t) {
    return std::holds_alternative<syntax::type::Stream>(validation::resolve(env, t)->v);
  };
  if (product->factors.size() != 2 || !is_stream(product->factors[0]) ||
      !is_stream(product->factors[1])) {
    runtime::error::raise_(Category::config, "config_error", message);
  }
  return Stream_pair{product->factors[0], product->factors[1]};
}

// Every message starts with the process name, e.g. "spawn p: no arguments".
[[noreturn]] void spawn_fail(const syntax::Spawn_stmt& spawn, const std::string& what) {
  runtime::error::raise_(Category::config, "config_error", "spawn " + spawn.process + ": " + what);
}

}  // namespace

// Returns the declarations of program.types that the bindings reach, either directly or through
// other declarations, in declaration order rather than in the order they were found; a referenced
// name that has no declaration contributes nothing.
std::vector<syntax::Type_decl> required_types_multi(const syntax::Program& program,
                                                    const std::vector<syntax::Binding>& bindings) {
  std::set<std::string> wanted;
  for (const syntax::Binding& b : bindings) {
    collect_binding_names(b, wanted);
  }
  // Closed over the declarations: each newly wanted declaration adds the
  // names its own type uses, until nothing new turns up.
  std::set<std::string> done;
  // Trace with types Unused, Leaf, Query, Answer, Args and wanted {Query, Answer}. The first pass
  // skips Leaf, which is not wanted yet, and then Query adds Leaf and sets grew. The second pass
  // scans Leaf, which adds nothing, so the loop ends with {Leaf, Query, Answer}. Passes repeat
  // because a name added late may belong to a declaration already passed over.
  for (bool grew = true; grew;) {
    grew = false;
    for (const syntax::Type_decl& d : program.types) {
      // done lets each name's declaration be scanned once, so a type that refers to itself still
      // lets the loop end.
      if (wanted.contains(d.name) && done.insert(d.name).second) {
        const std::size_t before = wanted.size();
        collect_names(d.type, wanted);
        grew = grew || wanted.size() != before;
      }
    }
  }
  // Keeping program order means the printed spec declares its types in the same order as the
  // source did.
  std::vector<syntax::Type_decl> out;
  for (const syntax::Type_decl& d : program.types) {
    if (wanted.contains(d.name)) {
      out.push_back(d);
    }
  }
  return out;
}

std::vector<syntax::Type_decl> required_types(const syntax::Program& program,
                                              const syntax::Binding& binding) {
  return required_types_multi(program, {binding});
}

std::string synthesize_spec(const syntax::Program& program, const syntax::Binding& binding) {
  return print_spec(program, {binding});
}

// The agent goes first, then a copy of each tool in the given order. Only Lower tools are
// rewritten, and the printed types cover the agent and every tool, including a tool's argument
// record.
std::string synthesize_agent_spec(const syntax::Program& program, const syntax::Binding& agent,
                                  const std::vector<syntax::Binding>& tools) {
  std::vector<syntax::Binding> bindings{agent};
  for (const syntax::Binding& tool : tools) {
    syntax::Binding copy = tool;
    // `tool p` only parses where p is a process binding, and p cannot come
    // along: an agent p would be a second agent of the child, whose spec must
    // hold exactly one. The child needs no more of a tool than its name,
    // types and description, so `tool p` goes as `tool { process: "p" }`,
    // which loads without p and is offered to the model alike; the runner
    // runs the tool from its own program.
    if (const auto* lower = std::get_if<syntax::impl::Lower>(&tool.impl)) {
      // The replacement config holds a single pair, process, whose string value is the process
      // name the Lower binding referred to.
      copy.impl = syntax::impl::Tool{syntax::Config_pairs{
          {"process", std::make_shared<const syntax::Config_value>(
                          syntax::Config_value{syntax::config::String{lower->process}})}}};
    }
    bindings.push_back(std::move(copy));
  }
  return print_spec(program, std::move(bindings));
}

// Writes text to a new, uniquely named file in the system temp directory and returns its path; the
// caller owns the file and must remove it. If a write or the close fails, the file is unlinked
// before the system_error is thrown.
std::string write_temp_spec(std::string_view text) {
  std::string path = (fs::temp_directory_path() / temp_spec_prefix).string();
  // mkostemps needs the six X's directly before the suffix and replaces them in place, which is
  // why path.data() is passed along with the suffix length.
  path.append("XXXXXX").append(temp_spec_suffix);
  // mkostemps makes the file with mode 0600: the spec may carry an API key.
  const int fd = ::mkostemps(path.data(), static_cast<int>(temp_spec_suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "mkostemps " + path);
  }
  runtime::unique_fd::Unique_fd file(fd);
  std::string_view left = text;
  // write may accept only part of the text, so the loop advances left by what was written and
  // retries after EINTR.
  while (!left.empty()) {
    ssize_t n = ::write(file.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int err = errno;
      ::unlink(path.c_str());
      throw std::system_error(err, std::generic_category(), "write " + path);
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // release takes the descriptor out of file so that it is closed exactly once, here, where a
  // close error can still be reported and the file removed.
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "close " + path);
  }
  return path;
}

std::optional<Stream_pair> agent_input_decomposition(const validation::Type_env& env,
                                                     const syntax::Binding& binding) {
  return decompose(env, binding.input,
                   "agent: product input must be a pair of streams, e.g. (!A, !C)");
}

std::optional<Stream_pair> agent_output_decomposition(const validation::Type_env& env,
                                                      const syntax::Binding& binding) {
  return decompose(env, binding.output,
                   "agent: product output must be a pair of streams, e.g. (!A, !B)");
}

// channel_count matters only for barrier, which gets channel_count - 1 inputs named in0, in1, …
// followed by output: a count of 4 gives in0, in1, in2, output. With a count of 0 or 1 the
// condition i + 1 < channel_count admits no input, leaving only output, and it cannot underflow.
std::vector<std::string> port_names_of_structural(syntax::Structural s, std::size_t channel_count) {
  switch (s) {
    case syntax::Structural::id:
    case syntax::Structural::discard:
    case syntax::Structural::format_json:
    case syntax::Structural::parse_json:
      return {"input", "output"};
    case syntax::Structural::copy:
      return {"input", "out0", "out1"};
    case syntax::Structural::merge:
    case syntax::Structural::merge_any:
    case syntax::Structural::merge_all:
      return {"in0", "in1", "output"};
    case syntax::Structural::empty:
      return {"output"};
    case syntax::Structural::barrier: {
      std::vector<std::string> out;
      for (std::size_t i = 0; i + 1 < channel_count; ++i) {
        out.push_back("in" + std::to_string(i));
      }
      out.emplace_back("output");
      return out;
    }
  }
  return {};
}

// Returns a binding's port names in channel order. Tool, Lower and Builtin bindings cannot be
// spawned and throw Spawn_error, Sluice bindings use their declared ports, and most other kinds
// get input and output.
std::vector<std::string> port_names_of_binding(const validation::Type_env& env,
                                               const syntax::Binding& binding,
                                               std::size_t channel_count) {
  using Names = std::vector<std::string>;
  const auto plain = []() -> Names { return {"input", "output"}; };
  // Declared to return Names only so that it fits the visitor's branches; it always throws.
  const auto tool = []() -> Names {
    throw Spawn_error("tool bindings cannot be spawned as pipeline nodes");
  };
  return std::visit(
      overloaded{
          [&](const syntax::Structural& s) { return port_names_of_structural(s, channel_count); },
          [&](const syntax::impl::Agent&) {
            // An agent whose input splits into two streams gains ctrl_in after input and ctrl_out
            // after output, and one whose output splits also gets telemetry last. So (!string,
            // !Ctl) -> (!string, !json) gives five ports, and !string -> (!string, !json) gives
            // input, output, telemetry. A malformed product raises from here.
            const bool control = agent_input_decomposition(env, binding).has_value();
            const bool telemetry = agent_output_decomposition(env, binding).has_value();
            Names out = control ? Names{"input", "ctrl_in", "output", "ctrl_out"} : plain();
            if (telemetry) {
              out.emplace_back("telemetry");
            }
            return out;
          },
          [&](const syntax::impl::Exec&) { return plain(); },
          [&](const syntax::impl::Sluice& s) { return s.ports; },
          [&](const syntax::impl::Map&) { return plain(); },
          [&](const syntax::impl::Filter&) { return plain(); },
          [&](const syntax::impl::Project&) { return plain(); },
          [&](const syntax::impl::Narrow&) { return plain(); },
          [&](const syntax::impl::Tool&) { return tool(); },
          [&](const syntax::impl::Lower&) { return tool(); },
          [&](const syntax::impl::Builtin&) { return tool(); },
          [&](const syntax::impl::Tagger&) { return plain(); },
          [&](const syntax::impl::Choice_tagger&) -> Names {
            return {"label_in", "input", "output"};
          },
          [&](const syntax::impl::Log&) { return plain(); },
      },
      binding.impl);
}

// Maps a spawn's arguments to channel names in the order of ports. Positional arguments come back
// in their written order, while keyword arguments must name known ports, each port once, and
// together cover every port.
std::vector<std::string> resolve_channels(const syntax::Spawn_stmt& spawn,
                                          const std::vector<std::string>& ports) {
  if (spawn.args.empty()) {
    spawn_fail(spawn, "no arguments");
  }
  const auto is_positional = [](const syntax::Spawn_arg& a) {
    return std::holds_alternative<syntax::Positional>(a);
  };
  const auto positional_count = std::count_if(spawn.args.begin(), spawn.args.end(), is_positional);
  // positional_count is then either zero or the number of all arguments; any value in between
  // means the two kinds are mixed.
  if (positional_count != 0 && static_cast<std::size_t>(positional_count) != spawn.args.size()) {
    spawn_fail(spawn, "cannot mix positional and named arguments");
  }
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;
  for (const syntax::Spawn_arg& arg : spawn.args) {
    if (const auto* p = std::get_if<syntax::Positional>(&arg)) {
      positional.push_back(p->channel);
      continue;
    }
    const auto& k = std::get<syntax::Keyword>(arg);
    if (std::find(ports.begin(), ports.end(), k.port) == ports.end()) {
      spawn_fail(spawn, "unknown port '" + k.port + "'");
    }
    // emplace fails when the port already has a channel, which is how a port named twice is
    // detected.
    if (!named.emplace(k.port, k.channel).second) {
      spawn_fail(spawn, "duplicate port '" + k.port + "'");
    }
  }
  // args is non-empty and not mixed at this point, so an empty map means every argument was
  // positional.
  if (named.empty()) {
    return positional;
  }
  std::vector<std::string> out;
  // Rebuilding in the order of ports reorders the keywords: output=b, input=a against ports input,
  // output gives {a, b}.
  for (const std::string& port : ports) {
    auto it = named.find(port);
    if (it == named.end()) {
      spawn_fail(spawn, "missing required port '" + port + "'");
    }
    out.push_back(it->second);
  }
  return out;
}

}  // namespace spawn::spawn_lib
