// The wiring lowering proper: walks the wiring statements into a graph of
// nodes (boundary ports, channels, processes, synthesised map and filter
// bindings, barrier instances) and edges, then gives every edge a channel,
// adding copy chains for fan-out, merge trees and barriers for fan-in, and
// one spawn per process.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "lib/language/desugar.h"
#include "lib/language/desugar_internal.h"
#include "lib/language/expr_typing.h"
#include "lib/language/overloaded.h"
#include "lib/language/printer.h"

namespace language::desugar::internal {

namespace {

using syntax::Binding;
using syntax::Channel_decl;
using syntax::Keyword;
using syntax::Positional;
using syntax::Sluice_body;
using syntax::Spawn_arg;
using syntax::Spawn_stmt;
using syntax::Type_expr_ptr;
using syntax::Wiring_stmt;

// An open endpoint of a chain: the node the next step reads from and the
// element type it carries.
struct Pred {
  std::string node;
  Type_expr_ptr type;
};
using Preds = std::vector<Pred>;

struct Edge {
  std::string source;
  std::string dest;
  std::optional<std::string> dest_port;
  Type_expr_ptr type;
  // The channel that carries the edge, set when fan-out is realised.
  std::string channel;
};

// A destination: a node and, when the wiring addressed one, its port.
using Dest_key = std::pair<std::string, std::optional<std::string>>;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += items[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& items, const std::string& x) {
  return std::find(items.begin(), items.end(), x) != items.end();
}

std::string port_name(const syntax::Port_spec& p) {
  return std::visit(overloaded{
                        [](const syntax::Port& x) { return x.name; },
                        [](const syntax::Typed_port& x) { return x.name; },
                    },
                    p);
}

class Wiring_lowering : private Wiring_names {
 public:
  Wiring_lowering(const validation::Type_env& env, const syntax::Program& program,
                  const Binding& binding, const syntax::impl::Sluice& sluice,
                  const Session_lowering& lowered)
      : Wiring_names(env, program, binding, sluice, lowered),
        fresh_(lowering::make_fresh(used_names(sluice.ports, program, lowered.body))) {}

  // The stages must run in this order: prescanning declares the source-port channels before the
  // walk looks them up, and collect_incoming fills incoming_, which writes_boundary_directly reads
  // during fan-out. Fan-out sets each edge's channel, which fan-in reads. Fan-in fills input_of_
  // and barrier_inputs_, which the spawn emitters read.
  Sluice_body run() {
    build_tables();
    // Qualified names are resolved against is_entity and is_qualified_prefix before anything is
    // scanned, so every later step sees resolved names.
    auto wiring = lowering::resolve_qualified_names(
        [&](std::string_view n) { return is_entity(std::string(n)); },
        [&](std::string_view n) { return is_qualified_prefix(std::string(n)); }, body_.wiring);
    for (const auto& stmt : wiring) {
      prescan_source_ports(stmt, false);
    }
    create_source_port_channels();
    for (std::size_t i = 0; i < wiring.size(); ++i) {
      // Each statement starts with no open endpoints, and its 1-based label prefixes any error
      // raised while walking it.
      walk_into(wiring[i], {}, "wiring " + std::to_string(i + 1));
    }
    collect_incoming();
    realise_fan_out();
    realise_fan_in();
    emit_process_spawns();
    return assemble();
  }

 private:
  // ------------------------------------------------------------ source ports

  // Finds the addressed source ports in the order the walk will meet them,
  // following only whether a chain has open endpoints. Returns whether it
  // does after stmt. Ports the walk will reject are left for it to report.
  bool prescan_source_ports(const Wiring_stmt& stmt, bool open) {
    // Tracks only whether the chain has open endpoints. For `a.p -> b`, the closed `a.p` is a
    // source port and opens the chain. For `x -> y.p`, the open `y.p` is a destination port, which
    // closes the chain just as walk_process returns no endpoints.
    for (const auto& node : stmt) {
      std::visit(overloaded{
                     [&](const syntax::wire::Process& p) {
                       if (!p.port) {
                         open = true;
                       } else if (open) {
                         open = false;
                       } else {
                         note_source_port(p.name, port_name(*p.port));
                         open = true;
                       }
                     },
                     [&](const syntax::wire::Filter&) { open = true; },
                     [&](const syntax::wire::Map&) { open = true; },
                     [&](const syntax::wire::Parallel& par) {
                       // A tensor with nothing before it is rejected by the walk; the scan just
                       // treats it as opening the chain.
                       if (!open) {
                         open = true;
                         return;
                       }
                       bool any = false;
                       for (const auto& c : par.chains) {
                         // The recursive call comes before `|| any`, so every branch is scanned
                         // even after one has already left endpoints.
                         any = prescan_source_ports(c, true) || any;
                       }
                       open = any;
                     },
                 },
                 node->v);
    }
    return open;
  }

  void note_source_port(const std::string& x, const std::string& p) {
    // Aliases read substituted channels and unknown names are reported by the walk, so neither
    // gets a channel here.
    if (is_alias(x) || process(x) == nullptr) {
      return;
    }
    std::vector<std::string> valid;
    try {
      valid = valid_source_ports(x);
    } catch (const Desugar_error&) {
      // The walk reports a malformed agent where it meets it.
      return;
    }
    auto key = std::make_pair(x, p);
    // Invalid ports are skipped so the walk reports them with its label. Duplicates are dropped,
    // so each (process, port) keeps the position where it first appeared.
    if (contains(valid, p) &&
        std::find(source_ports_.begin(), source_ports_.end(), key) == source_ports_.end()) {
      source_ports_.push_back(key);
    }
  }

  // Gives each noted source port one fresh "wsp" channel. The channel is declared, its type is
  // recorded in channels_ for later lookups, and wsp_ maps the key to it.
  void create_source_port_channels() {
    for (const auto& key : source_ports_) {
      auto type = source_port_type_of(key.first, key.second);
      std::string name = fresh_("wsp");
      declare(name, type);
      channels_.emplace(name, type);
      wsp_.emplace(key, name);
    }
  }

  // ------------------------------------------------------------ the walk

  Preds walk_into(const Wiring_stmt& chain, Preds preds, const std::string& label) {
    for (const auto& node : chain) {
      preds = std::visit(
          overloaded{
              [&](const syntax::wire::Process& p) { return walk_process(p, preds, label); },
              [&](const syntax::wire::Filter& f) { return walk_filter(f, preds, label); },
              [&](const syntax::wire::Map& m) { return walk_map(m, preds, label); },
              [&](const syntax::wire::Parallel& p) { return walk_parallel(p, preds, label); },
          },
          node->v);
    }
    return preds;
  }

  void check_name(const std::string& x, const std::optional<std::string>& port, bool has_preds,
                  const std::string& label) const {
    // A binding whose input and output are both non-stream is rejected before any other check,
    // wherever it appears.
    if (const Binding* b = process(x); b != nullptr && b->input && b->output &&
                                       !has_stream(*b->input) && !has_stream(*b->output)) {
      throw Desugar_error(label + ": '" + x +
                          "' has bare types (base category); only stream morphisms can be wired "
                          "into pipelines");
    }
    if (!is_entity(x) && !is_barrier_keyword(x)) {
      throw Desugar_error(label + ": unknown name '" + x +
                          "' (not a boundary port, channel, or binding)");
    }
    // Ports in starting position and ports on aliases are checked by walk_process, which knows
    // whether a source or a destination port is meant.
    if (!port || !has_preds || is_alias(x)) {
      return;
    }
    if (channel_like(x)) {
      throw Desugar_error(label + ": cannot address ports on boundary '" + x + "'");
    }
    if (is_barrier_keyword(x)) {
      throw Desugar_error(label + ": cannot address ports on structural keyword '" + x + "'");
    }
    auto valid = valid_dest_ports(x);
    if (valid.empty()) {
      throw Desugar_error(label + ": '" + x + "' does not support port addressing");
    }
    if (!contains(valid, *port)) {
      throw Desugar_error(label + ": '" + x + "' has no port '" + *port +
                          "' (valid ports: " + join(valid, ", ") + ")");
    }
  }

  // With no predecessors the name starts a chain and yields its own endpoint. Otherwise it
  // receives an edge from every predecessor and, unless the chain ends at a port, becomes the next
  // endpoint.
  Preds walk_process(const syntax::wire::Process& node, const Preds& preds,
                     const std::string& label) {
    const std::string& x = node.name;
    std::optional<std::string> port;
    if (node.port) {
      port = port_name(*node.port);
    }
    check_name(x, port, !preds.empty(), label);

    if (preds.empty()) {
      if (is_barrier_keyword(x)) {
        throw Desugar_error(label + ": structural keyword '" + x + "' cannot start a chain");
      }
      if (port && is_alias(x)) {
        auto valid = valid_source_ports(x);
        if (!contains(valid, *port)) {
          throw Desugar_error(label + ": session '" + x + "' has no source port '" + *port +
                              "' (valid: " + join(valid, ", ") + ")");
        }
        // An alias source port is read directly from the substituted `x__port` channel; no edge or
        // process is recorded for it.
        std::string channel = substitute(x + "__" + *port);
        return {Pred{channel, source_port_type_of(x, *port)}};
      }
      if (port) {
        auto valid = valid_source_ports(x);
        if (valid.empty()) {
          throw Desugar_error(label + ": '" + x + "' does not support source port addressing");
        }
        if (!contains(valid, *port)) {
          throw Desugar_error(label + ": '" + x + "' has no source port '" + *port +
                              "' (valid: " + join(valid, ", ") + ")");
        }
        auto key = std::make_pair(x, *port);
        if (!wsp_.contains(key)) {
          // The prescan finds every port accepted here; kept for safety.
          source_ports_.push_back(key);
          std::string name = fresh_("wsp");
          declare(name, source_port_type_of(x, *port));
          channels_.emplace(name, source_port_type_of(x, *port));
          wsp_.emplace(key, name);
        }
        // The process owning the port is still spawned; the port's writes go to the wsp channel,
        // which becomes the chain's endpoint.
        note_process(x);
        const std::string& channel = wsp_.at(key);
        return {Pred{channel, channels_.at(channel)}};
      }
      if (is_alias(x)) {
        throw Desugar_error(label + ": session alias '" + x + "' must be port-addressed (e.g. " +
                            x + "__trigger)");
      }
      // A plain start yields the name itself as the endpoint, typed by its output.
      note_node(x);
      return {Pred{x, output_type_of(x)}};
    }

    // An alias destination port becomes a portless edge to the `x__port` name, so fan-in treats it
    // like any other single destination.
    if (port && is_alias(x)) {
      auto valid = valid_dest_ports(x);
      if (!contains(valid, *port)) {
        throw Desugar_error(label + ": session '" + x + "' has no dest port '" + *port +
                            "' (valid: " + join(valid, ", ") + ")");
      }
      for (const auto& p : preds) {
        add_edge(p, x + "__" + *port, std::nullopt);
      }
      return {};
    }
    // A port destination keeps the port on each edge and closes the chain.
    if (port) {
      note_process(x);
      for (const auto& p : preds) {
        add_edge(p, x, port);
      }
      return {};
    }
    if (is_alias(x)) {
      throw Desugar_error(label + ": session alias '" + x + "' must be port-addressed (e.g. " + x +
                          "__send__T)");
    }
    // A barrier instance is made for the keyword or for a binding whose impl is
    // Structural::barrier, given two or more predecessors. For `(a * b) -> barrier`, a fresh
    // instance gets edges from a and b and yields one endpoint of type product(A, B).
    bool keyword = is_barrier_keyword(x);
    const Binding* b = process(x);
    bool named_barrier = b != nullptr && std::holds_alternative<syntax::Structural>(b->impl) &&
                         std::get<syntax::Structural>(b->impl) == syntax::Structural::barrier;
    if ((keyword || named_barrier) && preds.size() >= 2) {
      std::string instance = keyword ? fresh_("barrier") : x;
      std::vector<Type_expr_ptr> factors;
      for (const auto& p : preds) {
        factors.push_back(p.type);
      }
      auto type = syntax::make_product(std::move(factors));
      barriers_.insert(instance);
      if (keyword) {
        // Only keyword instances get a synth_ entry; emit_barrier uses it both for the output type
        // and to spawn them under "barrier".
        synth_.emplace(instance, std::make_pair(type, type));
      }
      note_process(instance);
      for (const auto& p : preds) {
        add_edge(p, instance, std::nullopt);
      }
      return {Pred{instance, type}};
    }
    if (keyword) {
      throw Desugar_error(label + ": barrier requires at least 2 inputs from tensor composition");
    }
    // Any other name receives one edge per predecessor; several predecessors become a fan-in
    // later.
    note_node(x);
    for (const auto& p : preds) {
      add_edge(p, x, std::nullopt);
    }
    return {Pred{x, output_type_of(x)}};
  }

  // The type of an inline step's expression over the predecessor's element
  // type; a typing failure becomes "<label>: <what> type error: <message>".
  Type_expr_ptr type_step(const syntax::Expr_ptr& e, const Type_expr_ptr& input,
                          const std::string& label, std::string_view what) const {
    try {
      return expr_typing::infer_type(env_, input, *e);
    } catch (const validation::Schema_error& err) {
      throw Desugar_error(label + ": " + std::string(what) + " type error: " + err.what());
    }
  }

  // Adds a fresh binding from stream(pred.type) to stream(output) with the given impl and records
  // the element types in synth_. It then marks the binding for a spawn and links the predecessor
  // to it.
  Preds synthesise_step(std::string_view prefix, syntax::Impl impl, const Pred& pred,
                        const Type_expr_ptr& output) {
    std::string name = fresh_(prefix);
    bindings_.push_back(Binding{.name = name,
                                .annotations = {},
                                .input = syntax::make_stream(pred.type),
                                .output = syntax::make_stream(output),
                                .impl = std::move(impl)});
    synth_.emplace(name, std::make_pair(pred.type, output));
    note_process(name);
    add_edge(pred, name, std::nullopt);
    return {Pred{name, output}};
  }

  Preds walk_filter(const syntax::wire::Filter& f, const Preds& preds, const std::string& label) {
    if (preds.empty()) {
      throw Desugar_error(label + ": chain cannot start with filter()");
    }
    if (preds.size() > 1) {
      throw Desugar_error(label + ": filter() requires single predecessor");
    }
    auto t = type_step(f.expr, preds[0].type, label, "filter");
    // The predicate type is resolved before the check, so a name that resolves to bool is
    // accepted.
    auto r = validation::resolve(env_, t);
    const auto* prim = std::get_if<syntax::type::Prim>(&r->v);
    if (prim == nullptr || prim->prim != syntax::Prim::bool_) {
      throw Desugar_error(label + ": filter predicate must be bool, got " +
                          printer::pp_type_expr(t));
    }
    // A filter passes elements through unchanged, so its output type is the predecessor's type.
    return synthesise_step("wf", syntax::impl::Filter{f.expr}, preds[0], preds[0].type);
  }

  Preds walk_map(const syntax::wire::Map& m, const Preds& preds, const std::string& label) {
    if (preds.empty()) {
      throw Desugar_error(label + ": chain cannot start with map()");
    }
    if (preds.size() > 1) {
      throw Desugar_error(label + ": map() requires single predecessor");
    }
    auto t = type_step(m.expr, preds[0].type, label, "map");
    // A map's output type is whatever the expression infers to over the predecessor's type.
    return synthesise_step("wm", syntax::impl::Map{m.expr}, preds[0], t);
  }

  // A single predecessor feeds every branch, which creates fan-out. N predecessors are paired with
  // N branches by position. For example, [a, b] into two branches sends a to branch 1 and b to
  // branch 2, while [a, b] into three branches throws. Endpoints are concatenated in branch order,
  // which later fixes a barrier's in0, in1 order.
  Preds walk_parallel(const syntax::wire::Parallel& par, const Preds& preds,
                      const std::string& label) {
    if (preds.empty()) {
      throw Desugar_error(label + ": chain cannot start with tensor");
    }
    Preds out;
    if (preds.size() == 1) {
      for (const auto& c : par.chains) {
        auto ends = walk_into(c, preds, label);
        out.insert(out.end(), ends.begin(), ends.end());
      }
    } else if (preds.size() == par.chains.size()) {
      for (std::size_t i = 0; i < preds.size(); ++i) {
        auto ends = walk_into(par.chains[i], {preds[i]}, label);
        out.insert(out.end(), ends.begin(), ends.end());
      }
    } else {
      throw Desugar_error(label + ": tensor width mismatch: " + std::to_string(preds.size()) +
                          " predecessors, " + std::to_string(par.chains.size()) + " components");
    }
    return out;
  }

  // The channel is left empty here and filled in by realise_fan_out.
  void add_edge(const Pred& from, const std::string& dest, const std::optional<std::string>& port) {
    edges_.push_back(Edge{.source = from.node,
                          .dest = dest,
                          .dest_port = normalise_dest_port(dest, port),
                          .type = from.type,
                          .channel = {}});
  }

  // Records a node met in the wiring; processes get a spawn, in order of
  // first appearance.
  void note_node(const std::string& n) {
    // Channel-like nodes are wired but never spawned.
    if (!channel_like(n)) {
      note_process(n);
    }
  }

  void note_process(const std::string& n) {
    if (std::find(process_order_.begin(), process_order_.end(), n) == process_order_.end()) {
      process_order_.push_back(n);
    }
  }

  // ------------------------------------------------------------ realising

  std::string new_channel(const Type_expr_ptr& type) {
    // Each call declares a fresh "wc" channel in new_channels_, to be emitted by assemble.
    std::string name = fresh_("wc");
    declare(name, type);
    return name;
  }

  void declare(const std::string& name, const Type_expr_ptr& type) {
    new_channels_.push_back(Channel_decl{.name = name, .type = type});
  }

  void spawn(std::string process, std::vector<Spawn_arg> args) {
    spawns_.push_back(Spawn_stmt{.process = std::move(process), .args = std::move(args)});
  }

  // Groups edge indices by (dest, port) in edge order; dest_order_ keeps first appearances so the
  // fan-in output is deterministic.
  void collect_incoming() {
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      Dest_key key{edges_[i].dest, edges_[i].dest_port};
      auto [it, fresh_key] = incoming_.try_emplace(key);
      if (fresh_key) {
        dest_order_.push_back(key);
      }
      it->second.push_back(i);
    }
  }

  // A writer writes a boundary port itself when that port has no other writer.
  bool writes_boundary_directly(const Edge& e) const {
    // With two writers into a boundary `out`, this is false for both; each gets its own channel
    // and fan-in merges them into `out`.
    return !e.dest_port && is_boundary(e.dest) &&
           incoming_.at(Dest_key{e.dest, std::nullopt}).size() == 1;
  }

  // Groups edges by source in order of first appearance, then gives each edge the channel its
  // destination reads. Channel-like sources write under their own name. Process outputs are
  // recorded in process_out_.
  void realise_fan_out() {
    std::vector<std::string> sources;
    std::unordered_map<std::string, std::vector<std::size_t>> outgoing;
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      auto& list = outgoing[edges_[i].source];
      if (list.empty()) {
        sources.push_back(edges_[i].source);
      }
      list.push_back(i);
    }
    for (const auto& s : sources) {
      const auto& out = outgoing.at(s);
      bool own = channel_like(s);
      const auto& type = edges_[out.front()].type;
      if (out.size() == 1) {
        Edge& e = edges_[out.front()];
        if (own) {
          e.channel = s;
        } else {
          // A lone edge from a process goes straight to the boundary when it is that boundary's
          // only writer; otherwise it goes through a new channel.
          e.channel = writes_boundary_directly(e) ? e.dest : new_channel(type);
          process_out_.emplace(s, e.channel);
        }
        continue;
      }
      // Several readers get a copy chain. With readers d0, d1, d2 and source S, it spawns copy(S,
      // d0, t1) then copy(t1, d1, d2), giving n-1 copies for n readers.
      std::string source_channel = own ? s : new_channel(type);
      if (!own) {
        process_out_.emplace(s, source_channel);
      }
      std::vector<std::string> dests;
      for (auto i : out) {
        Edge& e = edges_[i];
        e.channel = writes_boundary_directly(e) ? e.dest : new_channel(type);
        dests.push_back(e.channel);
      }
      std::string acc = source_channel;
      for (std::size_t j = 0; j + 1 < dests.size(); ++j) {
        std::string next = j + 2 == dests.size() ? dests.back() : new_channel(type);
        spawn("copy", {Positional{acc}, Positional{dests[j]}, Positional{next}});
        acc = next;
      }
    }
  }

  // Depth-first search from the node's successors; it returns true when the search gets back to
  // the node. Edges from a process to its wsp channels are included, so loops through source ports
  // count too.
  bool node_in_cycle(const std::string& node) const {
    std::unordered_map<std::string, std::vector<std::string>> succ;
    for (const auto& e : edges_) {
      succ[e.source].push_back(e.dest);
    }
    // A process writes the channels of its addressed source ports.
    for (const auto& [key, channel] : wsp_) {
      succ[key.first].push_back(channel);
    }
    std::unordered_set<std::string> seen;
    std::vector<std::string> stack;
    if (auto it = succ.find(node); it != succ.end()) {
      stack = it->second;
    }
    while (!stack.empty()) {
      std::string n = stack.back();
      stack.pop_back();
      if (n == node) {
        return true;
      }
      if (!seen.insert(n).second) {
        continue;
      }
      if (auto it = succ.find(n); it != succ.end()) {
        stack.insert(stack.end(), it->second.begin(), it->second.end());
      }
    }
    return false;
  }

  std::string merge_for(const std::string& node) const {
    // The spawn kind name passed to every merge of this destination: "merge" inside a cycle,
    // "merge_all" otherwise.
    return node_in_cycle(node) ? "merge" : "merge_all";
  }

  // Visits destinations in first-appearance order. Barrier inputs are recorded and a single writer
  // is passed through. Several writers are merged into one channel stored in input_of_.
  void realise_fan_in() {
    for (const auto& key : dest_order_) {
      const auto& in = incoming_.at(key);
      const std::string& dest = key.first;
      std::vector<std::string> channels;
      std::vector<Type_expr_ptr> types;
      for (auto i : in) {
        channels.push_back(edges_[i].channel);
        types.push_back(edges_[i].type);
      }
      if (barriers_.contains(dest) && !key.second) {
        // Counts edges from every statement, so a barrier binding reached with only one input in
        // total is rejected here.
        if (in.size() < 2) {
          throw Desugar_error("barrier '" + dest + "' has " + std::to_string(in.size()) +
                              " inputs, need at least 2");
        }
        barrier_inputs_.emplace(dest, channels);
        continue;
      }
      if (in.size() == 1) {
        // A boundary or channel fed from a different channel gets an `id` spawn. When the writer
        // writes the boundary directly, the channel equals dest and nothing is spawned.
        if (channel_like(dest) && channels.front() != dest) {
          spawn("id", {Positional{channels.front()}, Positional{dest}});
        }
        input_of_.emplace(key, channels.front());
        continue;
      }
      bool homogeneous = std::all_of(types.begin(), types.end(), [&](const Type_expr_ptr& t) {
        return validation::type_eq(env_, types.front(), t);
      });
      std::string kind = merge_for(dest);
      if (homogeneous) {
        // A channel-like destination is merged straight into; a process gets a fresh channel of
        // the common type.
        std::string target = channel_like(dest) ? dest : new_channel(types.front());
        lowering::build_homo(kind, fresh_, new_channels_, types.front(), spawns_, target, channels);
        input_of_.emplace(key, target);
      } else {
        input_of_.emplace(key, merge_heterogeneous(key, channels, types, kind));
      }
    }
  }

  // Merges edges of differing types into a destination whose input type resolves to a sum. Edges
  // are grouped by equal type, each multi-member group is merged homogeneously, and the groups are
  // folded left with kind. For example, types A, B, A, C give groups A:[c0, c2], B:[c1], C:[c3]. A
  // is merged into m, then kind(m, c1, t) with t of type A+B, then kind(t, c3, target).
  std::string merge_heterogeneous(const Dest_key& key, const std::vector<std::string>& channels,
                                  const std::vector<Type_expr_ptr>& types,
                                  const std::string& kind) {
    const std::string& dest = key.first;
    Type_expr_ptr target_type =
        key.second ? dest_port_type_of(dest, *key.second) : input_type_of(dest);
    auto resolved = validation::resolve(env_, target_type);
    const auto* sum = std::get_if<syntax::type::Sum>(&resolved->v);
    if (sum == nullptr) {
      std::vector<std::string> printed;
      for (const auto& t : types) {
        printed.push_back(printer::pp_type_expr(t));
      }
      throw Desugar_error("heterogeneous merge at '" + dest + "': target input type is " +
                          printer::pp_type_expr(target_type) + " but receives edges of types " +
                          join(printed, ", ") + ". Declare the input as a sum type.");
    }
    std::vector<Type_expr_ptr> variants = sum->variants;
    // The flattened variants are appended to the direct ones, so an edge type that matches a
    // nested variant is also accepted.
    for (const auto& v : validation::flatten_sum(env_, target_type)) {
      variants.push_back(v);
    }
    // Groups of equal edge types, in order of first appearance.
    std::vector<std::pair<Type_expr_ptr, std::vector<std::string>>> groups;
    for (std::size_t i = 0; i < types.size(); ++i) {
      bool is_variant = std::any_of(variants.begin(), variants.end(), [&](const auto& v) {
        return validation::type_eq(env_, types[i], v);
      });
      if (!is_variant) {
        throw Desugar_error("heterogeneous merge at '" + dest + "': edge type " +
                            printer::pp_type_expr(types[i]) + " is not a variant of input type " +
                            printer::pp_type_expr(target_type));
      }
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& group) {
        return validation::type_eq(env_, group.first, types[i]);
      });
      if (g == groups.end()) {
        groups.push_back({types[i], {channels[i]}});
      } else {
        g->second.push_back(channels[i]);
      }
    }
    std::vector<Type_expr_ptr> group_types;
    for (const auto& g : groups) {
      group_types.push_back(g.first);
    }
    // A non-channel destination gets a channel typed as the sum of the group types actually
    // received, in order of first appearance.
    std::string target = channel_like(dest) ? dest : new_channel(syntax::make_sum(group_types));
    std::vector<std::string> group_channels;
    for (const auto& [type, members] : groups) {
      if (members.size() == 1) {
        group_channels.push_back(members.front());
        continue;
      }
      std::string merged = new_channel(type);
      lowering::build_homo(kind, fresh_, new_channels_, type, spawns_, merged, members);
      group_channels.push_back(merged);
    }
    std::string acc = group_channels.front();
    std::vector<Type_expr_ptr> merged_types{group_types.front()};
    for (std::size_t i = 1; i < group_channels.size(); ++i) {
      merged_types.push_back(group_types[i]);
      std::string out =
          i + 1 == group_channels.size() ? target : new_channel(syntax::make_sum(merged_types));
      spawn(kind, {Positional{acc}, Positional{group_channels[i]}, Positional{out}});
      acc = out;
    }
    return target;
  }

  // A channel for an output nobody reads: drained by `discard` unless the
  // process is a sink itself.
  std::string terminal_output(const std::string& x, const Type_expr_ptr& type) {
    std::string channel = new_channel(type);
    if (!is_sink(x)) {
      // The unit channel receives discard's output and is not read by anything built here.
      std::string drained = new_channel(syntax::make_unit());
      spawn("discard", {Positional{channel}, Positional{drained}});
    }
    return channel;
  }

  // The channel a process reads on its main input. A process that only
  // starts chains has no writer there; it reads a channel that `empty` ends.
  std::string main_input(const std::string& x) {
    if (auto it = input_of_.find(Dest_key{x, std::nullopt}); it != input_of_.end()) {
      return it->second;
    }
    std::string channel = new_channel(input_type_of(x));
    spawn("empty", {Positional{channel}});
    return channel;
  }

  // Uses the channel fan-out recorded for the process; otherwise the output is unread and goes to
  // a terminal channel.
  std::string main_output(const std::string& x) {
    if (auto it = process_out_.find(x); it != process_out_.end()) {
      return it->second;
    }
    return terminal_output(x, output_type_of(x));
  }

  // The channel that fan-in chose for an addressed input port, if any edge reached it.
  std::optional<std::string> wired_port(const std::string& x, const std::string& port) const {
    if (auto it = input_of_.find(Dest_key{x, port}); it != input_of_.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  // The wsp channel of an addressed source port, if the wiring read it.
  std::optional<std::string> source_port_channel(const std::string& x,
                                                 const std::string& port) const {
    if (auto it = wsp_.find({x, port}); it != wsp_.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  // Spawns follow first appearance in the wiring. Barriers, agents and sub-pipelines get keyword
  // arguments; everything else gets positional (input, output).
  void emit_process_spawns() {
    for (const auto& x : process_order_) {
      if (barriers_.contains(x)) {
        emit_barrier(x);
        continue;
      }
      const Binding* b = process(x);
      if (b != nullptr && is_agent(*b)) {
        emit_agent(x, *b);
      } else if (b != nullptr && is_sub_pipeline(*b)) {
        emit_sub_pipeline(x, *b);
      } else {
        std::string in = main_input(x);
        std::string out = main_output(x);
        spawn(x, {Positional{in}, Positional{out}});
      }
    }
  }

  // Inputs are named in0, in1, … in the order their edges were recorded; the output comes last.
  void emit_barrier(const std::string& x) {
    std::vector<Spawn_arg> args;
    const auto& inputs = barrier_inputs_.at(x);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      args.push_back(Keyword{"in" + std::to_string(i), inputs[i]});
    }
    std::string out;
    if (auto it = process_out_.find(x); it != process_out_.end()) {
      out = it->second;
    } else {
      // A keyword instance has no binding, so its output type comes from the product stored in
      // synth_.
      out = terminal_output(x, synth_.contains(x) ? synth_.at(x).second : output_type_of(x));
    }
    args.push_back(Keyword{"output", out});
    // A keyword barrier is spawned by the structural process's name; a
    // barrier binding by its own.
    spawn(synth_.contains(x) ? "barrier" : x, std::move(args));
  }

  // Arguments go in the order input, ctrl_in, output, ctrl_out, telemetry. An unwired ctrl_in or
  // an unread ctrl_out gets a fresh channel. An unread telemetry port gets a fresh channel with an
  // `empty` spawn on it.
  void emit_agent(const std::string& x, const Binding& b) {
    auto info = lowering::agent_port_info(env_, b);
    std::vector<Spawn_arg> args;
    args.push_back(Keyword{"input", main_input(x)});
    std::string out = main_output(x);
    if (info.control) {
      auto ctrl_in = wired_port(x, "ctrl_in");
      args.push_back(Keyword{"ctrl_in", ctrl_in ? *ctrl_in : new_channel(*info.control)});
    }
    args.push_back(Keyword{"output", out});
    if (info.control) {
      auto ctrl_out = source_port_channel(x, "ctrl_out");
      args.push_back(Keyword{"ctrl_out", ctrl_out ? *ctrl_out : new_channel(*info.control)});
    }
    if (info.telemetry) {
      auto telemetry = source_port_channel(x, "telemetry");
      if (!telemetry) {
        telemetry = new_channel(*info.telemetry);
        spawn("empty", {Positional{*telemetry}});
      }
      args.push_back(Keyword{"telemetry", *telemetry});
    }
    spawn(x, std::move(args));
  }

  // A sub-pipeline is spawned with one keyword argument per boundary port.
  void emit_sub_pipeline(const std::string& x, const Binding& b) {
    // The first input and output use the main channels. Further inputs use their wired port or
    // else a fresh channel, and further outputs use their source-port channel or else a terminal
    // channel.
    auto sp = sub_ports(b);
    std::vector<Spawn_arg> args;
    for (std::size_t i = 0; i < sp.inputs.size(); ++i) {
      std::string channel;
      if (i == 0) {
        channel = main_input(x);
      } else if (auto wired = wired_port(x, sp.inputs[i])) {
        channel = *wired;
      } else {
        channel = new_channel(sp.input_types[i]);
      }
      args.push_back(Keyword{sp.inputs[i], channel});
    }
    for (std::size_t i = 0; i < sp.outputs.size(); ++i) {
      std::string channel;
      if (i == 0) {
        channel = main_output(x);
      } else if (auto read = source_port_channel(x, sp.outputs[i])) {
        channel = *read;
      } else {
        channel = terminal_output(x, sp.output_types[i]);
      }
      args.push_back(Keyword{sp.outputs[i], channel});
    }
    spawn(x, std::move(args));
  }

  // Original bindings and channels come first, then the synthesised ones. The generated spawns are
  // rewritten through substitution_ and placed before the original spawns, and the result goes
  // through final_passes.
  Sluice_body assemble() {
    Sluice_body out;
    out.bindings = body_.bindings;
    out.bindings.insert(out.bindings.end(), bindings_.begin(), bindings_.end());
    out.channels = body_.channels;
    out.channels.insert(out.channels.end(), new_channels_.begin(), new_channels_.end());
    for (const auto& s : spawns_) {
      out.spawns.push_back(lowering::rewrite_spawn_inputs(substitution_, s));
    }
    out.spawns.insert(out.spawns.end(), body_.spawns.begin(), body_.spawns.end());
    out.seeded = body_.seeded;
    return final_passes(env_, program_, fresh_, std::move(out));
  }

  // One generator for every stage, so all "wsp", "wc", "wf", "wm" and "barrier" names are distinct
  // from each other and from the names it was seeded with.
  lowering::Fresh fresh_;
  // Barrier instances: keyword instances and barrier bindings used as one.
  std::unordered_set<std::string> barriers_;

  // Source ports in order of discovery, without duplicates; wsp_ maps each to its channel.
  std::vector<std::pair<std::string, std::string>> source_ports_;
  std::map<std::pair<std::string, std::string>, std::string> wsp_;

  // Every wire recorded by the walk; collect_incoming and realise_fan_out refer to edges by their
  // index here.
  std::vector<Edge> edges_;
  // Everything to spawn, in order of first appearance, without duplicates.
  std::vector<std::string> process_order_;
  // Edge indices for each (dest, port), filled by collect_incoming.
  std::map<Dest_key, std::vector<std::size_t>> incoming_;
  std::vector<Dest_key> dest_order_;
  // The channel each destination reads after fan-in, keyed like incoming_.
  std::map<Dest_key, std::string> input_of_;
  // The channel a process or barrier writes its main output to, set by fan-out.
  std::unordered_map<std::string, std::string> process_out_;
  std::unordered_map<std::string, std::vector<std::string>> barrier_inputs_;

  // Bindings synthesised for map and filter steps, appended to the body by assemble.
  std::vector<Binding> bindings_;
  std::vector<Channel_decl> new_channels_;
  std::vector<Spawn_stmt> spawns_;
};

}  // namespace

// The binding's impl must be a Sluice, or a Desugar_error is thrown before any lowering starts.
Sluice_body lower_wiring(const validation::Type_env& env, const syntax::Program& program,
                         const Binding& binding, const Session_lowering& lowered) {
  const auto* sluice = std::get_if<syntax::impl::Sluice>(&binding.impl);
  if (sluice == nullptr) {
    throw Desugar_error("desugar: main binding is not a sluice");
  }
  return Wiring_lowering(env, program, binding, *sluice, lowered).run();
}

}  // namespace language::desugar::internal
