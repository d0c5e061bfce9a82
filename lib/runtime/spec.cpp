/*
 * Turns program source into a checked, lowered program and its main binding, raising every failure
 * as a config error. Loading runs a parser or file loader, then check_program, which runs the
 * environment-reference, type-environment, sum and binding checks in a fixed order and returns the
 * type environment. lower_main then injects, desugars each top-level sluice and observes the main
 * binding. The anonymous helpers turn library exceptions such as parse, load, schema and desugar
 * errors into config errors. They also recurse into the bindings nested in a sluice body, so
 * nested bindings get the same channel, expression and config checks.
 */
#include "lib/runtime/spec.h"

#include <algorithm>

#include "lib/language/desugar.h"
#include "lib/language/expr_typing.h"
#include "lib/language/json.h"
#include "lib/language/loader.h"
#include "lib/language/overloaded.h"
#include "lib/language/parser.h"
#include "lib/language/printer.h"
#include "lib/runtime/config_interp.h"
#include "lib/runtime/error.h"

namespace runtime::spec {

namespace {

namespace syntax = language::syntax;
namespace validation = language::validation;
namespace json = language::json;
using language::overloaded;
using syntax::Binding;
using syntax::Program;
using syntax::Type_expr_ptr;
using validation::Type_env;

// Never returns: every check in this file stops at its first failure through this call, with
// category config and the fixed code "config_error".
[[noreturn]] void config_error(std::string detail, error::Extra extra = {}) {
  error::raise_(error::Category::config, "config_error", std::move(detail), std::move(extra));
}

std::string pp(const Type_expr_ptr& t) { return language::printer::pp_type_expr(t); }

// Null when the binding is not a sluice; callers use that to decide whether to recurse into a
// nested body.
const syntax::impl::Sluice* sluice_of(const Binding& b) {
  return std::get_if<syntax::impl::Sluice>(&b.impl);
}

// t without one stream layer; t itself when it is not a stream.
Type_expr_ptr strip_stream(const Type_expr_ptr& t) {
  if (const auto* s = std::get_if<syntax::type::Stream>(&t->v)) {
    return s->inner;
  }
  return t;
}

// Resolves named types through env first, so a name declared as a sum counts as a sum here.
bool is_sum(const Type_env& env, const Type_expr_ptr& t) {
  return std::holds_alternative<syntax::type::Sum>(validation::resolve(env, t)->v);
}

// Parse errors keep their position as the extra members "line" and "column" on the config error.
syntax::Program parse_source(std::string_view source) {
  try {
    return language::parser::parse(source);
  } catch (const language::parser::Parse_error& e) {
    config_error(e.message(), {json::Member{"line", json::Value::integer(e.line())},
                               json::Member{"column", json::Value::integer(e.column())}});
  }
}

// Steps shared by every entry: environment references, the type
// environment, sum checks and the binding checks, in this order.
Type_env check_program(const Program& program) {
  // Only Schema_error is translated here; sum checks cover declared types and the top-level
  // bindings' input and output types, not those of nested sluice bindings.
  try {
    validate_config_env_placeholders(program.bindings);
    Type_env env = validation::build_type_env(program.types);
    for (const auto& d : program.types) {
      validation::check_sums(env, d.type);
    }
    for (const auto& b : program.bindings) {
      if (b.input) {
        validation::check_sums(env, *b.input);
      }
      if (b.output) {
        validation::check_sums(env, *b.output);
      }
    }
    check_reserved_names(program.bindings);
    check_categorical_types(program.bindings);
    check_seeded_channels(env, program.bindings);
    check_tool_process_types(program.bindings);
    check_expr_types(env, program.bindings);
    return env;
  } catch (const validation::Schema_error& e) {
    config_error(e.what());
  }
}

// Each value is validated under a dotted path; binding "fetch", kind "agent", key "model" gives
// "fetch.agent.model".
void validate_pairs(const std::string& binding, std::string_view kind,
                    const syntax::Config_pairs& pairs) {
  for (const auto& [k, v] : pairs) {
    config_interp::validate_config_value(binding + "." + std::string(kind) + "." + k, *v);
  }
}

// Recurses through nested sluice bodies, so a channel at any depth is held to the same two rules.
void check_channels(const Type_env& env, const Binding& b) {
  const auto* s = sluice_of(b);
  if (s == nullptr) {
    return;
  }
  for (const auto& c : s->body->channels) {
    if (c.name.find('.') != std::string::npos) {
      config_error(b.name + ": channel " + c.name +
                   " must be a simple identifier, not a dotted name");
    }
    // A seeded channel may only carry unit; the message shows the type with its stream marker, for
    // example "!unit".
    if (c.seeded && !validation::type_eq(env, c.type, syntax::make_unit())) {
      config_error(b.name + ": seeded channel " + c.name + " must have type !unit, got !" +
                   pp(c.type));
    }
  }
  for (const auto& nested : s->body->bindings) {
    check_channels(env, nested);
  }
}

// Streams are stripped from both sides first, so !A -> !B and A -> B are checked alike. Bindings
// missing either type skip the per-kind checks but still recurse into sluice bodies below.
void check_expr_binding(const Type_env& env, const Binding& b) {
  if (b.input && b.output) {
    Type_expr_ptr in = strip_stream(*b.input);
    Type_expr_ptr out = strip_stream(*b.output);
    const std::string& n = b.name;
    std::visit(overloaded{
                   [&](const syntax::impl::Map& m) {
                     Type_expr_ptr got;
                     try {
                       // Map inference is given the declared output as the expected type, then the
                       // inferred type must still equal it exactly.
                       got = language::expr_typing::infer_type_expected(out, env, in, *m.expr);
                     } catch (const validation::Schema_error& e) {
                       config_error(n + ": map type error: " + e.what());
                     }
                     if (!validation::type_eq(env, got, out)) {
                       config_error(n + ": map expression produces " + pp(got) +
                                    " but output declares " + pp(out));
                     }
                   },
                   [&](const syntax::impl::Filter& f) {
                     if (!validation::type_eq(env, in, out)) {
                       config_error(n + ": filter must have equal input and output types, got " +
                                    pp(in) + " -> " + pp(out));
                     }
                     Type_expr_ptr got;
                     try {
                       got = language::expr_typing::infer_type(env, in, *f.expr);
                     } catch (const validation::Schema_error& e) {
                       config_error(n + ": filter type error: " + e.what());
                     }
                     // The predicate type is resolved first, so a named alias of bool is accepted.
                     const auto* p =
                         std::get_if<syntax::type::Prim>(&validation::resolve(env, got)->v);
                     if (p == nullptr || p->prim != syntax::Prim::bool_) {
                       config_error(n + ": filter predicate must be bool, got " + pp(got));
                     }
                   },
                   [&](const syntax::impl::Narrow& nw) {
                     // Narrow demands a sum input and a single non-sum output equal to the target,
                     // and the target must equal one member of the flattened input sum. For
                     // example, A | B -> A with target A passes, while target C fails the
                     // membership test.
                     if (!is_sum(env, in)) {
                       config_error(n + ": narrow requires a sum input, got " + pp(in));
                     }
                     std::vector<Type_expr_ptr> members = validation::flatten_sum(env, in);
                     if (is_sum(env, out)) {
                       config_error(n + ": narrow output must be a single variant, got " + pp(out));
                     }
                     if (!validation::type_eq(env, nw.target, out)) {
                       config_error(n + ": narrow target " + pp(nw.target) +
                                    " does not match declared output " + pp(out));
                     }
                     bool member = std::any_of(members.begin(), members.end(), [&](const auto& m) {
                       return validation::type_eq(env, m, nw.target);
                     });
                     if (!member) {
                       config_error(n + ": narrow target " + pp(nw.target) +
                                    " is not a member of input sum " + pp(in));
                     }
                   },
                   [](syntax::Structural) {},
                   [](const syntax::impl::Agent&) {},
                   [](const syntax::impl::Exec&) {},
                   [](const syntax::impl::Sluice&) {},
                   [](const syntax::impl::Project&) {},
                   [](const syntax::impl::Tool&) {},
                   [](const syntax::impl::Lower&) {},
                   [](const syntax::impl::Builtin&) {},
                   [](const syntax::impl::Tagger&) {},
                   [](const syntax::impl::Choice_tagger&) {},
                   [](const syntax::impl::Log&) {},
               },
               b.impl);
  }
  if (const auto* s = sluice_of(b)) {
    for (const auto& nested : s->body->bindings) {
      check_expr_binding(env, nested);
    }
  }
}

// Annotations are validated under "name.@key"; only agent, exec and tool bodies carry config
// pairs, and sluice bodies are walked recursively.
void validate_binding_config(const Binding& b) {
  for (const auto& [k, v] : b.annotations) {
    config_interp::validate_config_value(b.name + ".@" + k, *v);
  }
  std::visit(overloaded{
                 [&](const syntax::impl::Agent& a) { validate_pairs(b.name, "agent", a.config); },
                 [&](const syntax::impl::Exec& e) { validate_pairs(b.name, "exec", e.config); },
                 [&](const syntax::impl::Tool& t) { validate_pairs(b.name, "tool", t.config); },
                 [](syntax::Structural) {},
                 [](const syntax::impl::Sluice&) {},
                 [](const syntax::impl::Map&) {},
                 [](const syntax::impl::Filter&) {},
                 [](const syntax::impl::Project&) {},
                 [](const syntax::impl::Narrow&) {},
                 [](const syntax::impl::Lower&) {},
                 [](const syntax::impl::Builtin&) {},
                 [](const syntax::impl::Tagger&) {},
                 [](const syntax::impl::Choice_tagger&) {},
                 [](const syntax::impl::Log&) {},
             },
             b.impl);
  if (const auto* s = sluice_of(b)) {
    for (const auto& nested : s->body->bindings) {
      validate_binding_config(nested);
    }
  }
}

// The word naming a kind in the stream-discipline message.
std::string stream_kind_word(const syntax::Impl& impl) {
  // All three merge kinds share the word "merge"; any other structural kind falls back to the
  // generic phrase.
  if (const auto* s = std::get_if<syntax::Structural>(&impl)) {
    switch (*s) {
      case syntax::Structural::merge:
      case syntax::Structural::merge_any:
      case syntax::Structural::merge_all:
        return "merge";
      case syntax::Structural::barrier:
        return "barrier";
      default:
        return "this impl kind";
    }
  }
  if (std::holds_alternative<syntax::impl::Agent>(impl)) {
    return "agent";
  }
  if (std::holds_alternative<syntax::impl::Sluice>(impl)) {
    return "sluice";
  }
  if (std::holds_alternative<syntax::impl::Filter>(impl)) {
    return "filter";
  }
  if (std::holds_alternative<syntax::impl::Project>(impl)) {
    return "project";
  }
  if (std::holds_alternative<syntax::impl::Narrow>(impl)) {
    return "narrow";
  }
  return "this impl kind";
}

}  // namespace

// ---------------------------------------------------------------- loading

Loaded load_main_from_file(const std::string& path, const std::vector<std::string>& search_path) {
  // Load errors, which cover import and search-path resolution, become config errors before any
  // checking starts.
  Program program;
  try {
    program = language::loader::load_file(path, search_path);
  } catch (const language::loader::Load_error& e) {
    config_error(e.what());
  }
  // The checked program is only the loaded one returned unchanged; lowering repeats the sluice
  // desugaring for real.
  auto [checked, env] = validate_program(program);
  return lower_main(env, checked);
}

Loaded load_main_from_string(std::string_view name, std::string_view source,
                             const std::vector<std::string>& search_path,
                             const std::optional<std::string>& base_dir) {
  Program program;
  try {
    program = language::loader::load_string(source, search_path, base_dir, name);
  } catch (const language::loader::Load_error& e) {
    config_error(e.what());
  }
  auto [checked, env] = validate_program(program);
  return lower_main(env, checked);
}

// Parses a single source with no loader, search path or imports, and skips validate_program's
// trial desugaring; lower_main still desugars, so sluice errors surface there.
Loaded load_main(std::string_view source) {
  Program program = parse_source(source);
  Type_env env = check_program(program);
  return lower_main(env, program);
}

std::pair<Program, Type_env> validate_program(const Program& program) {
  Type_env env = check_program(program);
  // Run for its errors only: the loaders desugar the injected program later.
  desugar_sluices(env, program);
  return {program, env};
}

std::pair<Program, Type_env> load_program(std::string_view source) {
  return validate_program(parse_source(source));
}

// Order matters: injection runs first, sluices are desugared on the injected program, and only
// then is main looked up and observed with a default Observation. The returned program keeps the
// unobserved copy of main; only the separate main field is observed.
Loaded lower_main(const Type_env& env, const Program& checked) {
  Program program;
  try {
    program = language::desugar::inject(env, checked);
  } catch (const language::desugar::Desugar_error& e) {
    config_error(e.what());
  }
  program = desugar_sluices(env, program);
  Binding main = find_main(program);
  try {
    main = language::desugar::observe(env, program, language::desugar::Observation{}, main);
  } catch (const language::desugar::Desugar_error& e) {
    config_error(e.what());
  } catch (const validation::Schema_error& e) {
    config_error(e.what());
  }
  return Loaded{.program = std::move(program), .main = std::move(main)};
}

// Returns a copy of the first binding named "main"; later duplicates are ignored, and a program
// without one is a config error.
Binding find_main(const Program& program) {
  for (const auto& b : program.bindings) {
    if (b.name == "main") {
      return b;
    }
  }
  config_error("no main binding");
}

// Only top-level sluices are rewritten. Each is desugared against the unmodified input program,
// not against the partly rewritten copy, keeping its ports and getting a fresh shared const body.
// Errors are prefixed with the sluice's binding name.
Program desugar_sluices(const Type_env& env, const Program& program) {
  Program out = program;
  for (auto& b : out.bindings) {
    const auto* s = sluice_of(b);
    if (s == nullptr) {
      continue;
    }
    try {
      syntax::Sluice_body body = language::desugar::desugar(env, program, b, *s->body);
      b.impl = syntax::impl::Sluice{s->ports,
                                    std::make_shared<const syntax::Sluice_body>(std::move(body))};
    } catch (const language::desugar::Desugar_error& e) {
      config_error(b.name + ": " + e.what());
    } catch (const validation::Schema_error& e) {
      config_error(b.name + ": " + e.what());
    }
  }
  return out;
}

// ---------------------------------------------------------------- checks

void validate_config_env_placeholders(const std::vector<Binding>& bindings) {
  // Validates every config value reachable from each binding, including nested sluice bindings,
  // through validate_binding_config.
  for (const auto& b : bindings) {
    validate_binding_config(b);
  }
}

// Exact, case-sensitive match of top-level binding names against the structural morphism names.
void check_reserved_names(const std::vector<Binding>& bindings) {
  static const std::string_view reserved[] = {"id",     "copy",    "merge",  "discard", "map",
                                              "filter", "barrier", "narrow", "tool"};
  for (const auto& b : bindings) {
    if (std::find(std::begin(reserved), std::end(reserved), b.name) != std::end(reserved)) {
      config_error(b.name + " is a structural morphism and cannot be used as a binding name");
    }
  }
}

void check_categorical_types(const std::vector<Binding>& bindings) {
  for (const auto& b : bindings) {
    // A missing input or output counts as non-stream, so a binding with neither declared is bare.
    bool bare = !(b.input && has_stream(*b.input)) && !(b.output && has_stream(*b.output));
    // Bare types need an impl that admits them, such as map, tool or id. An agent declared string
    // -> string fails, while !string -> !string passes.
    if (bare && !admits_bare_type(b.impl)) {
      config_error(b.name + ": " + stream_kind_word(b.impl) + " requires stream types !A -> !B");
    }
    bool tool_like = std::holds_alternative<syntax::impl::Tool>(b.impl) ||
                     std::holds_alternative<syntax::impl::Lower>(b.impl) ||
                     std::holds_alternative<syntax::impl::Builtin>(b.impl);
    // The reverse rule: tool, lower and builtin bindings must not mention streams on either side,
    // so a tool declared !A -> B is rejected.
    if (!bare && tool_like) {
      config_error(b.name + ": tool must use bare types A -> B, not streams");
    }
  }
}

void check_seeded_channels(const Type_env& env, const std::vector<Binding>& bindings) {
  for (const auto& b : bindings) {
    check_channels(env, b);
  }
}

void check_tool_process_types(const std::vector<Binding>& bindings) {
  for (const auto& b : bindings) {
    // A lower binding names its process directly; a tool names it through a "process" config key
    // whose value is an identifier.
    if (const auto* l = std::get_if<syntax::impl::Lower>(&b.impl)) {
      check_lower_types(b, l->process, bindings);
      continue;
    }
    const auto* t = std::get_if<syntax::impl::Tool>(&b.impl);
    if (t == nullptr) {
      continue;
    }
    auto find = [&](std::string_view key) -> const syntax::Config_value* {
      for (const auto& [k, v] : t->config) {
        if (k == key) {
          return v.get();
        }
      }
      return nullptr;
    };
    // Keys are searched in order and the first match wins.
    const syntax::Config_value* process = find("process");
    const auto* ident =
        process == nullptr ? nullptr : std::get_if<syntax::config::Ident>(&process->v);
    if (ident != nullptr) {
      check_lower_types(b, ident->name, bindings);
    } else if (find("mcp") != nullptr && find("name") == nullptr) {
      config_error(b.name + ": tool with 'mcp' config requires 'name' key");
    }
  }
}

void check_lower_types(const Binding& tool, std::string_view process,
                       const std::vector<Binding>& bindings) {
  auto it = std::find_if(bindings.begin(), bindings.end(),
                         [&](const Binding& b) { return b.name == process; });
  // An unknown process name is silently accepted here.
  if (it == bindings.end()) {
    return;
  }
  const std::string p(process);
  // Totality is decided by is_lowerable on the process's impl; this check runs even when types are
  // missing.
  if (!is_lowerable(it->impl)) {
    config_error(tool.name + ": cannot lower " + p + " to a tool (" + p + " is not total)");
  }
  // Type matching is skipped unless both the tool and the process declare input and output.
  if (!tool.input || !tool.output || !it->input || !it->output) {
    return;
  }
  // Named types compare by name: the tool's interface is published as it is
  // written, without the program's declarations.
  const Type_env no_types;
  // Only the process side loses its stream layer: a process !Req -> !Resp matches a tool Req ->
  // Resp.
  Type_expr_ptr in = strip_stream(*it->input);
  Type_expr_ptr out = strip_stream(*it->output);
  if (!validation::type_eq(no_types, *tool.input, in)) {
    config_error(tool.name + ": tool input type " + pp(*tool.input) + " does not match process " +
                 p + " input " + pp(in));
  }
  if (!validation::type_eq(no_types, *tool.output, out)) {
    config_error(tool.name + ": tool output type " + pp(*tool.output) + " does not match process " +
                 p + " output " + pp(out));
  }
}

void check_expr_types(const Type_env& env, const std::vector<Binding>& bindings) {
  for (const auto& b : bindings) {
    check_expr_binding(env, b);
  }
}

// ---------------------------------------------------------------- predicates

bool admits_bare_type(const syntax::Impl& impl) {
  // Decides which impls may be declared with bare, non-stream types A -> B; merge-like structural
  // kinds and barrier always need streams.
  return std::visit(overloaded{
                        [](syntax::Structural s) {
                          switch (s) {
                            case syntax::Structural::id:
                            case syntax::Structural::copy:
                            case syntax::Structural::discard:
                            case syntax::Structural::empty:
                            case syntax::Structural::format_json:
                            case syntax::Structural::parse_json:
                              return true;
                            case syntax::Structural::merge:
                            case syntax::Structural::barrier:
                            case syntax::Structural::merge_any:
                            case syntax::Structural::merge_all:
                              return false;
                          }
                          // Reached only for a Structural value outside the listed enumerators.
                          return false;
                        },
                        [](const syntax::impl::Map&) { return true; },
                        [](const syntax::impl::Tool&) { return true; },
                        [](const syntax::impl::Lower&) { return true; },
                        [](const syntax::impl::Builtin&) { return true; },
                        [](const syntax::impl::Agent&) { return false; },
                        [](const syntax::impl::Exec&) { return false; },
                        [](const syntax::impl::Sluice&) { return false; },
                        [](const syntax::impl::Filter&) { return false; },
                        [](const syntax::impl::Project&) { return false; },
                        [](const syntax::impl::Narrow&) { return false; },
                        [](const syntax::impl::Tagger&) { return false; },
                        [](const syntax::impl::Choice_tagger&) { return false; },
                        [](const syntax::impl::Log&) { return false; },
                    },
                    impl);
}

// Decides which process impls a tool may lower. Unlike admits_bare_type, empty is refused, while
// agent and sluice are accepted and tool-like impls are refused.
bool is_lowerable(const syntax::Impl& impl) {
  return std::visit(overloaded{
                        [](syntax::Structural s) {
                          switch (s) {
                            case syntax::Structural::id:
                            case syntax::Structural::copy:
                            case syntax::Structural::discard:
                            case syntax::Structural::format_json:
                            case syntax::Structural::parse_json:
                              return true;
                            case syntax::Structural::merge:
                            case syntax::Structural::empty:
                            case syntax::Structural::barrier:
                            case syntax::Structural::merge_any:
                            case syntax::Structural::merge_all:
                              return false;
                          }
                          return false;
                        },
                        [](const syntax::impl::Agent&) { return true; },
                        [](const syntax::impl::Sluice&) { return true; },
                        [](const syntax::impl::Map&) { return true; },
                        [](const syntax::impl::Exec&) { return false; },
                        [](const syntax::impl::Filter&) { return false; },
                        [](const syntax::impl::Project&) { return false; },
                        [](const syntax::impl::Narrow&) { return false; },
                        [](const syntax::impl::Tool&) { return false; },
                        [](const syntax::impl::Lower&) { return false; },
                        [](const syntax::impl::Builtin&) { return false; },
                        [](const syntax::impl::Tagger&) { return false; },
                        [](const syntax::impl::Choice_tagger&) { return false; },
                        [](const syntax::impl::Log&) { return false; },
                    },
                    impl);
}

// Looks at most one level into a type: a direct stream, or a record field, list element, sum
// variant or product factor that is itself a stream. A list of records holding a stream gives
// false, and named types are not resolved, so they give false too.
bool has_stream(const Type_expr_ptr& t) {
  auto is_stream = [](const Type_expr_ptr& x) {
    return std::holds_alternative<syntax::type::Stream>(x->v);
  };
  return std::visit(overloaded{
                        [](const syntax::type::Stream&) { return true; },
                        [&](const syntax::type::Record& r) {
                          return std::any_of(r.fields.begin(), r.fields.end(),
                                             [&](const auto& f) { return is_stream(f.type); });
                        },
                        [&](const syntax::type::List& l) { return is_stream(l.element); },
                        [&](const syntax::type::Sum& s) {
                          return std::any_of(s.variants.begin(), s.variants.end(), is_stream);
                        },
                        [&](const syntax::type::Product& p) {
                          return std::any_of(p.factors.begin(), p.factors.end(), is_stream);
                        },
                        [](const syntax::type::Unit&) { return false; },
                        [](const syntax::type::Prim&) { return false; },
                        [](const syntax::type::Named&) { return false; },
                    },
                    t->v);
}

}  // namespace runtime::spec
