/*
 * Lowers every session wire of a sluice body into ordinary bindings, channels and spawns.
 * desugar_session_wires seeds one shared Added with the body's names, rejects a repeated alias and
 * runs one Wire_lowering per wire. Each run compiles the wire's protocol into a network and adds
 * it. It then builds a wrapper fragment that connects the alias's public ports (send, recv,
 * done-step, trigger, done) and the wire's two channels to the network's control, trigger and done
 * channels. Linear rounds and top-level choices take separate wrapper paths. The results are
 * appended to the body. Network spawns have their inputs redirected, and the trigger substitution
 * is returned to the caller.
 */
#include "lib/language/session_lowering.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <variant>

#include "lib/language/overloaded.h"
#include "lib/language/printer.h"
#include "lib/language/protocol_compile.h"
#include "lib/language/session_contract.h"
#include "lib/language/session_names.h"

namespace language::session_lowering {

namespace {

using protocol_compile::Compiled_protocol;
using protocol_compile::Fragment_builder;
using protocol_compile::Recv_wrapper_source;
using syntax::Binding;
using syntax::Channel_decl;
using syntax::Sluice_body;
using syntax::Spawn_stmt;
using syntax::Structural;
using syntax::Type_expr_ptr;
using syntax::Wiring_stmt;

namespace names = session_names;

Type_expr_ptr unit() { return syntax::make_unit(); }
Type_expr_ptr stream(Type_expr_ptr t) { return syntax::make_stream(std::move(t)); }

// Which ports of one alias the wiring reads (a statement starts with
// `s@p`) and writes (`s@p` anywhere after the start of a statement, also
// inside a tensor, where every component continues from the nodes before).
struct Port_use {
  std::set<std::string> read;
  std::set<std::string> written;
};

// A node naming this alias with a port counts as a read only when it is the first node of a
// top-level statement; every other position counts as a write. Parallel sub-chains recurse with
// first_is_start false, so even their first node is a write. Filters, maps, nodes of other aliases
// and nodes without a port are ignored.
void scan_writes(const std::string& alias, const Wiring_stmt& chain, bool first_is_start,
                 Port_use& use) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    std::visit(overloaded{
                   [&](const syntax::wire::Process& p) {
                     if (p.name != alias || !p.port) {
                       return;
                     }
                     std::string port = names::port_spec_name(*p.port);
                     if (i == 0 && first_is_start) {
                       use.read.insert(port);
                     } else {
                       use.written.insert(port);
                     }
                   },
                   [](const syntax::wire::Filter&) {},
                   [](const syntax::wire::Map&) {},
                   [&](const syntax::wire::Parallel& par) {
                     for (const auto& c : par.chains) {
                       scan_writes(alias, c, false, use);
                     }
                   },
               },
               chain[i]->v);
  }
}

// Collects reads and writes over every statement of the body's wiring into one set pair, so
// duplicate uses count once.
Port_use port_use(const std::string& alias, const std::vector<Wiring_stmt>& wiring) {
  Port_use use;
  for (const auto& stmt : wiring) {
    scan_writes(alias, stmt, true, use);
  }
  return use;
}

syntax::Expr_ptr expr(syntax::Expr e) { return syntax::make_expr(std::move(e)); }

// `{ __step: i, payload: . }`.
syntax::Expr_ptr envelope_expr(int index) {
  return expr({syntax::expr::Object{{{"__step", expr({syntax::expr::Int{index}})},
                                     {"payload", expr({syntax::expr::Path{{}}})}}}});
}

syntax::Config_value_ptr config_number(int n) {
  return syntax::make_config({syntax::config::Number{static_cast<double>(n)}});
}

syntax::Config_value_ptr config_list(std::vector<syntax::Config_value_ptr> items) {
  return syntax::make_config({syntax::config::List{std::move(items)}});
}

// One branch of the join's round description: its send steps; for each
// send step followed by receive steps, the last of them; and the round's
// last receive step.
syntax::Config_value_ptr rounds_entry(const std::optional<std::string>& label,
                                      const std::vector<protocol_compile::Walked_step>& steps) {
  // Example: steps send 1, recv 2, recv 3, send 4, recv 5 give sends [1, 4], replies [[1, 3], [4,
  // 5]] and last 5. The inner loop stops at the next send and keeps the last receive before it. A
  // send followed directly by another send gets no reply pair, and a round with no receive step
  // gets no "last" key.
  std::vector<syntax::Config_value_ptr> sends;
  std::vector<syntax::Config_value_ptr> replies;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (!steps[k].send) {
      continue;
    }
    sends.push_back(config_number(steps[k].index));
    std::optional<int> last;
    for (std::size_t j = k + 1; j < steps.size() && !steps[j].send; ++j) {
      last = steps[j].index;
    }
    if (last) {
      replies.push_back(config_list({config_number(steps[k].index), config_number(*last)}));
    }
  }
  syntax::Config_pairs pairs;
  if (label) {
    pairs.emplace_back("label", syntax::make_config({syntax::config::String{*label}}));
  }
  pairs.emplace_back("sends", config_list(std::move(sends)));
  pairs.emplace_back("replies", config_list(std::move(replies)));
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!it->send) {
      pairs.emplace_back("last", config_number(it->index));
      break;
    }
  }
  return syntax::make_config({syntax::config::Dict{std::move(pairs)}});
}

// One branch of a choice for the join: its entry (its first send, or the
// marker of a branch that does not start by sending), the last receive step
// that ends a round of it, and that step again as the round's last.
syntax::Config_value_ptr choice_rounds_entry(const protocol_compile::Compiled_branch& b) {
  // The last receive step of the whole round, or none. The entry falls back to 0 for a branch
  // without a send step. Example: send_step 1 with receives 2 and 3 gives sends [1], replies [[1,
  // 3]] and last 3. With no receive, replies is empty and "last" is omitted.
  std::optional<int> last;
  for (const auto& s : b.round.steps) {
    if (!s.send) {
      last = s.index;
    }
  }
  int entry = b.send_step.value_or(0);
  syntax::Config_pairs pairs;
  pairs.emplace_back("label", syntax::make_config({syntax::config::String{b.label}}));
  pairs.emplace_back("sends", config_list({config_number(entry)}));
  std::vector<syntax::Config_value_ptr> replies;
  if (last) {
    replies.push_back(config_list({config_number(entry), config_number(*last)}));
  }
  pairs.emplace_back("replies", config_list(std::move(replies)));
  if (last) {
    pairs.emplace_back("last", config_number(*last));
  }
  return syntax::make_config({syntax::config::Dict{std::move(pairs)}});
}

// What the wires of one body add, in order of creation.
struct Added {
  // Kept separate by kind so that desugar_session_wires can place network spawns, with redirected
  // inputs, before wrapper spawns.
  std::vector<Binding> bindings;
  std::vector<Channel_decl> channels;
  std::vector<Spawn_stmt> network_spawns;
  std::vector<Spawn_stmt> wrapper_spawns;
  std::vector<std::string> seeded;
  // Pairs of an alias channel and the copy that replaces it for the wiring's readers. They are
  // returned to the caller in Lowered_sessions.
  lowering::Substitution substitution;
  // Done channels of the networks redirected to the copies the wrappers read.
  lowering::Substitution redirections;
  // The names of the body's bindings and channels and of those added so far.
  std::unordered_set<std::string> names;

  // Every added binding or channel name also enters names, so later wires and fresh names can see
  // it.
  void add(const std::vector<Binding>& more) {
    bindings.insert(bindings.end(), more.begin(), more.end());
    for (const auto& b : more) {
      names.insert(b.name);
    }
  }
  void add(const std::vector<Channel_decl>& more) {
    channels.insert(channels.end(), more.begin(), more.end());
    for (const auto& c : more) {
      names.insert(c.name);
    }
  }
};

class Wire_lowering {
 public:
  // Keeps references to the caller's environment, program, body, accumulator and wire.
  // desugar_session_wires builds and runs each instance within one statement.
  Wire_lowering(const validation::Type_env& env, const syntax::Program& program,
                const Find_port_type& find_port_type, const Sluice_body& body, Added& added,
                const syntax::Session_wire& wire)
      : env_(env),
        program_(program),
        find_port_type_(find_port_type),
        body_(body),
        added_(added),
        wire_(wire),
        alias_(wire.bound) {}

  // The order is required. The network's names join added_.names before the fresh-name source is
  // borrowed from that set. Port use is scanned before either wrapper consults reads and writes.
  // The fragment's pieces are appended only after the wrapper has built them.
  void run() {
    const syntax::Protocol_decl* protocol = find_protocol();
    if (protocol == nullptr) {
      throw Desugar_error("<->: unknown protocol '" + wire_.protocol + "'");
    }
    protocol_ = protocol;
    // The compiler gets the names taken so far, including those of earlier wires.
    Compiled_protocol net = protocol_compile::compile_protocol(*protocol, env_, added_.names);
    added_.add(net.network.bindings);
    added_.add(net.network.channels);
    added_.seeded.insert(added_.seeded.end(), net.network.seeded.begin(),
                         net.network.seeded.end());
    added_.network_spawns.insert(added_.network_spawns.end(), net.network.spawns.begin(),
                                 net.network.spawns.end());

    fresh_.emplace(lowering::borrow_fresh(added_.names));
    Fragment_builder g(*fresh_, env_);
    // The wrappers write into ctrl_out, so it must be one of the network's declared channels.
    if (!declared(net.network.channels, net.ctrl_out)) {
      throw Desugar_error("<->: compiled protocol '" + protocol->name +
                          "' omitted ctrl_out channel '" + net.ctrl_out + "'");
    }
    use_ = port_use(alias_, body_.wiring);
    // A protocol without branches is a linear round; otherwise it is a top-level choice.
    if (net.branches.empty()) {
      linear_wrapper(net, g);
    } else {
      choice_wrapper(net, g);
    }
    added_.add(g.bindings);
    added_.add(g.channels);
    added_.wrapper_spawns.insert(added_.wrapper_spawns.end(), g.spawns.begin(), g.spawns.end());
    added_.seeded.insert(added_.seeded.end(), g.seeded.begin(), g.seeded.end());
  }

 private:
  const syntax::Protocol_decl* find_protocol() const {
    // Returns the first protocol with the wire's name, as a pointer into program_.protocols.
    for (const auto& p : program_.protocols) {
      if (p.name == wire_.protocol) {
        return &p;
      }
    }
    return nullptr;
  }

  static bool declared(const std::vector<Channel_decl>& channels, const std::string& name) {
    return std::any_of(channels.begin(), channels.end(),
                       [&](const Channel_decl& c) { return c.name == name; });
  }

  // The element type of one of the wire's channels: a channel of the body,
  // or a boundary port of the enclosing binding.
  std::optional<Type_expr_ptr> wire_channel_type(const std::string& name) const {
    // Body channels are searched first. A boundary port is consulted only when a lookup callback
    // is set; otherwise the result is nullopt.
    for (const auto& c : body_.channels) {
      if (c.name == name) {
        return c.type;
      }
    }
    return find_port_type_ ? find_port_type_(name) : std::nullopt;
  }

  bool reads(const std::string& port) const { return use_.read.contains(port); }
  bool writes(const std::string& port) const { return use_.written.contains(port); }

  // The alias channel is declared here unconditionally, so port channels exist even when the
  // wrapper then finds the port unread.
  std::string alias_channel(Fragment_builder& g, const std::string& port, const Type_expr_ptr& t) {
    std::string name = names::channel_name(alias_, port);
    g.channel(name, t);
    return name;
  }

  std::string debug_tap(Fragment_builder& g, const std::string& label, const Type_expr_ptr& t,
                        const std::string& channel) {
    // With debugging off the channel is used as is; otherwise the returned name is the tap's
    // output, which downstream code must read instead.
    if (!lowering::debug_enabled()) {
      return channel;
    }
    return lowering::insert_debug_tap(*fresh_, label, t, channel, g.channels, g.bindings,
                                      g.spawns);
  }

  // A send merge of the channels into target: one id, one merge_all, or a
  // chain of merge_all through intermediate channels.
  void send_merge(Fragment_builder& g, const Type_expr_ptr& carrier,
                  const std::vector<std::string>& inputs, const std::string& target) {
    // Every leaf carries the same carrier type as the target.
    std::vector<std::pair<std::string, Type_expr_ptr>> leaves;
    for (const auto& e : inputs) {
      leaves.emplace_back(e, carrier);
    }
    g.merge_tree("sw_id", "sw_mg", "sw_mc", Structural::merge_all, leaves, target, carrier);
  }

  // The join of the peer's tagged messages t and this side's envelopes e
  // into the control output. A `merge_any` ends as soon as either input
  // ends; the annotation tells it which replies the rounds still wait for,
  // so the end of this side's envelopes does not cut off replies in flight.
  void join(Fragment_builder& g, const Type_expr_ptr& carrier, const std::string& t,
            const std::string& e, const std::string& target,
            syntax::Config_value_ptr rounds, const Type_expr_ptr& e_type = nullptr) {
    // The second input's type is e_type when given (a choice's ingress routes) and the carrier
    // otherwise.
    std::string name = g.name("sw_mg");
    g.process(name, stream(syntax::make_product({carrier, e_type ? e_type : carrier})),
              stream(carrier),
              Structural::merge_any, {t, e, target});
    // Attaches the rounds description to the merge_any binding that g.process has just appended.
    g.bindings.back().annotations.emplace_back(std::string(session_rounds_annotation),
                                               std::move(rounds));
  }

  void check_wire_channel_types(const Compiled_protocol& net,
                                const std::vector<Type_expr_ptr>& recv_types, bool attached) {
    // channel2 is checked only if some step sends; for a choice only the branches' steps count.
    // channel1 is checked only when attached, and its type is compared only when there are receive
    // types.
    bool sends = std::any_of(net.round.steps.begin(), net.round.steps.end(),
                             [](const auto& s) { return s.send; });
    if (!net.branches.empty()) {
      sends = std::any_of(net.branches.begin(), net.branches.end(), [](const auto& b) {
        return std::any_of(b.round.steps.begin(), b.round.steps.end(),
                           [](const auto& s) { return s.send; });
      });
    }
    if (sends) {
      auto c2 = wire_channel_type(wire_.channel2);
      if (!c2) {
        throw Desugar_error("<->: session '" + alias_ + "' channel '" + wire_.channel2 +
                            "' is neither a declared channel nor a boundary port");
      }
      // channel2 must carry exactly the network's ctrl_in type, since ctrl_in is forwarded to it
      // unchanged.
      if (!validation::type_eq(env_, *c2, net.ctrl_in_type)) {
        throw Desugar_error("<->: session '" + alias_ + "' channel '" + wire_.channel2 +
                            "' carries " + printer::pp_type_expr(*c2) + " but protocol '" +
                            protocol_->name + "' sends " + printer::pp_type_expr(net.ctrl_in_type));
      }
    }
    if (!attached) {
      return;
    }
    auto c1 = wire_channel_type(wire_.channel1);
    if (!c1) {
      throw Desugar_error("<->: session '" + alias_ + "' channel '" + wire_.channel1 +
                          "' is neither a declared channel nor a boundary port");
    }
    if (!recv_types.empty()) {
      Type_expr_ptr want = protocol_compile::carrier_of(recv_types);
      if (!validation::type_eq(env_, *c1, want)) {
        throw Desugar_error("<->: session '" + alias_ + "' channel '" + wire_.channel1 +
                            "' carries " + printer::pp_type_expr(*c1) + " but protocol '" +
                            protocol_->name + "' receives " + printer::pp_type_expr(want));
      }
    }
  }

  void check_public_ports(const Compiled_protocol& net) {
    // Checked separately for sends and receives. Two steps of one direction whose payloads map to
    // the same public port name, e.g. two sends of int, throw.
    for (bool send : {true, false}) {
      std::set<std::string> seen;
      for (const auto& s : net.round.steps) {
        if (s.send != send) {
          continue;
        }
        std::string port =
            send ? names::send_port_of_type(s.payload) : names::recv_port_of_type(s.payload);
        if (!seen.insert(port).second) {
          throw Desugar_error("<->: protocol '" + protocol_->name + "' reuses public " +
                              (send ? "send" : "recv") + " port '" + port +
                              "' on the wrapper boundary");
        }
      }
    }
  }

  void linear_wrapper(const Compiled_protocol& net, Fragment_builder& g) {
    const std::string& pname = protocol_->name;
    // 1-2. The plan (the compiler's, already checked) and the public ports.
    const std::optional<session_contract::Endpoint_interface_plan>& plan = net.plan;
    check_public_ports(net);
    // A missing plan is reported as a port reuse.
    if (!plan) {
      throw Desugar_error("<->: protocol '" + pname +
                          "' reuses public send/recv ports on the wrapper boundary");
    }
    auto surface =
        session_contract::current_wrapper_surface_of_session_type(env_, protocol_->session);
    // The receive indices come from the contract's wrapper surface when it yields one, and from
    // the plan otherwise.
    const std::vector<int> recv_indices = surface ? surface->recv_indices : plan->recv_indices;
    const Type_expr_ptr& carrier = net.carrier;
    // The peer channel is attached, checked and tagged only when the wiring writes this alias's
    // trigger port.
    bool attached = writes(std::string(names::trigger_port));
    std::vector<Type_expr_ptr> recv_types;
    for (const auto& r : net.recv_sources) {
      recv_types.push_back(r.payload);
    }
    check_wire_channel_types(net, recv_types, attached);

    // 3. Receive copies.
    struct Copies {
      std::string recv;
      std::string done;
    };
    std::vector<Copies> copies;
    // copies stays parallel to recv_sources and is read by index in step 8. A payload is split
    // into two copies only when its recv or done-step port is read; otherwise both slots name the
    // payload channel itself.
    for (const auto& r : net.recv_sources) {
      std::string key = names::session_port_type_key(r.payload);
      if (reads(names::recv_port(key)) || reads(names::done_step_port(key))) {
        std::string rp = g.new_channel("sw_rp", r.payload);
        std::string rd = g.new_channel("sw_rd", r.payload);
        g.copy("sw_rc", r.payload, r.payload_channel, rp, rd);
        copies.push_back({rp, rd});
      } else {
        copies.push_back({r.payload_channel, r.payload_channel});
      }
    }

    // 4. Done observers of the receive steps whose done port is read.
    std::vector<int> observed;
    // Receive-step indices whose done-step port the wiring reads, in recv_sources order.
    for (const auto& r : net.recv_sources) {
      if (reads(names::done_step_port(names::session_port_type_key(r.payload)))) {
        observed.push_back(r.index);
      }
    }
    std::map<int, std::string> observer_of;
    if (!observed.empty()) {
      auto image = session_contract::done_observer_morphism_image_of_session_type_for(
          env_, protocol_->session, observed);
      // Without an image observer_of stays empty, and done_step_port falls back to copying the
      // network's done channel.
      if (image) {
        std::vector<std::string> outputs;
        for (int index : observed) {
          outputs.push_back(g.new_channel("sw_do_obs", unit()));
          observer_of[index] = outputs.back();
        }
        std::vector<std::string> inputs;
        // The image reads the done copy of every receive source and writes one observer channel
        // per observed index, in the order of observed.
        for (const auto& c : copies) {
          inputs.push_back(c.done);
        }
        g.emit_image(*image, inputs, outputs, "<->: protocol '" + pname + "' ",
                     "<->: protocol '" + pname + "' emitted unexpected seeded done observers");
      }
    }

    // 5. The peer's messages, tagged with the steps that receive them.
    std::optional<std::string> tagged;
    if (attached) {
      tagged = g.new_channel("sw_to", carrier);
      // If channel1's type cannot be found, the carrier is used as the tagger's input type.
      Type_expr_ptr u = wire_channel_type(wire_.channel1).value_or(carrier);
      std::vector<std::int64_t> indices(recv_indices.begin(), recv_indices.end());
      g.process(g.name("sw_tg"), stream(u), stream(carrier),
                syntax::impl::Tagger{std::move(indices), std::nullopt}, {wire_.channel1, *tagged});
    }

    // 6. Send ports.
    std::vector<std::string> envelopes;
    // The walked steps name the ports: they keep the type names as written.
    for (const auto& s : net.round.steps) {
      // Each send step gets its alias port channel. The channel is tapped when debugging and
      // mapped into an envelope carrying the step's index.
      if (!s.send) {
        continue;
      }
      std::string port = names::send_port_of_type(s.payload);
      std::string channel = alias_channel(g, port, s.payload);
      std::string se = g.new_channel("sw_se", carrier);
      std::string source = debug_tap(
          g, "protocol:" + alias_ + ":send:" + printer::pp_type_expr(s.payload), s.payload, channel);
      g.map("sw_sw", s.payload, carrier, envelope_expr(s.index), source, se);
      envelopes.push_back(se);
    }

    // 7. Into the control output.
    if (!tagged) {
      // Three shapes. Without a peer stream, the envelopes are merged straight into ctrl_out. With
      // a peer stream but no sends, the tagged stream is forwarded by id. With both, the two are
      // joined under the rounds annotation, several envelopes being merged first into an
      // intermediate channel.
      send_merge(g, carrier, envelopes, net.ctrl_out);
    } else if (envelopes.empty()) {
      g.id("sw_id", carrier, *tagged, net.ctrl_out);
    } else {
      auto rounds = config_list({rounds_entry(std::nullopt, net.round.steps)});
      if (envelopes.size() == 1) {
        join(g, carrier, *tagged, envelopes.front(), net.ctrl_out, rounds);
      } else {
        std::string ms = g.new_channel("sw_ms", carrier);
        send_merge(g, carrier, envelopes, ms);
        join(g, carrier, *tagged, ms, net.ctrl_out, rounds);
      }
    }

    // 8. Receive and done-step ports.
    for (std::size_t k = 0; k < net.recv_sources.size(); ++k) {
      const Recv_wrapper_source& r = net.recv_sources[k];
      std::string key = names::session_port_type_key(r.payload);
      // k indexes copies, which was built in the same order as recv_sources.
      recv_port(g, r.payload, key, copies[k].recv);
      auto observer = observer_of.find(r.index);
      done_step_port(g, key, r.done_channel,
                     observer == observer_of.end() ? std::nullopt
                                                   : std::optional<std::string>(observer->second));
    }

    // 9. Out to c2.
    if (!plan->send_pairs.empty()) {
      g.id("sw_ci", net.ctrl_in_type, net.ctrl_in, wire_.channel2);
    }

    // 10-11. Trigger and done.
    trigger_port(g, net.trigger);
    done_port(g, net.done);
  }

  void recv_port(Fragment_builder& g, const Type_expr_ptr& t, const std::string& key,
                 const std::string& recv_copy) {
    // The port channel is declared before the read check. When it is read, the receive copy feeds
    // it by id; with debugging on, a copy also feeds a log process.
    std::string port = names::recv_port(key);
    std::string channel = alias_channel(g, port, t);
    if (!reads(port)) {
      return;
    }
    if (!lowering::debug_enabled()) {
      g.id("sw_ri", t, recv_copy, channel);
      return;
    }
    std::string dr = g.new_channel("sw_dr", t);
    g.id("sw_ri", t, recv_copy, dr);
    std::string label = "protocol:" + alias_ + ":recv:" + printer::pp_type_expr(t);
    std::string dl = g.new_channel("sw_dl", t);
    std::string ln = g.new_channel("sw_ln", unit());
    g.copy("sw_lc", t, dr, channel, dl);
    g.process(g.name("sw_ll"), stream(t), stream(unit()), syntax::impl::Log{label}, {dl, ln});
  }

  void done_step_port(Fragment_builder& g, const std::string& key, const std::string& done,
                      const std::optional<std::string>& observer) {
    std::string port = names::done_step_port(key);
    std::string channel = alias_channel(g, port, unit());
    if (!reads(port)) {
      return;
    }
    // A done observer, when present, feeds the port directly.
    if (observer) {
      g.id("sw_di", unit(), *observer, channel);
      return;
    }
    std::string dt = g.new_channel("sw_dt", unit());
    // The network's done channel is copied into dt and the port. The recorded pair makes
    // desugar_session_wires rewrite network spawn inputs from done to dt.
    g.copy("sw_dc", unit(), done, dt, channel);
    added_.redirections.emplace_back(done, dt);
  }

  void trigger_port(Fragment_builder& g, const std::string& network_trigger) {
    std::string port(names::trigger_port);
    std::string channel = alias_channel(g, port, unit());
    std::string source = debug_tap(g, "protocol:" + alias_ + ":trigger", unit(), channel);
    // When the wiring also reads the trigger, the source is copied to the network and to tt. The
    // substitution then sends the wiring's readers of the alias channel to tt.
    if (reads(port)) {
      std::string tt = g.new_channel("sw_tt", unit());
      g.copy("sw_tc", unit(), source, tt, network_trigger);
      added_.substitution.emplace_back(channel, tt);
    } else {
      g.id("sw_ti", unit(), source, network_trigger);
    }
  }

  void done_port(Fragment_builder& g, const std::string& network_done) {
    std::string port(names::done_port);
    std::string channel = alias_channel(g, port, unit());
    // The done port is fed only when the wiring reads it.
    if (reads(port)) {
      g.id("sw_do", unit(), network_done, channel);
    }
  }

  // A case of the choice's public input: the branch it enters, by the type
  // of the value written to the send port.
  struct Case {
    const protocol_compile::Compiled_branch* branch;
    std::string input;     // the case's value (type entry)
    std::string envelope;  // its labelled envelope
    std::string route;     // the envelope on its way to the network
  };

  void check_choice(const Compiled_protocol& net) {
    const std::string& pname = protocol_->name;
    std::vector<std::string> multi;
    for (const auto& b : net.branches) {
      // A branch may send at most once, and only when it has a send step: a branch with a send
      // step and two sends, or with no send step and one send, is rejected.
      std::size_t sends = 0;
      for (const auto& step : b.round.steps) {
        sends += step.send ? 1 : 0;
      }
      // The public input carries a branch's first message; another send
      // would have nowhere to come from.
      if (sends > (b.send_step ? 1u : 0u)) {
        multi.push_back(b.label);
      }
    }
    if (!multi.empty()) {
      std::string labels;
      for (const auto& l : multi) {
        labels += (labels.empty() ? "" : ", ") + l;
      }
      throw Desugar_error("<->: protocol '" + pname +
                          "' top-level choice live ingress does not yet support multi-send "
                          "branches (" + labels + ")");
    }
    // Entry types must be pairwise distinct, because the public value picks its branch by type.
    for (std::size_t i = 0; i < net.branches.size(); ++i) {
      for (std::size_t j = i + 1; j < net.branches.size(); ++j) {
        if (validation::type_eq(env_, net.branches[i].entry, net.branches[j].entry)) {
          throw Desugar_error("<->: protocol '" + pname + "' choice branches '" +
                              net.branches[i].label + "' and '" + net.branches[j].label +
                              "' are both entered by " +
                              printer::pp_type_expr(net.branches[i].entry));
        }
      }
    }
  }

  syntax::Expr_ptr route_expr(const protocol_compile::Compiled_branch& b) {
    // A branch that does not start by sending carries null as its payload and step 0.
    syntax::Expr_ptr payload =
        b.send_step ? expr({syntax::expr::Path{{}}}) : expr({syntax::expr::Null{}});
    return expr({syntax::expr::Object{{{"__label", expr({syntax::expr::String{b.label}})},
                                       {"__step", expr({syntax::expr::Int{b.send_step.value_or(0)}})},
                                       {"payload", payload}}}});
  }

  // 5.2-5.5 One case per branch: the admitted value narrowed to the
  // branch's entry, wrapped into its labelled envelope, and the routes merged
  // into target.
  void case_routes(const Compiled_protocol& net, Fragment_builder& g, const Type_expr_ptr& whole,
                   const std::string& cw, const std::string& target,
                   const Type_expr_ptr& target_type) {
    const std::string& pname = protocol_->name;
    // 5.2-5.4 One case per branch.
    std::vector<Case> cases;
    for (const auto& b : net.branches) {
      cases.push_back(Case{.branch = &b, .input = cw, .envelope = {}, .route = {}});
    }
    // With a single branch the whole input feeds its case directly. With several, a copy tree
    // gives each branch a copy, narrowed to the values of that branch's entry type.
    if (cases.size() > 1) {
      std::vector<std::string> copies;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        copies.push_back(g.new_channel("sw_cf", whole));
      }
      g.copy_tree("sw_id", "sw_cc", "sw_cf", whole, cw, copies);
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const Type_expr_ptr& entry = cases[i].branch->entry;
        std::string narrowed = g.new_channel("sw_cn", entry);
        g.process(g.name("sw_cn"), stream(whole), stream(entry), syntax::impl::Narrow{entry},
                  {copies[i], narrowed});
        cases[i].input = narrowed;
      }
    }
    for (auto& c : cases) {
      const auto& b = *c.branch;
      c.envelope = g.new_channel("sw_ce", b.route);
      g.map("sw_cm", b.entry, b.route, route_expr(b), c.input, c.envelope);
      c.route = c.envelope;
    }

    std::vector<std::pair<std::string, Type_expr_ptr>> routes;
    for (const auto& c : cases) {
      routes.emplace_back(c.route, c.branch->route);
    }
    // A single route goes to the target unmerged, so its type must already equal the target's.
    if (routes.size() == 1 && !validation::type_eq(env_, routes[0].second, target_type)) {
      throw Desugar_error("<->: protocol '" + pname +
                          "' choice ingress route type drifted from compiled ctrl_out boundary");
    }
    g.merge_tree("sw_ci", "sw_mg", "sw_mc", Structural::merge_all, routes, target, target_type);
  }

  // 4. The ingress bridge of a choice network realised from the core's
  // image: the core's ingress image from the trigger stream and the public
  // input to the network's trigger, a label stream and target. The network
  // lands the routes on its ingress channel behind its gate.
  void bridge_routes(const Compiled_protocol& net, Fragment_builder& g,
                     const std::string& trigger_stream, const std::string& public_input,
                     const std::string& target, const Type_expr_ptr& target_type, bool routed) {
    const std::string& pname = protocol_->name;
    std::optional<session_core::Morphism_image> bridge;
    // Contract errors are rethrown as desugar errors that name the protocol.
    try {
      bridge = session_contract::choice_live_top_level_internal_input_bridge_of_session_type(
          env_, protocol_->session);
    } catch (const session_contract::Choice_live_top_level_internal_input_bridge_error& e) {
      throw Desugar_error("<->: protocol '" + pname + "' " + e.what());
    }
    if (!bridge) {
      throw Desugar_error("<->: protocol '" + pname +
                          "' choice ingress route drifted from the compiled choice ingress "
                          "landing boundary");
    }
    // Called only when choice_ingress is set, so the dereference has a value.
    const std::string& landing = *net.choice_ingress;
    auto landing_decl = std::find_if(net.network.channels.begin(), net.network.channels.end(),
                                     [&](const Channel_decl& c) { return c.name == landing; });
    if (landing_decl == net.network.channels.end()) {
      throw Desugar_error("<->: compiled protocol '" + pname +
                          "' omitted choice ingress landing channel '" + landing + "'");
    }
    auto live = session_contract::choice_live_top_level_ingress_route_type_of_session_type(
        env_, protocol_->session);
    // The contract's live route type must match the declared landing channel, and its image route
    // type must match the target the wrapper chose.
    if (!live || !validation::type_eq(env_, *live, landing_decl->type)) {
      throw Desugar_error("<->: protocol '" + pname +
                          "' choice ingress live route type drifted from the compiled choice "
                          "ingress landing boundary");
    }
    auto image_route = session_contract::choice_live_top_level_ingress_image_route_type_of_session_type(
        env_, protocol_->session);
    if (!image_route || !validation::type_eq(env_, *image_route, target_type)) {
      throw Desugar_error(
          "<->: protocol '" + pname +
          (routed ? "' choice ingress route drifted from the compiled choice ingress landing "
                    "boundary"
                  : "' choice ingress route type drifted from compiled ctrl_out boundary"));
    }
    // The labels go unread: the network gives the label of each round in
    // the order the rounds run.
    std::string labels = g.new_channel("sw_lk", syntax::make_prim(syntax::Prim::string));
    // The image reads the trigger stream and the public input, in that order, and writes the
    // network trigger, the label stream and the target.
    g.emit_image(*bridge, {trigger_stream, public_input}, {net.trigger, labels, target},
                 "<->: protocol '" + pname + "' ",
                 "<->: protocol '" + pname + "' emitted unexpected seeded choice ingress channels");
  }

  void choice_wrapper(const Compiled_protocol& net, Fragment_builder& g) {
    const std::string& pname = protocol_->name;
    check_choice(net);
    const Type_expr_ptr& carrier = net.carrier;
    std::vector<Type_expr_ptr> entries;
    for (const auto& b : net.branches) {
      entries.push_back(b.entry);
    }
    // The whole input: the type of the value that selects a branch.
    Type_expr_ptr whole = protocol_compile::carrier_of(entries);
    std::vector<Type_expr_ptr> recv_types;
    for (const auto& r : net.recv_sources) {
      recv_types.push_back(r.payload);
    }
    // Routes need a separate channel and a join only when some branch receives; the same flag
    // decides whether channel1 is checked.
    bool routed = !net.recv_sources.empty();
    check_wire_channel_types(net, recv_types, routed);

    // 2. Trigger.
    std::string trigger_channel = alias_channel(g, std::string(names::trigger_port), unit());
    std::string trigger_source =
        debug_tap(g, "protocol:" + alias_ + ":trigger", unit(), trigger_channel);
    std::string trigger_stream = trigger_source;
    // As in trigger_port, a trigger read by the wiring is copied. One copy replaces the alias
    // channel for readers; the other becomes the stream the admission consumes.
    if (reads(std::string(names::trigger_port))) {
      std::string tt = g.new_channel("sw_tt", unit());
      std::string tg = g.new_channel("sw_tg", unit());
      g.copy("sw_tc", unit(), trigger_source, tt, tg);
      added_.substitution.emplace_back(trigger_channel, tt);
      trigger_stream = tg;
    }

    // 3. The public input.
    std::string public_input = alias_channel(g, names::send_port_of_type(whole), whole);
    std::string public_source = debug_tap(
        g, "protocol:" + alias_ + ":send:" + printer::pp_type_expr(whole), whole, public_input);

    // 5.5 Where the routes go: the control output or, when replies are
    // tagged too, the ingress carrier that joins them.
    std::vector<Type_expr_ptr> route_types;
    for (const auto& b : net.branches) {
      route_types.push_back(b.route);
    }
    Type_expr_ptr ingress = protocol_compile::carrier_of(route_types);
    std::string target = net.ctrl_out;
    Type_expr_ptr target_type = carrier;
    // When routed, the routes land on a fresh ingress channel typed by the union of the branch
    // routes, and the join later feeds ctrl_out.
    if (routed) {
      target = g.new_channel("sw_co", ingress);
      target_type = ingress;
    }
    if (net.choice_ingress) {
      // 4. The core's ingress bridge admits each public value with one
      // trigger token and takes it to its branch's route.
      bridge_routes(net, g, trigger_stream, public_source, target, target_type, routed);
    } else {
      // 5.1 Admission: every public value comes in with one trigger token.
      auto pair_t = syntax::make_product({unit(), whole});
      std::string cp = g.new_channel("sw_cp", pair_t);
      std::string cpt = g.new_channel("sw_cpt", pair_t);
      std::string cps = g.new_channel("sw_cps", pair_t);
      std::string ct = g.new_channel("sw_ct", unit());
      std::string cw = g.new_channel("sw_cw", whole);
      g.process(g.name("sw_cb"), stream(pair_t), stream(pair_t), Structural::barrier,
                {trigger_stream, public_source, cp});
      g.copy("sw_cc", pair_t, cp, cpt, cps);
      g.process(g.name("sw_cp0"), stream(pair_t), stream(unit()), syntax::impl::Project{0},
                {cpt, ct});
      g.process(g.name("sw_cp1"), stream(pair_t), stream(whole), syntax::impl::Project{1},
                {cps, cw});
      g.id("sw_ti", unit(), ct, net.trigger);
      case_routes(net, g, whole, cw, target, target_type);
    }

    // 6. The peer's messages, tagged with the label of the round in force.
    // The labels come from the network, which runs one round at a time and
    // takes each round's label from the entry that starts it: so they are in
    // the order of the requests the peer answers. (Labels taken from the
    // cases before they are merged could overtake one another.)
    if (routed) {
      if (!net.choice_labels) {
        throw Desugar_error("<->: protocol '" + pname +
                            "' choice recv wrapper projection drifted from the wrapper contract");
      }
      auto string_t = syntax::make_prim(syntax::Prim::string);
      Type_expr_ptr u = wire_channel_type(wire_.channel1).value_or(carrier);
      std::string c1 = debug_tap(g, "protocol:" + alias_ + ":choice-recv", u, wire_.channel1);
      std::string tagged = g.new_channel("sw_to", carrier);
      // For each label, the receive-step indices of that branch; Choice_tagger uses them to tag
      // replies from channel1.
      std::vector<std::pair<std::string, std::vector<std::int64_t>>> entries_of;
      for (const auto& b : net.branches) {
        std::vector<std::int64_t> steps;
        for (const auto& st : b.round.steps) {
          if (!st.send) {
            steps.push_back(st.index);
          }
        }
        entries_of.emplace_back(b.label, std::move(steps));
      }
      g.process(g.name("sw_tg"), stream(syntax::make_product({string_t, u})), stream(carrier),
                syntax::impl::Choice_tagger{std::move(entries_of)},
                {*net.choice_labels, c1, tagged});
      std::vector<syntax::Config_value_ptr> rounds;
      for (const auto& b : net.branches) {
        rounds.push_back(choice_rounds_entry(b));
      }
      // The route side passes target_type, because when routed it is the ingress union, not the
      // carrier.
      join(g, carrier, tagged, target, net.ctrl_out, config_list(std::move(rounds)), target_type);
    }

    // 7. Out to c2.
    if (!added_.names.contains(net.ctrl_in)) {
      throw Desugar_error("<->: compiled protocol '" + pname + "' omitted ctrl_in channel '" +
                          net.ctrl_in + "'");
    }
    // channel2 is fed only if some branch starts by sending.
    bool sends = std::any_of(net.branches.begin(), net.branches.end(), [](const auto& b) {
      return b.send_step.has_value();
    });
    if (sends) {
      g.id("sw_ci", net.ctrl_in_type, net.ctrl_in, wire_.channel2);
    }

    // 8. Receive groups: one pair of ports per received type, over branches.
    std::vector<std::pair<std::string, std::vector<const Recv_wrapper_source*>>> groups;
    // Receive sources are grouped by payload key in first-seen order, so each type gets one recv
    // port and one done-step port across all branches.
    for (const auto& r : net.recv_sources) {
      std::string key = names::session_port_type_key(r.payload);
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& grp) { return grp.first == key; });
      if (it == groups.end()) {
        groups.push_back({key, {&r}});
      } else {
        it->second.push_back(&r);
      }
    }
    for (const auto& [key, members] : groups) {
      const Type_expr_ptr& t = members.front()->payload;
      std::string recv = alias_channel(g, names::recv_port(key), t);
      std::string done = alias_channel(g, names::done_step_port(key), unit());
      bool want_recv = reads(names::recv_port(key));
      bool want_done = reads(names::done_step_port(key));
      // Both port channels are declared before this check even when neither is read.
      if (!want_recv && !want_done) {
        continue;
      }
      std::string merged = members.front()->payload_channel;
      // Members of several branches are merged first, so each port sees every value of its type.
      if (members.size() > 1) {
        merged = g.new_channel("sw_rm", t);
        std::vector<std::pair<std::string, Type_expr_ptr>> leaves;
        for (const auto* m : members) {
          leaves.emplace_back(m->payload_channel, t);
        }
        g.merge_tree("sw_rm", "sw_rm", "sw_rm", Structural::merge_all, leaves, merged, t);
      }
      std::string to_recv = merged;
      std::string to_done = merged;
      // A copy is made only when both ports are read; otherwise the merged stream feeds the one
      // reader directly.
      if (want_recv && want_done) {
        to_recv = g.new_channel("sw_rp", t);
        to_done = g.new_channel("sw_rd", t);
        g.copy("sw_rc", t, merged, to_recv, to_done);
      }
      if (want_recv) {
        g.id("sw_ri", t, to_recv, recv);
      }
      if (want_done) {
        // The done-step port gets one null (unit) for each received value.
        g.map("sw_dm", t, unit(), expr({syntax::expr::Null{}}), to_done, done);
      }
    }

    // 9. Done.
    done_port(g, net.done);
  }

  const validation::Type_env& env_;
  const syntax::Program& program_;
  const Find_port_type& find_port_type_;
  const Sluice_body& body_;
  Added& added_;
  const syntax::Session_wire& wire_;
  std::string alias_;
  const syntax::Protocol_decl* protocol_ = nullptr;
  std::optional<lowering::Fresh> fresh_;
  Port_use use_;
};

}  // namespace

Lowered_sessions desugar_session_wires(const validation::Type_env& env,
                                       const syntax::Program& program, lowering::Fresh&,
                                       const Find_port_type& find_port_type,
                                       const Sluice_body& body) {
  // A body without session wires is returned unchanged with an empty substitution.
  if (body.session_wires.empty()) {
    return Lowered_sessions{.body = body, .substitution = {}};
  }
  Added added;
  // Existing names are seeded first, so compiled networks and fresh names can see them.
  for (const auto& b : body.bindings) {
    added.names.insert(b.name);
  }
  for (const auto& c : body.channels) {
    added.names.insert(c.name);
  }
  // Each alias names one session: the wiring addresses its ports by the
  // alias alone, and two wires under one alias would declare the same alias
  // channels twice.
  std::set<std::string, std::less<>> aliases;
  for (const auto& wire : body.session_wires) {
    if (!aliases.insert(wire.bound).second) {
      throw Desugar_error("<->: session alias '" + wire.bound + "' is bound by two session wires");
    }
  }
  // The wires run in body order over one shared Added, so each later wire sees the names of
  // earlier ones.
  for (const auto& wire : body.session_wires) {
    Wire_lowering(env, program, find_port_type, body, added, wire).run();
  }
  // The original bindings, channels and seeded entries stay first and added ones follow. The
  // wiring is copied unchanged; the caller applies the substitution to it.
  Sluice_body out;
  out.bindings = body.bindings;
  out.bindings.insert(out.bindings.end(), added.bindings.begin(), added.bindings.end());
  out.channels = body.channels;
  out.channels.insert(out.channels.end(), added.channels.begin(), added.channels.end());
  out.spawns = body.spawns;
  // Network spawns get the done redirections applied and come before the wrapper spawns.
  for (const auto& s : added.network_spawns) {
    out.spawns.push_back(lowering::rewrite_spawn_inputs(added.redirections, s));
  }
  out.spawns.insert(out.spawns.end(), added.wrapper_spawns.begin(), added.wrapper_spawns.end());
  out.wiring = body.wiring;
  out.seeded = body.seeded;
  out.seeded.insert(out.seeded.end(), added.seeded.begin(), added.seeded.end());
  return Lowered_sessions{.body = std::move(out), .substitution = std::move(added.substitution)};
}

}  // namespace language::session_lowering
