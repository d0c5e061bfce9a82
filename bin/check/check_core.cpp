/*
 * Implements the checker command. run first turns the arguments into Options or an Early_exit. It
 * then loads the file or standard input with the library search directories and validates it
 * through runtime::spec::validate_program. The result is printed as a one-line text summary, as a
 * JSON success object built from type_json, impl_json and config_json, or, with --routes, as
 * main's lowered body and routing table. A Process_error maps to exit status 1, reported as text
 * on standard error or as JSON on standard output; any other exception is written to standard
 * error as an internal-error JSON line.
 */
#include "bin/check/check_core.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "lib/language/loader.h"
#include "lib/language/overloaded.h"
#include "lib/language/parser.h"
#include "lib/language/printer.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/routing.h"
#include "lib/runtime/spec.h"
#include "lib/sluice/stdlib_path.h"

namespace check_cmd {

namespace {

namespace json = language::json;
namespace printer = language::printer;
namespace syntax = language::syntax;
using language::overloaded;
using runtime::error::Category;
using runtime::error::Process_error;

// A shorthand used throughout for string_view-to-JSON-string conversion.
json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

json::Value object(std::vector<json::Member> members) {
  return json::Value::object(std::move(members));
}

// Reads in_fd to its end in 4096-byte chunks.
std::string read_all(int in_fd) {
  std::string text;
  char buf[4096];
  while (true) {
    // A short read is normal; the loop keeps reading until read returns 0.
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) {
        continue;
      }
      // A real read error becomes a config_error whose detail names <stdin> and the errno text.
      runtime::error::raise_(Category::config, "config_error",
                             std::string("<stdin>: ") + std::strerror(errno));
    }
    // End of input returns what was gathered; an empty stream yields an empty string.
    if (n == 0) {
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Loads the file named by options, or standard input, with its imports.
// A syntax error found while loading is reported by the loader with the file
// name and position in its message (a load error); a parse error raised by a
// later stage keeps its position as extra fields.
syntax::Program load(const Options& options, int in_fd) {
  try {
    // Standard input is read whole before parsing starts, so the loader sees one string.
    if (options.file == "-") {
      return language::loader::load_string(read_all(in_fd), library_dirs(options));
    }
    return language::loader::load_file(options.file, library_dirs(options));
  } catch (const language::loader::Load_error& e) {
    runtime::error::raise_(Category::config, "load_error", e.what());
  } catch (const language::parser::Parse_error& e) {
    // Line and column are kept as extra fields of the error record rather than folded into the
    // message.
    runtime::error::raise_(
        Category::config, "config_error", e.what(),
        {{"line", json::Value::integer(e.line())}, {"column", json::Value::integer(e.column())}});
  }
}

// The runner's own checks of a loaded program (spec loading without main).
syntax::Program validate_program(syntax::Program program) {
  // validate_program returns the checked program together with its environment; only the program
  // is kept here, while routes_text needs both.
  return runtime::spec::validate_program(std::move(program)).first;
}

// Whether x converts to a 64-bit integer and back unchanged (range first:
// converting an out-of-range double is undefined).
bool is_integral(double x) {
  // 2^63 is exactly representable as a double. The upper bound is exclusive because 2^63 is one
  // past INT64_MAX, while -2^63 itself fits. For example, 1e19 fails the range test, and 3.5 casts
  // to 3, which compares unequal to 3.5.
  constexpr double two_63 = 9223372036854775808.0;
  return std::isfinite(x) && x >= -two_63 && x < two_63 &&
         static_cast<double>(static_cast<std::int64_t>(x)) == x;
}

// Pairs keep their source order; the same helper serves Dict values and the configs of agent, exec
// and tool bindings.
json::Value pairs_json(const syntax::Config_pairs& pairs) {
  std::vector<json::Member> members;
  members.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    members.push_back({key, config_json(value)});
  }
  return object(std::move(members));
}

std::string_view structural_tag(syntax::Structural s) {
  switch (s) {
    case syntax::Structural::id:
      return "id";
    case syntax::Structural::copy:
      return "copy";
    case syntax::Structural::merge:
      return "merge";
    case syntax::Structural::discard:
      return "discard";
    case syntax::Structural::empty:
      return "empty";
    case syntax::Structural::barrier:
      return "barrier";
    case syntax::Structural::format_json:
      return "format_json";
    case syntax::Structural::parse_json:
      return "parse_json";
    case syntax::Structural::merge_any:
      return "merge_any";
    case syntax::Structural::merge_all:
      return "merge_all";
  }
  // Only reached for a value outside the listed enumerators, since every case above returns.
  return "?";
}

json::Value types_json(const std::vector<syntax::Type_expr_ptr>& types) {
  std::vector<json::Value> items;
  items.reserve(types.size());
  for (const auto& t : types) {
    items.push_back(type_json(t));
  }
  return json::Value::array(std::move(items));
}

// A checked program is in core form, so both boundary types are present.
const syntax::Type_expr_ptr& boundary(const syntax::Binding& b,
                                      const std::optional<syntax::Type_expr_ptr>& t) {
  // This is a logic_error, not a Process_error, so run reports it as an internal failure rather
  // than a spec error.
  if (!t) {
    throw std::logic_error(b.name + ": binding has no input or output type after checking");
  }
  return *t;
}

json::Value binding_json(const syntax::Binding& b) {
  // Both types are checked before any output is built, so a missing one fails the whole binding.
  const auto& input = boundary(b, b.input);
  const auto& output = boundary(b, b.output);
  std::vector<json::Member> attrs;
  attrs.reserve(b.annotations.size());
  for (const auto& [name, value] : b.annotations) {
    attrs.push_back({name, config_json(value)});
  }
  // Each boundary type appears twice: as printed text for reading and as an AST (input_type,
  // output_type) for tools.
  return object({
      {"name", str(b.name)},
      {"input", str(printer::pp_type_expr(input))},
      {"output", str(printer::pp_type_expr(output))},
      {"input_type", type_json(input)},
      {"output_type", type_json(output)},
      {"impl", impl_json(b.impl)},
      {"attrs", object(std::move(attrs))},
  });
}

// An early exit with status 0 and text on standard output.
Early_exit answer(std::string text) { return Early_exit{0, std::move(text), ""}; }

// An early exit with status 2 and text on standard error.
Early_exit usage_error(std::string text) { return Early_exit{2, "", std::move(text)}; }

}  // namespace

std::variant<Options, Early_exit> parse_args(const std::vector<std::string>& args) {
  Options options;
  bool have_file = false;
  // Starts at 1 to skip the program path in args[0].
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--search-path") {
      // --search-path as the last argument has no value to take.
      if (i + 1 == args.size()) {
        return usage_error("--search-path requires an argument\n");
      }
      options.search_paths.push_back(args[++i]);
    } else if (arg == "--routes") {
      options.routes = true;
    } else if (arg == "--help") {
      return answer(std::string(usage) + "\n");
    } else if (arg == "--version") {
      return answer(std::string(runtime::entry::version()) + "\n");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option: " + arg + "\n");
    } else if (!have_file) {
      options.file = arg;
      have_file = true;
    } else {
      return usage_error("unexpected argument: " + arg + "\n");
    }
  }
  // With no file given, the usage text goes to standard error with status 2.
  if (!have_file) {
    return usage_error(std::string(usage) + "\n");
  }
  // This is checked after the loop, so "--json --routes" and "--routes --json" are both rejected.
  if (options.routes && options.json) {
    return usage_error("--routes cannot be combined with --json\n");
  }
  return options;
}

std::string display_name(std::string_view file) {
  return file == "-" ? "<stdin>" : std::string(file);
}

std::vector<std::string> library_dirs(const Options& options) {
  // The standard library directories come first and are searched before any --search-path
  // directory.
  auto dirs = ::sluice::stdlib_path::search_path();
  dirs.insert(dirs.end(), options.search_paths.begin(), options.search_paths.end());
  return dirs;
}

syntax::Program check(const Options& options, int in_fd) {
  return validate_program(load(options, in_fd));
}

std::string routes_text(const Options& options, int in_fd) {
  auto [program, env] = runtime::spec::validate_program(load(options, in_fd));
  // main is lowered to core form before its body is inspected; the lowered impl must be a sluice
  // for a routing table to exist.
  runtime::spec::Loaded loaded = runtime::spec::lower_main(env, program);
  const auto* sluice = std::get_if<syntax::impl::Sluice>(&loaded.main.impl);
  if (sluice == nullptr) {
    runtime::error::raise_(Category::config, "config_error",
                           "main: binding must have a sluice implementation");
  }
  try {
    // Routing failures become config_error, so run reports them like any other spec error.
    runtime::routing::Routing_table table = runtime::routing::compile(
        env, loaded.program.bindings, loaded.main, *sluice->body, sluice->body->seeded);
    return printer::pp_sluice_body(sluice->ports, *sluice->body) + "\n\n" +
           runtime::routing::pp_routing_table(table);
  } catch (const runtime::routing::Routing_error& e) {
    runtime::error::raise_(Category::config, "config_error", e.what());
  }
}

json::Value success_json(std::string_view display, const syntax::Program& program) {
  std::vector<json::Value> types;
  // Types, bindings and protocols are listed in the program's own order.
  for (const auto& d : program.types) {
    types.push_back(object({
        {"name", str(d.name)},
        {"definition", str(printer::pp_type_expr(d.type))},
        {"type_ast", type_json(d.type)},
    }));
  }
  std::vector<json::Value> bindings;
  for (const auto& b : program.bindings) {
    bindings.push_back(binding_json(b));
  }
  std::vector<json::Value> protocols;
  for (const auto& p : program.protocols) {
    protocols.push_back(object({
        {"name", str(p.name)},
        {"definition", str(printer::pp_session_type(p.session))},
    }));
  }
  // Member order here is the order of keys in the printed JSON.
  return object({
      {"status", str("ok")},
      {"version", str(json_format_version)},
      {"file", str(display)},
      {"types", json::Value::array(std::move(types))},
      {"bindings", json::Value::array(std::move(bindings))},
      {"protocols", json::Value::array(std::move(protocols))},
  });
}

json::Value error_json(std::string_view display, const runtime::error::Error& error) {
  return object({
      {"status", str("error")},
      {"version", str(json_format_version)},
      {"file", str(display)},
      {"error", runtime::error::to_json(error)},
  });
}

json::Value type_json(const syntax::Type_expr_ptr& t) {
  namespace type = syntax::type;
  return std::visit(
      overloaded{
          [](const type::Unit&) {
            return object({{"kind", str("unit")}});
          },
          [](const type::Prim& x) {
            // A primitive's kind is its printed name rather than a fixed word such as "prim".
            return object({{"kind", str(printer::pp_prim(x.prim))}});
          },
          [](const type::Record& x) {
            std::vector<json::Value> fields;
            fields.reserve(x.fields.size());
            for (const auto& f : x.fields) {
              fields.push_back(object({
                  {"name", str(f.name)},
                  {"type", type_json(f.type)},
                  {"optional", json::Value::boolean(f.optional)},
              }));
            }
            return object({{"kind", str("record")}, {"fields", json::Value::array(fields)}});
          },
          [](const type::List& x) {
            return object({{"kind", str("list")}, {"element", type_json(x.element)}});
          },
          [](const type::Stream& x) {
            return object({{"kind", str("stream")}, {"inner", type_json(x.inner)}});
          },
          [](const type::Named& x) {
            return object({{"kind", str("named")}, {"name", str(x.name)}});
          },
          [](const type::Sum& x) {
            // Sum variants and product factors share the list encoding of types_json.
            return object({{"kind", str("sum")}, {"variants", types_json(x.variants)}});
          },
          [](const type::Product& x) {
            return object({{"kind", str("product")}, {"factors", types_json(x.factors)}});
          },
      },
      t->v);
}

json::Value impl_json(const syntax::Impl& impl) {
  namespace impl_ns = syntax::impl;
  return std::visit(
      overloaded{
          [](const syntax::Structural& x) {
            return object({{"tag", str(structural_tag(x))}});
          },
          [](const impl_ns::Agent& x) {
            return object({{"tag", str("agent")}, {"config", pairs_json(x.config)}});
          },
          [](const impl_ns::Exec& x) {
            return object({{"tag", str("exec")}, {"config", pairs_json(x.config)}});
          },
          [](const impl_ns::Sluice& x) {
            // Only the port names are written; the sluice's body is omitted.
            std::vector<json::Value> ports;
            ports.reserve(x.ports.size());
            for (const auto& p : x.ports) {
              ports.push_back(str(p));
            }
            return object({{"tag", str("sluice")}, {"ports", json::Value::array(ports)}});
          },
          [](const impl_ns::Map& x) {
            return object({{"tag", str("map")}, {"expr", str(printer::pp_expr(x.expr))}});
          },
          [](const impl_ns::Filter& x) {
            return object({{"tag", str("filter")}, {"expr", str(printer::pp_expr(x.expr))}});
          },
          [](const impl_ns::Project& x) {
            return object({{"tag", str("project")}, {"index", json::Value::integer(x.index)}});
          },
          [](const impl_ns::Narrow& x) {
            return object(
                {{"tag", str("narrow")}, {"target", str(printer::pp_type_expr(x.target))}});
          },
          [](const impl_ns::Tool& x) {
            return object({{"tag", str("tool")}, {"config", pairs_json(x.config)}});
          },
          [](const impl_ns::Lower& x) {
            return object({{"tag", str("lower")}, {"process", str(x.process)}});
          },
          [](const impl_ns::Builtin& x) {
            return object(
                {{"tag", str("builtin")}, {"op", str(printer::string_of_builtin_op(x.op))}});
          },
          [](const impl_ns::Tagger&) {
            return object({{"tag", str("tagger")}});
          },
          [](const impl_ns::Choice_tagger&) {
            return object({{"tag", str("choice_tagger")}});
          },
          [](const impl_ns::Log& x) {
            return object({{"tag", str("log")}, {"label", str(x.label)}});
          },
      },
      impl);
}

json::Value config_json(const syntax::Config_value_ptr& v) {
  namespace config = syntax::config;
  // Each config variant maps to its JSON counterpart, recursing for lists and dicts.
  return std::visit(overloaded{
                        [](const config::String& x) { return str(x.text); },
                        [](const config::Number& x) {
                          // A number is written as an integer when it is integral, so 3.0 becomes
                          // 3 while 0.5 stays floating.
                          return is_integral(x.value)
                                     ? json::Value::integer(static_cast<std::int64_t>(x.value))
                                     : json::Value::floating(x.value);
                        },
                        [](const config::Bool& x) { return json::Value::boolean(x.value); },
                        [](const config::List& x) {
                          std::vector<json::Value> items;
                          items.reserve(x.items.size());
                          for (const auto& item : x.items) {
                            items.push_back(config_json(item));
                          }
                          return json::Value::array(std::move(items));
                        },
                        [](const config::Dict& x) { return pairs_json(x.pairs); },
                        [](const config::Ident& x) { return str(x.name); },
                    },
                    v->v);
}

int run(const std::vector<std::string>& args, int in_fd, std::ostream& out, std::ostream& err) {
  auto parsed = parse_args(args);
  // Both streams are written; one of them is always empty for an Early_exit.
  if (const auto* early = std::get_if<Early_exit>(&parsed)) {
    out << early->out;
    err << early->err;
    return early->status;
  }
  const auto& options = std::get<Options>(parsed);
  const std::string display = display_name(options.file);
  try {
    // --routes skips the summary and JSON output entirely.
    if (options.routes) {
      out << routes_text(options, in_fd);
      return 0;
    }
    syntax::Program program = check(options, in_fd);
    if (options.json) {
      out << json::to_string(success_json(display, program)) << "\n";
    } else {
      out << display << ": ok (" << program.types.size() << " types, " << program.bindings.size()
          << " bindings)\n";
    }
    return 0;
  } catch (const Process_error& e) {
    if (options.json) {
      out << json::to_string(error_json(display, e.record())) << "\n";
    } else {
      err << display << ": " << e.record().detail << "\n";
    }
    return 1;
  } catch (const std::exception& e) {
    err << "{\"error\":\"internal\",\"detail\":\"" << runtime::entry::escape_detail(e.what())
        << "\"}\n";
    return 1;
  } catch (...) {
    err << "{\"error\":\"internal\",\"detail\":\"unknown exception\"}\n";
    return 1;
  }
}

}  // namespace check_cmd
