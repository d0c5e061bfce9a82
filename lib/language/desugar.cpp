/*
 * Turns a sluice body into explicit channels and spawns, and adds and gathers agent telemetry at
 * program level. desugar seeds a fresh-name generator with every name already in use and lowers
 * session wires; typed alias ports in the wiring are rewritten first. It then either runs only the
 * final passes or hands the lowered result to lower_wiring. The final passes run in a fixed order:
 * ctrl_out patch, telemetry patch, then empty spawns for unmentioned channels. inject widens
 * stream-typed agent outputs with a json stream, and observe routes drained telemetry of main out
 * through one new boundary port.
 */
#include "lib/language/desugar.h"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "lib/language/desugar_internal.h"
#include "lib/language/overloaded.h"
#include "lib/language/printer.h"
#include "lib/language/session_lowering.h"
#include "lib/language/session_names.h"

namespace language::desugar {

using syntax::Binding;
using syntax::Channel_decl;
using syntax::Keyword;
using syntax::Positional;
using syntax::Sluice_body;
using syntax::Spawn_arg;
using syntax::Spawn_stmt;
using syntax::Type_expr_ptr;

namespace internal {

namespace {

// `s@name(T)` on a session alias is the port `name__<key of T>`.
syntax::Wiring_stmt plain_alias_ports(const std::unordered_set<std::string>& aliases,
                                      const syntax::Wiring_stmt& chain) {
  syntax::Wiring_stmt out;
  // Each input node yields exactly one output node, so the size is known up front.
  out.reserve(chain.size());
  for (const auto& node : chain) {
    // Only a Process node that names a session alias and carries a Typed_port is rewritten; plain
    // ports and non-alias processes fall through to the else branch and are reused as the same
    // node.
    if (const auto* p = std::get_if<syntax::wire::Process>(&node->v);
        p != nullptr && p->port && aliases.contains(p->name) &&
        std::holds_alternative<syntax::Typed_port>(*p->port)) {
      out.push_back(syntax::make_wire_node({syntax::wire::Process{
          p->name, syntax::Port{session_names::port_spec_name(*p->port)}}}));
    } else if (const auto* par = std::get_if<syntax::wire::Parallel>(&node->v)) {
      // Branches of a parallel group are rewritten recursively, so alias ports nested at any depth
      // of `(a * b)` groups are reached.
      syntax::wire::Parallel lowered;
      for (const auto& c : par->chains) {
        lowered.chains.push_back(plain_alias_ports(aliases, c));
      }
      out.push_back(syntax::make_wire_node({std::move(lowered)}));
    } else {
      out.push_back(node);
    }
  }
  return out;
}

}  // namespace

Session_lowering lower_session_wires(const validation::Type_env& env,
                                     const syntax::Program& program, const Binding& binding,
                                     lowering::Fresh& fresh, const Sluice_body& body) {
  // Without session wires there is nothing to alias, and the body is returned as a copy with empty
  // aliases and substitution.
  if (body.session_wires.empty()) {
    return Session_lowering{.body = body, .aliases = {}, .substitution = {}};
  }
  // Aliases keep session-wire order in the returned vector; the set built from them is only for
  // lookup.
  std::vector<std::string> aliases;
  for (const auto& w : body.session_wires) {
    aliases.push_back(w.bound);
  }
  Sluice_body plain = body;
  std::unordered_set<std::string> alias_set(aliases.begin(), aliases.end());
  for (auto& stmt : plain.wiring) {
    stmt = plain_alias_ports(alias_set, stmt);
  }
  // The boundary ports of the enclosing binding, for a session channel that
  // is one of them.
  auto find_port_type = [&](const std::string& port) -> std::optional<syntax::Type_expr_ptr> {
    const auto* sluice = std::get_if<syntax::impl::Sluice>(&binding.impl);
    if (sluice == nullptr || !binding.input || !binding.output) {
      return std::nullopt;
    }
    auto [ins, outs] =
        validation::split_port_names(env, *binding.input, *binding.output, sluice->ports);
    auto in_types = validation::port_element_types(env, *binding.input);
    auto out_types = validation::port_element_types(env, *binding.output);
    for (std::size_t i = 0; i < ins.size(); ++i) {
      if (ins[i] == port) {
        return in_types[i];
      }
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
      if (outs[i] == port) {
        return out_types[i];
      }
    }
    return std::nullopt;
  };
  session_lowering::Lowered_sessions lowered =
      session_lowering::desugar_session_wires(env, program, fresh, find_port_type, plain);
  return Session_lowering{.body = std::move(lowered.body),
                          .aliases = std::move(aliases),
                          .substitution = std::move(lowered.substitution)};
}

std::unordered_set<std::string> used_names(const std::vector<std::string>& ports,
                                           const syntax::Program& program,
                                           const Sluice_body& body) {
  // A set, so a name used as both port and channel, or by several bindings, is held once.
  std::unordered_set<std::string> used(ports.begin(), ports.end());
  for (const auto& b : body.bindings) {
    used.insert(b.name);
  }
  for (const auto& b : program.bindings) {
    used.insert(b.name);
  }
  for (const auto& c : body.channels) {
    used.insert(c.name);
  }
  return used;
}

Binding_index::Binding_index(const syntax::Program& program, const Sluice_body& body) {
  by_name_.reserve(body.bindings.size() + program.bindings.size());
  // Body bindings are inserted before program bindings, and try_emplace keeps the first entry. A
  // local binding therefore shadows a program binding of the same name. Keys are views into the
  // bindings' own names.
  for (const auto* list : {&body.bindings, &program.bindings}) {
    for (const auto& b : *list) {
      by_name_.try_emplace(b.name, &b);
    }
  }
}

const Binding* Binding_index::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

Sluice_body final_passes(const validation::Type_env& env, const syntax::Program& program,
                         lowering::Fresh& fresh, Sluice_body body) {
  // The writerless pass runs last so it sees every channel and spawn argument the two patches add.
  body = patch_ctrl_out(env, program, fresh, std::move(body));
  body = patch_telemetry(env, program, fresh, std::move(body));
  return insert_empty_for_writerless(std::move(body));
}

}  // namespace internal

namespace {

bool has_keyword(const Spawn_stmt& s, std::string_view port) {
  // Positional arguments never match; only a Keyword naming that port counts.
  return std::any_of(s.args.begin(), s.args.end(), [&](const Spawn_arg& a) {
    const auto* k = std::get_if<Keyword>(&a);
    return k != nullptr && k->port == port;
  });
}

const std::string& arg_channel(const Spawn_arg& a) {
  return std::visit(overloaded{
                        [](const Positional& p) -> const std::string& { return p.channel; },
                        [](const Keyword& k) -> const std::string& { return k.channel; },
                    },
                    a);
}

// The agent binding a spawn starts, or nullptr.
const Binding* spawned_agent(const internal::Binding_index& bindings, const Spawn_stmt& s) {
  const Binding* b = bindings.find(s.process);
  if (b == nullptr || !std::holds_alternative<syntax::impl::Agent>(b->impl)) {
    return nullptr;
  }
  return b;
}

Spawn_stmt empty_spawn(const std::string& channel) {
  return Spawn_stmt{.process = "empty", .args = {Positional{channel}}};
}

}  // namespace

Sluice_body desugar(const validation::Type_env& env, const syntax::Program& program,
                    const Binding& binding, const Sluice_body& body) {
  // Stays empty when binding is not a Sluice, so only bindings and channels seed the generator.
  std::vector<std::string> ports;
  if (const auto* s = std::get_if<syntax::impl::Sluice>(&binding.impl)) {
    ports = s->ports;
  }
  lowering::Fresh fresh = lowering::make_fresh(internal::used_names(ports, program, body));
  internal::Session_lowering lowered =
      internal::lower_session_wires(env, program, binding, fresh, body);
  // This tests the lowered body: session lowering can produce wiring, so a body that had only
  // session wires still goes through lower_wiring.
  if (lowered.body.wiring.empty() && lowered.body.session_wires.empty()) {
    return internal::final_passes(env, program, fresh, std::move(lowered.body));
  }
  return internal::lower_wiring(env, program, binding, lowered);
}

Sluice_body patch_ctrl_out(const validation::Type_env& env, const syntax::Program& program,
                           lowering::Fresh& fresh, Sluice_body body) {
  // The index points into body.bindings; the loop only changes spawns and channels, so its
  // pointers stay valid.
  const internal::Binding_index bindings(program, body);
  for (auto& s : body.spawns) {
    const Binding* agent = spawned_agent(bindings, s);
    // Skipped: processes that are not agents, or that already pass ctrl_out explicitly.
    if (agent == nullptr || has_keyword(s, "ctrl_out")) {
      continue;
    }
    auto info = lowering::agent_port_info(env, *agent);
    if (!info.control) {
      continue;
    }
    // Each patched spawn gets its own channel; two agents with control inputs yield two distinct
    // "wc" channels.
    std::string channel = fresh("wc");
    body.channels.push_back(Channel_decl{.name = channel, .type = *info.control});
    s.args.push_back(Keyword{"ctrl_out", channel});
  }
  return body;
}

Sluice_body patch_telemetry(const validation::Type_env& env, const syntax::Program& program,
                            lowering::Fresh& fresh, Sluice_body body) {
  // Drains are gathered apart and appended after the loop, since pushing onto body.spawns while s
  // refers into it could invalidate s.
  std::vector<Spawn_stmt> drains;
  const internal::Binding_index bindings(program, body);
  for (auto& s : body.spawns) {
    const Binding* agent = spawned_agent(bindings, s);
    if (agent == nullptr || has_keyword(s, "telemetry")) {
      continue;
    }
    auto info = lowering::agent_port_info(env, *agent);
    if (!info.telemetry) {
      continue;
    }
    std::string channel = fresh("wc");
    body.channels.push_back(Channel_decl{.name = channel, .type = *info.telemetry});
    drains.push_back(empty_spawn(channel));
    s.args.push_back(Keyword{"telemetry", channel});
  }
  body.spawns.insert(body.spawns.end(), drains.begin(), drains.end());
  return body;
}

Sluice_body insert_empty_for_writerless(Sluice_body body) {
  std::unordered_set<std::string> mentioned;
  // Every channel named by any argument, positional or keyword, of any spawn.
  for (const auto& s : body.spawns) {
    for (const auto& a : s.args) {
      mentioned.insert(arg_channel(a));
    }
  }
  for (const auto& c : body.channels) {
    // With channels a and b and only a used by a spawn, empty(b) is appended. Inserting the name
    // prevents a second empty spawn when a channel is declared twice.
    if (!mentioned.contains(c.name)) {
      body.spawns.push_back(empty_spawn(c.name));
      mentioned.insert(c.name);
    }
  }
  return body;
}

syntax::Program inject(const validation::Type_env& env, const syntax::Program& program) {
  syntax::Program out = program;
  for (auto& b : out.bindings) {
    // Only agents with an output annotation are candidates.
    if (!std::holds_alternative<syntax::impl::Agent>(b.impl) || !b.output) {
      continue;
    }
    auto r = validation::resolve(env, *b.output);
    // The resolved type decides, but the written output is wrapped, so an output !int becomes
    // (!int, !json). A product output is not a stream and is left alone.
    if (!std::holds_alternative<syntax::type::Stream>(r->v)) {
      continue;
    }
    b.output = syntax::make_product(
        {*b.output, syntax::make_stream(syntax::make_prim(syntax::Prim::json))});
  }
  return out;
}

Binding observe(const validation::Type_env& env, const syntax::Program& program,
                const Observation& observation, const Binding& main) {
  const auto* sluice = std::get_if<syntax::impl::Sluice>(&main.impl);
  if (sluice == nullptr) {
    throw Desugar_error("observe: main binding must have Sluice implementation");
  }
  Sluice_body body = *sluice->body;

  // Matches exactly `empty(c)` with a single positional argument, returning a pointer to c inside
  // the spawn.
  auto is_empty_of = [](const Spawn_stmt& s) -> const std::string* {
    if (s.process != "empty" || s.args.size() != 1) {
      return nullptr;
    }
    const auto* p = std::get_if<Positional>(&s.args[0]);
    return p == nullptr ? nullptr : &p->channel;
  };
  std::unordered_set<std::string> drained;
  for (const auto& s : body.spawns) {
    if (const std::string* c = is_empty_of(s)) {
      drained.insert(*c);
    }
  }
  std::vector<std::string> collected;
  // Drain spawns themselves are skipped so their channel argument is not mistaken for a producer.
  for (const auto& s : body.spawns) {
    if (is_empty_of(s) != nullptr) {
      continue;
    }
    for (const auto& a : s.args) {
      const auto* k = std::get_if<Keyword>(&a);
      // A channel is collected only when passed to observation.port and drained by an empty spawn.
      // The vector keeps first-seen order and the find keeps it free of duplicates.
      if (k == nullptr || k->port != observation.port || !drained.contains(k->channel) ||
          std::find(collected.begin(), collected.end(), k->channel) != collected.end()) {
        continue;
      }
      auto decl = std::find_if(body.channels.begin(), body.channels.end(),
                               [&](const Channel_decl& c) { return c.name == k->channel; });
      if (decl == body.channels.end()) {
        throw Desugar_error("observe: channel '" + k->channel + "' not found in declarations");
      }
      // A drained channel of the wrong type aborts the whole observation instead of being skipped.
      if (!validation::type_eq(env, decl->type, observation.type)) {
        throw Desugar_error("observe: channel '" + k->channel + "' has type " +
                            printer::pp_type_expr(decl->type) + ", expected " +
                            printer::pp_type_expr(observation.type));
      }
      collected.push_back(k->channel);
    }
  }
  // No unconnected telemetry: main is returned unchanged, without the extra port.
  if (collected.empty()) {
    return main;
  }
  auto is_collected = [&](const std::string& c) {
    return std::find(collected.begin(), collected.end(), c) != collected.end();
  };
  // Only drains of collected channels are removed; empty spawns of other channels stay.
  std::erase_if(body.spawns, [&](const Spawn_stmt& s) {
    const std::string* c = is_empty_of(s);
    return c != nullptr && is_collected(*c);
  });

  // One channel is renamed in place, e.g. a declaration wc1 and `telemetry=wc1` both become
  // observation.channel, and no merge node is needed.
  if (collected.size() == 1) {
    const std::string& old = collected.front();
    for (auto& c : body.channels) {
      if (c.name == old) {
        c.name = observation.channel;
      }
    }
    for (auto& s : body.spawns) {
      for (auto& a : s.args) {
        std::visit(overloaded{
                       [&](Positional& p) {
                         if (p.channel == old) {
                           p.channel = observation.channel;
                         }
                       },
                       [&](Keyword& k) {
                         if (k.channel == old) {
                           k.channel = observation.channel;
                         }
                       },
                   },
                   a);
      }
    }
  } else {
    lowering::Fresh fresh =
        lowering::make_fresh(internal::used_names(sluice->ports, program, body));
    body.channels.push_back(Channel_decl{.name = observation.channel, .type = observation.type});
    // Several channels feed a merge_all node built by build_homo whose output is the new
    // observation.channel, declared just above.
    lowering::build_homo("merge_all", fresh, body.channels, observation.type, body.spawns,
                         observation.channel, collected);
  }

  Binding out = main;
  std::vector<std::string> ports = sluice->ports;
  // The new port goes last, matching the telemetry stream appended as the last output factor
  // below.
  ports.push_back(observation.channel);
  out.impl = syntax::impl::Sluice{.ports = std::move(ports),
                                  .body = std::make_shared<const Sluice_body>(std::move(body))};
  if (!main.output) {
    throw Desugar_error("binding '" + main.name + "' has no type annotation");
  }
  auto telemetry = syntax::make_stream(observation.type);
  auto resolved = validation::resolve(env, *main.output);
  // A product output is extended flat, (A, B) becoming (A, B, !T), using the resolved factors. Any
  // other output becomes the pair (output, !T).
  if (const auto* p = std::get_if<syntax::type::Product>(&resolved->v)) {
    auto factors = p->factors;
    factors.push_back(telemetry);
    out.output = syntax::make_product(std::move(factors));
  } else {
    out.output = syntax::make_product({*main.output, telemetry});
  }
  return out;
}

}  // namespace language::desugar
