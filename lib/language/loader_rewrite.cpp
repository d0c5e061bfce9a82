// Qualification of a module's names: the pure tree rewriting half of the
// loader.
#include "lib/language/loader.h"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "lib/language/overloaded.h"

namespace language::loader {

namespace syn = language::syntax;

namespace {

// Rewrites a binding; top-level names are always prefixed, nested ones only
// when the module defines them.
syn::Binding rewrite_binding(std::string_view module, const Defined_names& defined,
                             const syn::Binding& binding, bool top_level) {
  syn::Binding out;
  // Top-level names are prefixed unconditionally. A nested binding in a sluice body is prefixed
  // only if it matches a top-level name: in module m defining f, a nested f becomes m.f while a
  // nested g stays g.
  out.name = top_level ? std::string(module) + "." + binding.name
                       : qualify(module, defined, binding.name);
  // Annotation names are kept; only their values are rewritten, so an Ident naming a module
  // declaration gets the prefix.
  out.annotations.reserve(binding.annotations.size());
  for (const auto& [name, value] : binding.annotations) {
    out.annotations.emplace_back(name, rewrite_config_value(module, defined, value));
  }
  // input and output are optional, and an absent one stays absent.
  if (binding.input) {
    out.input = rewrite_type_expr(module, defined, *binding.input);
  }
  if (binding.output) {
    out.output = rewrite_type_expr(module, defined, *binding.output);
  }
  // The impl is rewritten for nested bindings too, so their sluice bodies are qualified
  // recursively.
  out.impl = rewrite_impl(module, defined, binding.impl);
  return out;
}

syn::Wiring_stmt rewrite_wiring_stmt(std::string_view module, const Defined_names& defined,
                                     const syn::Wiring_stmt& stmt) {
  syn::Wiring_stmt out;
  out.reserve(stmt.size());
  for (const auto& node : stmt) {
    out.push_back(rewrite_wire_node(module, defined, node));
  }
  return out;
}

syn::Sluice_body rewrite_body(std::string_view module, const Defined_names& defined,
                              const syn::Sluice_body& body) {
  syn::Sluice_body out;
  for (const auto& binding : body.bindings) {
    out.bindings.push_back(rewrite_binding(module, defined, binding, /*top_level=*/false));
  }
  for (const auto& channel : body.channels) {
    // Channel names and the seeded flag are copied as they are; only the channel's type is
    // rewritten.
    out.channels.push_back(syn::Channel_decl{
        .name = channel.name,
        .type = rewrite_type_expr(module, defined, channel.type),
        .seeded = channel.seeded,
    });
  }
  for (const auto& spawn : body.spawns) {
    out.spawns.push_back(rewrite_spawn(module, defined, spawn));
  }
  for (const auto& stmt : body.wiring) {
    out.wiring.push_back(rewrite_wiring_stmt(module, defined, stmt));
  }
  for (const auto& wire : body.session_wires) {
    // The wire is copied whole and only its protocol is replaced, so its channels and aliases stay
    // as written.
    syn::Session_wire rewritten = wire;
    rewritten.protocol = qualify(module, defined, wire.protocol);
    out.session_wires.push_back(std::move(rewritten));
  }
  out.seeded = body.seeded;
  return out;
}

std::vector<std::pair<std::string, syn::Session_type_ptr>> rewrite_branches(
    std::string_view module, const Defined_names& defined,
    const std::vector<std::pair<std::string, syn::Session_type_ptr>>& branches) {
  std::vector<std::pair<std::string, syn::Session_type_ptr>> out;
  out.reserve(branches.size());
  for (const auto& [label, session] : branches) {
    // Branch labels are kept; only the session behind each label is rewritten.
    out.emplace_back(label, rewrite_session_type(module, defined, session));
  }
  return out;
}

}  // namespace

Defined_names defined_names(const syn::Program& program) {
  // The set removes duplicates, so a type and a binding with the same name give one entry. Its
  // std::less<> comparator lets qualify look up a string_view without building a string.
  Defined_names names;
  for (const auto& decl : program.types) {
    names.insert(decl.name);
  }
  for (const auto& decl : program.protocols) {
    names.insert(decl.name);
  }
  for (const auto& binding : program.bindings) {
    names.insert(binding.name);
  }
  return names;
}

// Surface and core programs share one tree type; only binding types differ.
Defined_names defined_surface_names(const syn::Program& program) { return defined_names(program); }

std::string qualify(std::string_view module, const Defined_names& defined, std::string_view name) {
  // For example, qualify("m", {"T"}, "T") is "m.T", while "int" or any other name the module does
  // not define is returned unchanged.
  if (defined.find(name) == defined.end()) {
    return std::string(name);
  }
  std::string out(module);
  out += '.';
  out += name;
  return out;
}

syn::Type_expr_ptr rewrite_type_expr(std::string_view module, const Defined_names& defined,
                                     const syn::Type_expr_ptr& type) {
  auto each = [&](const std::vector<syn::Type_expr_ptr>& types) {
    std::vector<syn::Type_expr_ptr> out;
    out.reserve(types.size());
    for (const auto& t : types) {
      out.push_back(rewrite_type_expr(module, defined, t));
    }
    return out;
  };
  // Unit and Prim hand back the input pointer itself. Every other node is rebuilt, and the input
  // tree is not modified.
  return std::visit(
      overloaded{
          [&](const syn::type::Unit&) { return type; },
          [&](const syn::type::Prim&) { return type; },
          [&](const syn::type::Record& r) {
            // Field names and optional flags are kept; only field types are rewritten.
            std::vector<syn::Field> fields;
            fields.reserve(r.fields.size());
            for (const auto& field : r.fields) {
              fields.push_back(syn::Field{
                  .name = field.name,
                  .type = rewrite_type_expr(module, defined, field.type),
                  .optional = field.optional,
              });
            }
            return syn::make_record(std::move(fields));
          },
          [&](const syn::type::List& l) {
            return syn::make_list(rewrite_type_expr(module, defined, l.element));
          },
          [&](const syn::type::Stream& s) {
            return syn::make_stream(rewrite_type_expr(module, defined, s.inner));
          },
          [&](const syn::type::Named& n) {
            // This is the only place a type name is qualified; every other case just recurses.
            return syn::make_named(qualify(module, defined, n.name));
          },
          [&](const syn::type::Sum& s) { return syn::make_sum(each(s.variants)); },
          [&](const syn::type::Product& p) { return syn::make_product(each(p.factors)); },
      },
      type->v);
}

syn::Session_type_ptr rewrite_session_type(std::string_view module, const Defined_names& defined,
                                           const syn::Session_type_ptr& session) {
  // End and Loop carry no names and are returned as they are. Send and Recv rewrite both the
  // message type and the continuation.
  return std::visit(
      overloaded{
          [&](const syn::session::End&) { return session; },
          [&](const syn::session::Loop&) { return session; },
          [&](const syn::session::Send& s) {
            return syn::make_session({syn::session::Send{
                rewrite_type_expr(module, defined, s.message),
                rewrite_session_type(module, defined, s.next)}});
          },
          [&](const syn::session::Recv& r) {
            return syn::make_session({syn::session::Recv{
                rewrite_type_expr(module, defined, r.message),
                rewrite_session_type(module, defined, r.next)}});
          },
          [&](const syn::session::Select& s) {
            return syn::make_session(
                {syn::session::Select{rewrite_branches(module, defined, s.branches)}});
          },
          [&](const syn::session::Offer& o) {
            return syn::make_session(
                {syn::session::Offer{rewrite_branches(module, defined, o.branches)}});
          },
      },
      session->v);
}

syn::Config_value_ptr rewrite_config_value(std::string_view module, const Defined_names& defined,
                                           const syn::Config_value_ptr& value) {
  // Strings, numbers and booleans come back unchanged. Lists and dictionaries recurse into their
  // items.
  return std::visit(
      overloaded{
          [&](const syn::config::String&) { return value; },
          [&](const syn::config::Number&) { return value; },
          [&](const syn::config::Bool&) { return value; },
          [&](const syn::config::List& l) {
            std::vector<syn::Config_value_ptr> items;
            items.reserve(l.items.size());
            for (const auto& item : l.items) {
              items.push_back(rewrite_config_value(module, defined, item));
            }
            return syn::make_config({syn::config::List{std::move(items)}});
          },
          [&](const syn::config::Dict& d) {
            // Dictionary keys are kept as text, since rewrite_config_list touches only values.
            return syn::make_config(
                {syn::config::Dict{rewrite_config_list(module, defined, d.pairs)}});
          },
          [&](const syn::config::Ident& i) {
            // A bare identifier in configuration is treated like a name reference: it is qualified
            // when the module defines it.
            return syn::make_config({syn::config::Ident{qualify(module, defined, i.name)}});
          },
      },
      value->v);
}

syn::Config_pairs rewrite_config_list(std::string_view module, const Defined_names& defined,
                                      const syn::Config_pairs& pairs) {
  syn::Config_pairs out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    out.emplace_back(key, rewrite_config_value(module, defined, value));
  }
  return out;
}

syn::Spawn_stmt rewrite_spawn(std::string_view module, const Defined_names& defined,
                              const syn::Spawn_stmt& spawn) {
  // Only the spawned process name is qualified; the arguments are copied verbatim.
  return syn::Spawn_stmt{.process = qualify(module, defined, spawn.process), .args = spawn.args};
}

syn::Port_spec rewrite_port_spec(std::string_view module, const Defined_names& defined,
                                 const syn::Port_spec& port) {
  // An untyped port has nothing to rewrite. A typed port keeps its name and has its type
  // rewritten.
  return std::visit(overloaded{
                        [&](const syn::Port& p) -> syn::Port_spec { return p; },
                        [&](const syn::Typed_port& p) -> syn::Port_spec {
                          return syn::Typed_port{
                              .name = p.name, .type = rewrite_type_expr(module, defined, p.type)};
                        },
                    },
                    port);
}

syn::Wire_node_ptr rewrite_wire_node(std::string_view module, const Defined_names& defined,
                                     const syn::Wire_node_ptr& node) {
  return std::visit(
      overloaded{
          [&](const syn::wire::Process& p) {
            // The process name is qualified. The optional port is rewritten only when present, and
            // otherwise stays empty.
            syn::wire::Process out{.name = qualify(module, defined, p.name), .port = {}};
            if (p.port) {
              out.port = rewrite_port_spec(module, defined, *p.port);
            }
            return syn::make_wire_node({std::move(out)});
          },
          [&](const syn::wire::Filter&) { return node; },
          [&](const syn::wire::Map&) { return node; },
          [&](const syn::wire::Parallel& p) {
            // Each parallel chain is rewritten node by node through rewrite_wiring_stmt.
            std::vector<syn::Wiring_stmt> chains;
            chains.reserve(p.chains.size());
            for (const auto& chain : p.chains) {
              chains.push_back(rewrite_wiring_stmt(module, defined, chain));
            }
            return syn::make_wire_node({syn::wire::Parallel{std::move(chains)}});
          },
      },
      node->v);
}

syn::Impl rewrite_impl(std::string_view module, const Defined_names& defined,
                       const syn::Impl& impl) {
  return std::visit(
      overloaded{
          [&](const syn::Structural&) { return impl; },
          [&](const syn::impl::Agent& a) -> syn::Impl {
            return syn::impl::Agent{rewrite_config_list(module, defined, a.config)};
          },
          [&](const syn::impl::Exec& e) -> syn::Impl {
            return syn::impl::Exec{rewrite_config_list(module, defined, e.config)};
          },
          [&](const syn::impl::Sluice& s) -> syn::Impl {
            // Ports are copied. The body is rewritten into a new shared pointer to const, so the
            // original body is left untouched.
            return syn::impl::Sluice{
                .ports = s.ports,
                .body = std::make_shared<const syn::Sluice_body>(
                    rewrite_body(module, defined, *s.body)),
            };
          },
          [&](const syn::impl::Map&) { return impl; },
          [&](const syn::impl::Filter&) { return impl; },
          [&](const syn::impl::Project&) { return impl; },
          [&](const syn::impl::Narrow& n) -> syn::Impl {
            return syn::impl::Narrow{rewrite_type_expr(module, defined, n.target)};
          },
          [&](const syn::impl::Tool& t) -> syn::Impl {
            return syn::impl::Tool{rewrite_config_list(module, defined, t.config)};
          },
          [&](const syn::impl::Lower& l) -> syn::Impl {
            // The lowered process name is qualified like a spawn target.
            return syn::impl::Lower{qualify(module, defined, l.process)};
          },
          [&](const syn::impl::Builtin&) { return impl; },
          [&](const syn::impl::Tagger&) { return impl; },
          [&](const syn::impl::Choice_tagger&) { return impl; },
          [&](const syn::impl::Log&) { return impl; },
      },
      impl);
}

// A surface impl has no Choice_tagger, otherwise the trees are the same.
syn::Impl rewrite_surface_impl(std::string_view module, const Defined_names& defined,
                               const syn::Impl& impl) {
  // Delegates to rewrite_impl, whose cases cover both forms of impl.
  return rewrite_impl(module, defined, impl);
}

syn::Program rewrite_program(std::string_view module, const syn::Program& program) {
  // defined is taken from the unrewritten program, so references are matched against the module's
  // unqualified names.
  const Defined_names defined = defined_names(program);
  syn::Program out;
  out.types.reserve(program.types.size());
  // Declaration names get the prefix unconditionally, since each one is in defined anyway. Types,
  // protocols and bindings keep their order.
  for (const auto& decl : program.types) {
    out.types.push_back(syn::Type_decl{
        .name = std::string(module) + "." + decl.name,
        .type = rewrite_type_expr(module, defined, decl.type),
    });
  }
  out.protocols.reserve(program.protocols.size());
  for (const auto& decl : program.protocols) {
    out.protocols.push_back(syn::Protocol_decl{
        .name = std::string(module) + "." + decl.name,
        .session = rewrite_session_type(module, defined, decl.session),
    });
  }
  out.bindings.reserve(program.bindings.size());
  for (const auto& binding : program.bindings) {
    out.bindings.push_back(rewrite_binding(module, defined, binding, /*top_level=*/true));
  }
  return out;
}

syn::Program rewrite_surface_program(std::string_view module, const syn::Program& program) {
  // The two forms share one tree type, so the surface rewrite is the core rewrite.
  return rewrite_program(module, program);
}

}  // namespace language::loader
