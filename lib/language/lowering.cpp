/*
 * Lowering helpers that expand implicit wiring into explicit channel declarations, bindings and
 * spawns. A Fresh generator is passed by reference into build_homo and insert_debug_tap, so every
 * name they add comes from one counter and cannot clash with names already in use. agent_port_info
 * reads an agent's annotated stream types through the validation environment, and
 * resolve_qualified_names rewrites wiring chains into qualified process names. The appending
 * helpers only push onto the caller's vectors; rewrite_spawn_inputs returns a modified copy.
 */
#include "lib/language/lowering.h"

#include <cstdlib>
#include <variant>

#include "lib/language/overloaded.h"

namespace language::lowering {

using syntax::Binding;
using syntax::Channel_decl;
using syntax::Positional;
using syntax::Spawn_stmt;
using syntax::Type_expr_ptr;
using syntax::Wire_node_ptr;
using syntax::Wiring_stmt;

// Tries counter values in turn until a candidate is neither among the names in use nor already
// returned. The counter advances on every try, so a rejected name still uses up its number.
// Example: with "__wc1" in use, two calls with "wc" give "__wc0" and then, skipping 1, "__wc2".
std::string Fresh::operator()(std::string_view prefix) {
  for (;;) {
    std::string candidate = "__" + std::string(prefix) + std::to_string(counter_);
    ++counter_;
    // drawn_ catches repeats across prefixes: "cp1" at count 0 and "cp" at count 10 both spell
    // "__cp10", and the insert fails for the second.
    if (!used().contains(candidate) && drawn_.insert(candidate).second) {
      return candidate;
    }
  }
}

// Copies the names into the generator, so later changes to the caller's set are not seen.
Fresh make_fresh(std::unordered_set<std::string> used_names) {
  return Fresh(std::move(used_names));
}

// Keeps only a pointer, so names added to the set afterwards are skipped too; the set must outlive
// the generator.
Fresh borrow_fresh(const std::unordered_set<std::string>& used_names) {
  return Fresh(&used_names);
}

std::optional<std::string> strip_prefix(std::string_view prefix, std::string_view s) {
  // Strictly longer: s equal to prefix gives nullopt rather than an empty string, and an empty
  // prefix returns any non-empty s whole.
  if (s.size() > prefix.size() && s.starts_with(prefix)) {
    return std::string(s.substr(prefix.size()));
  }
  return std::nullopt;
}

namespace {

// Returns a reference into t, so the result lives only as long as the binding's optional does.
const Type_expr_ptr& annotated(const std::optional<Type_expr_ptr>& t, const Binding& b) {
  if (!t) {
    throw Desugar_error("binding '" + b.name + "' has no type annotation");
  }
  return *t;
}

// The element type of a stream, or the type itself when it is not one.
Type_expr_ptr element_of(const validation::Type_env& env, const Type_expr_ptr& t) {
  // Only the resolved form is inspected; a non-stream type is returned as written, unresolved.
  auto r = validation::resolve(env, t);
  if (const auto* s = std::get_if<syntax::type::Stream>(&r->v)) {
    return s->inner;
  }
  return t;
}

// (data element, second element) of one side of an agent.
std::pair<Type_expr_ptr, std::optional<Type_expr_ptr>> agent_side(const validation::Type_env& env,
                                                                  const Binding& b,
                                                                  const Type_expr_ptr& t,
                                                                  std::string_view side) {
  auto r = validation::resolve(env, t);
  const auto* p = std::get_if<syntax::type::Product>(&r->v);
  // A non-product side is one data stream with no second element.
  if (p == nullptr) {
    return {element_of(env, t), std::nullopt};
  }
  // A pair qualifies only with exactly two factors that each resolve to a stream. Any other
  // product, including a pair with a non-stream factor, throws with the factor count in the
  // message.
  bool two_streams = p->factors.size() == 2;
  for (const auto& f : p->factors) {
    if (!std::holds_alternative<syntax::type::Stream>(validation::resolve(env, f)->v)) {
      two_streams = false;
    }
  }
  if (!two_streams) {
    throw Desugar_error("agent '" + b.name + "' has " + std::to_string(p->factors.size()) + " " +
                        std::string(side) + " streams; only 1 or 2 supported");
  }
  // The first stream carries data, the second control on the input side or telemetry on the output
  // side.
  return {element_of(env, p->factors[0]), element_of(env, p->factors[1])};
}

}  // namespace

Agent_ports agent_port_info(const validation::Type_env& env, const Binding& binding) {
  // The input side yields data input and control, the output side data output and telemetry; a
  // missing annotation throws before its side is examined.
  auto [input, control] = agent_side(env, binding, annotated(binding.input, binding), "input");
  auto [output, telemetry] = agent_side(env, binding, annotated(binding.output, binding), "output");
  return Agent_ports{.input = input, .output = output, .control = control, .telemetry = telemetry};
}

void build_homo(std::string_view kind, Fresh& fresh, std::vector<Channel_decl>& channels,
                const Type_expr_ptr& type, std::vector<Spawn_stmt>& spawns,
                const std::string& output, const std::vector<std::string>& inputs) {
  // Zero or one input emits nothing, so output is not connected to anything by this call.
  if (inputs.size() < 2) {
    return;
  }
  // acc holds everything merged so far, and each step merges it with the next input. With inputs
  // a, b, c: kind(a, b, __wcN), then kind(__wcN, c, output), one fresh channel for k-2 = 1.
  std::string acc = inputs[0];
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    std::string out;
    // Only the last merge writes the caller's output; earlier ones write a fresh channel declared
    // with the given type.
    if (i + 1 == inputs.size()) {
      out = output;
    } else {
      out = fresh("wc");
      channels.push_back(Channel_decl{.name = out, .type = type});
    }
    spawns.push_back(Spawn_stmt{.process = std::string(kind),
                                .args = {Positional{acc}, Positional{inputs[i]}, Positional{out}}});
    acc = out;
  }
}

std::string insert_debug_tap(Fresh& fresh, std::string_view label, const Type_expr_ptr& type,
                             const std::string& channel, std::vector<Channel_decl>& channels,
                             std::vector<Binding>& bindings, std::vector<Spawn_stmt>& spawns) {
  // Names are drawn in this fixed order, so on a new generator they are numbered 0 to 4 as db, dl,
  // ln, lc, ll.
  std::string db = fresh("sw_db");
  std::string dl = fresh("sw_dl");
  std::string ln = fresh("sw_ln");
  std::string lc = fresh("sw_lc");
  std::string ll = fresh("sw_ll");
  // db is what downstream reads, dl feeds the logger, and ln is the unit sink for the logger's
  // output.
  channels.push_back(Channel_decl{.name = db, .type = type});
  channels.push_back(Channel_decl{.name = dl, .type = type});
  channels.push_back(Channel_decl{.name = ln, .type = syntax::make_unit()});
  // The copy binding duplicates each element of the tapped channel onto db and dl.
  bindings.push_back(Binding{.name = lc,
                             .annotations = {},
                             .input = syntax::make_stream(type),
                             .output = syntax::make_stream(syntax::make_product({type, type})),
                             .impl = syntax::Structural::copy});
  bindings.push_back(Binding{.name = ll,
                             .annotations = {},
                             .input = syntax::make_stream(type),
                             .output = syntax::make_stream(syntax::make_unit()),
                             .impl = syntax::impl::Log{std::string(label)}});
  spawns.push_back(
      Spawn_stmt{.process = lc, .args = {Positional{channel}, Positional{db}, Positional{dl}}});
  // The logger consumes dl and writes to ln, which no spawn here reads.
  spawns.push_back(Spawn_stmt{.process = ll, .args = {Positional{dl}, Positional{ln}}});
  return db;
}

Spawn_stmt rewrite_spawn_inputs(const Substitution& substitution, const Spawn_stmt& spawn) {
  // Linear scan: the first pair whose source matches wins, and later pairs for the same channel
  // are ignored.
  auto replace = [&](const std::string& channel) {
    for (const auto& [from, to] : substitution) {
      if (from == channel) {
        return to;
      }
    }
    return channel;
  };
  Spawn_stmt out = spawn;
  // Stops one short of the end, so the last argument, positional or keyword, keeps its channel; an
  // empty argument list is returned unchanged.
  for (std::size_t i = 0; i + 1 < out.args.size(); ++i) {
    std::visit(overloaded{
                   [&](Positional& a) { a.channel = replace(a.channel); },
                   [&](syntax::Keyword& a) { a.channel = replace(a.channel); },
               },
               out.args[i]);
  }
  return out;
}

namespace {

// The field of a one-field projection `.f`.
std::optional<std::string> projected_field(const Wire_node_ptr& n) {
  // Only a Map whose expression is a path of exactly one part counts; longer paths and other maps
  // give nullopt.
  const auto* m = std::get_if<syntax::wire::Map>(&n->v);
  if (m == nullptr) {
    return std::nullopt;
  }
  const auto* p = std::get_if<syntax::expr::Path>(&m->expr->v);
  if (p == nullptr || p->parts.size() != 1) {
    return std::nullopt;
  }
  return p->parts[0];
}

Wiring_stmt resolve_chain(const std::function<bool(std::string_view)>& is_entity,
                          const std::function<bool(std::string_view)>& is_qualified,
                          const Wiring_stmt& chain) {
  Wiring_stmt out;
  for (const auto& node : chain) {
    // Parallel nodes are rebuilt with each branch resolved independently. A projection right after
    // a parallel node never collapses, since the previous node is then not a process.
    if (const auto* par = std::get_if<syntax::wire::Parallel>(&node->v)) {
      syntax::wire::Parallel p;
      for (const auto& c : par->chains) {
        p.chains.push_back(resolve_chain(is_entity, is_qualified, c));
      }
      out.push_back(syntax::make_wire_node({std::move(p)}));
      continue;
    }
    // The last kept node is the candidate head, so the first node of a chain is never merged away.
    if (!out.empty()) {
      const auto* proc = std::get_if<syntax::wire::Process>(&out.back()->v);
      auto field = projected_field(node);
      // The head must be a process with no port and not a known entity, and the joined name must
      // be accepted as qualified.
      if (proc != nullptr && !proc->port && field && !is_entity(proc->name)) {
        std::string qualified = proc->name + "." + *field;
        if (is_qualified(qualified)) {
          // The head is replaced and the projection dropped, so the next projection sees the
          // longer name: m, .a, .b, .c with m.a and m.a.b qualified becomes m.a.b, .c.
          out.back() = syntax::make_wire_node({syntax::wire::Process{qualified, std::nullopt}});
          continue;
        }
      }
    }
    out.push_back(node);
  }
  return out;
}

}  // namespace

std::vector<Wiring_stmt> resolve_qualified_names(
    const std::function<bool(std::string_view)>& is_entity,
    const std::function<bool(std::string_view)>& is_qualified,
    const std::vector<Wiring_stmt>& wiring) {
  std::vector<Wiring_stmt> out;
  out.reserve(wiring.size());
  for (const auto& w : wiring) {
    out.push_back(resolve_chain(is_entity, is_qualified, w));
  }
  return out;
}

bool debug_enabled() {
  const char* v = std::getenv("PIPELINE_DEBUG");
  // Any other value, including unset, empty or "true", leaves debugging off.
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace language::lowering
