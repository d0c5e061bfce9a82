// Collecting a parsed file into a program: grouping of the declarations,
// the value environment, and the resolution of value names and references.

#include <algorithm>
#include <set>
#include <utility>

#include "lib/language/overloaded.h"
#include "lib/language/parser_internal.h"
#include "lib/language/validation.h"

namespace language::parser::detail {
namespace {

using Value_env = std::vector<std::pair<std::string, syntax::Config_value_ptr>>;

// Linear scan returning a pointer into env, valid while env is unchanged; collect refuses
// duplicate names, so at most one entry matches.
const syntax::Config_value_ptr* find_value(const Value_env& env, const std::string& name) {
  auto it = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
  return it == env.end() ? nullptr : &it->second;
}

// Turns pre-bindings into final bindings: value names inside agent and tool configurations are
// replaced by their values, and Value_ref and Tool_ref become agent, tool or lowered-process
// impls. It holds references to the environment and the process names, so it must not outlive
// them; collect keeps both as locals for its whole use.
class Resolver {
 public:
  Resolver(const Value_env& values, const std::vector<std::string>& process_names)
      : values_(values), process_names_(process_names) {}

  // Name, annotations and boundary types are copied unchanged; only the impl is resolved.
  syntax::Binding binding(const Pre_binding& b) {
    return syntax::Binding{b.name, b.annotations, b.input, b.output, impl(b.impl)};
  }

 private:
  // Scalars are returned as the same pointer; lists and dictionaries are rebuilt with resolved
  // children, and identifiers go to named.
  syntax::Config_value_ptr config(const syntax::Config_value_ptr& value) {
    return std::visit(
        overloaded{
            [&](const syntax::config::String&) { return value; },
            [&](const syntax::config::Number&) { return value; },
            [&](const syntax::config::Bool&) { return value; },
            [&](const syntax::config::List& list) {
              std::vector<syntax::Config_value_ptr> items;
              items.reserve(list.items.size());
              for (const auto& item : list.items) {
                items.push_back(config(item));
              }
              return syntax::make_config({syntax::config::List{std::move(items)}});
            },
            [&](const syntax::config::Dict& dict) {
              return syntax::make_config({syntax::config::Dict{pairs(dict.pairs)}});
            },
            [&](const syntax::config::Ident& ident) { return named(ident.name, value); },
        },
        value->v);
  }

  // An identifier naming a value is replaced by that value, resolved; a
  // dictionary reached this way gets ("prefix", name) first unless it has a
  // "prefix" key already.
  syntax::Config_value_ptr named(const std::string& name, const syntax::Config_value_ptr& ident) {
    // A name with no value binding stays an identifier, so `o: other.v` dumps as ident(other.v).
    const syntax::Config_value_ptr* bound = find_value(values_, name);
    if (bound == nullptr) {
      return ident;
    }
    // The insert fails when the name is already on the current resolution path; with `let a = b`
    // and `let b = a`, resolving a reaches b and then a again, which throws.
    if (!resolving_.insert(name).second) {
      throw Check_error("cyclic value binding: " + name);
    }
    // resolving_ holds the chain of names being expanded, one recursion level each, so a long
    // chain of values naming values is capped at max_bracket_depth (256).
    if (resolving_.size() > static_cast<std::size_t>(max_bracket_depth)) {
      throw Check_error("nesting too deep");
    }
    // Resolved recursively, so `let b = n` used as `s: b` yields n's dictionary already carrying
    // prefix "n" from the inner call, and the check below then keeps that prefix.
    syntax::Config_value_ptr resolved = config(*bound);
    // Erased after use, so the same name may appear more than once, as in `s: n, l: [n, 2]`; only
    // a repeat on the current path is a cycle.
    resolving_.erase(name);
    const auto* dict = std::get_if<syntax::config::Dict>(&resolved->v);
    if (dict == nullptr ||
        std::any_of(dict->pairs.begin(), dict->pairs.end(),
                    [](const auto& p) { return p.first == "prefix"; })) {
      return resolved;
    }
    // For example, `let n = { x: 1 }` reached through an identifier becomes {prefix: "n", x: 1},
    // with the prefix first.
    syntax::Config_pairs with_prefix;
    with_prefix.reserve(dict->pairs.size() + 1);
    with_prefix.emplace_back("prefix", syntax::make_config({syntax::config::String{name}}));
    with_prefix.insert(with_prefix.end(), dict->pairs.begin(), dict->pairs.end());
    return syntax::make_config({syntax::config::Dict{std::move(with_prefix)}});
  }

  syntax::Config_pairs pairs(const syntax::Config_pairs& in) {
    syntax::Config_pairs out;
    out.reserve(in.size());
    for (const auto& [key, value] : in) {
      out.emplace_back(key, config(value));
    }
    return out;
  }

  // The pairs of the dictionary held by value binding `name`, resolved;
  // nullopt when there is no such value binding.
  std::optional<syntax::Config_pairs> dictionary_value(const std::string& name) {
    const syntax::Config_value_ptr* bound = find_value(values_, name);
    if (bound == nullptr) {
      return std::nullopt;
    }
    const auto* dict = std::get_if<syntax::config::Dict>(&(*bound)->v);
    if (dict == nullptr) {
      throw Check_error(name + ": expected dictionary value");
    }
    return pairs(dict->pairs);
  }

  syntax::Impl impl(const Pre_impl& pre) {
    return std::visit(
        overloaded{
            [&](const syntax::Impl& done) { return final_impl(done); },
            [&](const Value_ref& ref) -> syntax::Impl {
              // A bare name or `agent name` must be a dictionary value; unlike a tool reference,
              // it has no fallback to process bindings.
              auto config = dictionary_value(ref.name);
              if (!config) {
                throw Check_error("unknown value: " + ref.name);
              }
              return syntax::impl::Agent{std::move(*config)};
            },
            [&](const Tool_ref& ref) -> syntax::Impl {
              // A value binding wins over a process binding of the same name; only when no value
              // matches does a process name give Lower.
              if (auto config = dictionary_value(ref.name)) {
                return syntax::impl::Tool{std::move(*config)};
              }
              if (std::find(process_names_.begin(), process_names_.end(), ref.name) !=
                  process_names_.end()) {
                return syntax::impl::Lower{ref.name};
              }
              throw Check_error("tool " + ref.name + ": not a value binding or process binding");
            },
            [&](const Pre_sluice_ptr& body) -> syntax::Impl { return sluice(*body); },
        },
        pre);
  }

  // Agent and tool configurations are resolved; every other impl is kept.
  syntax::Impl final_impl(const syntax::Impl& impl) {
    // Only Agent and Tool configurations are resolved, so an identifier in an exec configuration
    // stays an identifier.
    if (const auto* agent = std::get_if<syntax::impl::Agent>(&impl)) {
      return syntax::impl::Agent{pairs(agent->config)};
    }
    if (const auto* tool = std::get_if<syntax::impl::Tool>(&impl)) {
      return syntax::impl::Tool{pairs(tool->config)};
    }
    return impl;
  }

  // Nested bindings are resolved with the same environment, and process_names_ holds only
  // top-level binding names, so a tool reference inside a body can lower only a top-level process.
  syntax::Impl sluice(const Pre_sluice& pre) {
    syntax::Sluice_body body;
    for (const Pre_binding& b : pre.bindings) {
      body.bindings.push_back(binding(b));
    }
    body.channels = pre.channels;
    body.spawns = pre.spawns;
    body.wiring = pre.wiring;
    body.session_wires = pre.session_wires;
    // seeded lists the seeded channels in declaration order, for example d then e.
    for (const syntax::Channel_decl& c : pre.channels) {
      if (c.seeded) {
        body.seeded.push_back(c.name);
      }
    }
    return syntax::impl::Sluice{pre.ports,
                                std::make_shared<const syntax::Sluice_body>(std::move(body))};
  }

  const Value_env& values_;
  const std::vector<std::string>& process_names_;
  // Value names being resolved, to stop at a value that refers to itself.
  std::set<std::string> resolving_;
};

}  // namespace

// Works in three passes: grouping, validation, then resolution. Because the value environment is
// complete before anything is resolved, a binding may use a value declared after it.
syntax::Raw_program collect(std::vector<Top_decl> decls) {
  syntax::Raw_program raw;
  std::vector<Pre_binding> bindings;
  std::vector<Value_binding> values;
  Value_env value_env;
  for (Top_decl& decl : decls) {
    std::visit(overloaded{
                   [&](syntax::Use_decl& use) { raw.uses.push_back(std::move(use)); },
                   [&](Module_decl& module) {
                     // Only the first module declaration counts; later ones are ignored, so
                     // "module m ... module n" gives m.
                     if (!raw.module_name) {
                       raw.module_name = std::move(module.name);
                     }
                   },
                   [&](syntax::Type_decl& type) { raw.program.types.push_back(std::move(type)); },
                   [&](syntax::Protocol_decl& protocol) {
                     raw.program.protocols.push_back(std::move(protocol));
                   },
                   [&](Pre_binding& binding) { bindings.push_back(std::move(binding)); },
                   [&](Value_binding& value) {
                     // The duplicate check ignores type annotations: `let v : int = 1` followed by
                     // `let v = {...}` is still a duplicate.
                     if (find_value(value_env, value.name) != nullptr) {
                       throw Check_error("duplicate value binding: " + value.name);
                     }
                     value_env.emplace_back(value.name, value.value);
                     values.push_back(std::move(value));
                   },
               },
               decl);
  }

  // Types, typed values and protocols are checked before any reference is
  // resolved; the validation module's own errors keep their messages.
  validation::Type_env types = validation::build_type_env(raw.program.types);
  // Untyped values are skipped; each typed value is converted to JSON and checked against its
  // type, and the first failing value ends the collection with the validator's text.
  for (const Value_binding& value : values) {
    if (!value.type) {
      continue;
    }
    validation::Validation_result result =
        validation::check(types, *value.type, validation::config_to_json(*value.value));
    if (!result.ok()) {
      throw Check_error("value " + value.name + ":\n" + validation::error_string(result.errors));
    }
  }
  // Protocol names are checked for duplicates before any single protocol is checked against the
  // types.
  validation::check_protocol_names(raw.program.protocols);
  for (const syntax::Protocol_decl& protocol : raw.program.protocols) {
    validation::check_protocol(types, protocol);
  }

  // Every top-level process name is gathered before resolving, so `tool c` may refer to a `let c`
  // written later.
  std::vector<std::string> process_names;
  process_names.reserve(bindings.size());
  for (const Pre_binding& b : bindings) {
    process_names.push_back(b.name);
  }
  Resolver resolver(value_env, process_names);
  for (const Pre_binding& b : bindings) {
    raw.program.bindings.push_back(resolver.binding(b));
  }
  return raw;
}

}  // namespace language::parser::detail
