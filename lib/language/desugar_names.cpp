// Name tables, element types and port vocabulary of the wiring lowering.
#include <algorithm>
#include <variant>

#include "lib/language/desugar.h"
#include "lib/language/desugar_internal.h"

namespace language::desugar::internal {

namespace {

using syntax::Binding;
using syntax::Type_expr_ptr;

// Linear search over a short list; used below to check that a session alias actually declares a
// port.
bool contains(const std::vector<std::string>& items, const std::string& x) {
  return std::find(items.begin(), items.end(), x) != items.end();
}

}  // namespace

// Throws Desugar_error unless the main binding has both an input and an output annotation. Each
// boundary port is then paired with its element type by position. This relies on
// port_element_types giving at least as many types as split_port_names gives names on each side.
// For example, ports {input, output} on !string -> !string map both names to string.
Wiring_names::Wiring_names(const validation::Type_env& env, const syntax::Program& program,
                           const Binding& binding, const syntax::impl::Sluice& sluice,
                           const Session_lowering& lowered)
    : env_(env),
      program_(program),
      body_(lowered.body),
      ports_(sluice.ports),
      aliases_(lowered.aliases),
      substitution_(lowered.substitution) {
  if (!binding.input || !binding.output) {
    throw Desugar_error("binding '" + binding.name + "' has no type annotation");
  }
  auto [ins, outs] = validation::split_port_names(env, *binding.input, *binding.output, ports_);
  auto in_types = validation::port_element_types(env, *binding.input);
  auto out_types = validation::port_element_types(env, *binding.output);
  for (std::size_t i = 0; i < ins.size(); ++i) {
    boundary_.emplace(ins[i], in_types[i]);
  }
  for (std::size_t i = 0; i < outs.size(); ++i) {
    boundary_.emplace(outs[i], out_types[i]);
  }
}

// Fills the process, channel and alias tables, and must run before any lookup below, all of which
// read these tables. Processes are entered first so that the channel checks can see binding names.
// Body bindings go in before the program's bindings. A declared channel named like a boundary port
// or a binding throws. Each alias gets an entry, possibly empty, so a later alias_ports_.at(alias)
// finds it. For alias "s", channels s__send__string and s__trigger give the ports send__string and
// trigger.
void Wiring_names::build_tables() {
  for (const auto& b : body_.bindings) {
    processes_.emplace(b.name, &b);
  }
  for (const auto& b : program_.bindings) {
    processes_.emplace(b.name, &b);
  }
  for (const auto& c : body_.channels) {
    if (boundary_.contains(c.name)) {
      throw Desugar_error("channel '" + c.name + "' conflicts with boundary port '" + c.name + "'");
    }
    if (processes_.contains(c.name)) {
      throw Desugar_error("channel '" + c.name + "' conflicts with binding '" + c.name + "'");
    }
    channels_.emplace(c.name, c.type);
  }
  for (const auto& alias : aliases_) {
    auto& ports = alias_ports_[alias];
    for (const auto& c : body_.channels) {
      if (auto p = lowering::strip_prefix(alias + "__", c.name)) {
        ports.push_back(*p);
      }
    }
  }
}

const Binding* Wiring_names::process(const std::string& n) const {
  auto it = processes_.find(n);
  return it == processes_.end() ? nullptr : it->second;
}

// The word "barrier" is the structural keyword only while no channel, boundary port or binding of
// that name shadows it.
bool Wiring_names::is_barrier_keyword(const std::string& n) const {
  return n == "barrier" && !channel_like(n) && process(n) == nullptr;
}

// An entity is anything wiring can name: a boundary port or channel, a binding, or a session
// alias.
bool Wiring_names::is_entity(const std::string& n) const {
  return channel_like(n) || process(n) != nullptr || is_alias(n);
}

// A binding name, or the leading part of one (`lib.tools` of
// `lib.tools.clean`), so that longer names collapse one step at a time.
bool Wiring_names::is_qualified_prefix(const std::string& n) const {
  if (processes_.contains(n)) {
    return true;
  }
  // The trailing dot makes "lib" match "lib.tools.clean" while "li" matches nothing. This check
  // scans every process.
  std::string prefix = n + ".";
  return std::any_of(processes_.begin(), processes_.end(),
                     [&](const auto& p) { return p.first.starts_with(prefix); });
}

// A linear scan in which the first matching pair wins. A name with no entry comes back unchanged;
// with {"s__recv__string", "__sw_tap"}, reading s__recv__string yields __sw_tap.
std::string Wiring_names::substitute(const std::string& channel) const {
  for (const auto& [from, to] : substitution_) {
    if (from == channel) {
      return to;
    }
  }
  return channel;
}

// Shares the constructor's message, so a missing input or output annotation reads the same
// wherever it is found.
const Type_expr_ptr& Wiring_names::annotated(const std::optional<Type_expr_ptr>& t,
                                             const Binding& b) {
  if (!t) {
    throw Desugar_error("binding '" + b.name + "' has no type annotation");
  }
  return *t;
}

// Resolves type names through env_ and recurses through products at any depth. (!string, !json) is
// true, (string, int) is false, and a stream nested inside an inner product also counts.
bool Wiring_names::has_stream(const Type_expr_ptr& t) const {
  auto r = validation::resolve(env_, t);
  if (std::holds_alternative<syntax::type::Stream>(r->v)) {
    return true;
  }
  if (const auto* p = std::get_if<syntax::type::Product>(&r->v)) {
    return std::any_of(p->factors.begin(), p->factors.end(),
                       [&](const Type_expr_ptr& f) { return has_stream(f); });
  }
  return false;
}

// The element type of the first stream of a port type.
Type_expr_ptr Wiring_names::first_element(const Type_expr_ptr& t) const {
  // Only the first factor of a product is looked at. If the result is not a stream, the original t
  // is returned as written, unresolved, so str gives str. An empty product also falls through to
  // t.
  auto r = validation::resolve(env_, t);
  if (const auto* p = std::get_if<syntax::type::Product>(&r->v); p && !p->factors.empty()) {
    r = validation::resolve(env_, p->factors.front());
  }
  if (const auto* s = std::get_if<syntax::type::Stream>(&r->v)) {
    return s->inner;
  }
  return t;
}

// The lookup order is boundary, declared channel, synthesised entry, then binding. The first three
// tables already hold element types. A binding yields the element of its first input stream, so
// !string -> !int gives string. A name found in none of them throws.
Type_expr_ptr Wiring_names::input_type_of(const std::string& n) const {
  if (auto it = boundary_.find(n); it != boundary_.end()) {
    return it->second;
  }
  if (auto it = channels_.find(n); it != channels_.end()) {
    return it->second;
  }
  if (auto it = synth_.find(n); it != synth_.end()) {
    return it->second.first;
  }
  if (const Binding* b = process(n)) {
    return first_element(annotated(b->input, *b));
  }
  throw Desugar_error("unknown name '" + n + "'");
}

// Mirrors input_type_of, taking the second member of a synthesised entry and the first output
// stream of a binding.
Type_expr_ptr Wiring_names::output_type_of(const std::string& n) const {
  if (auto it = boundary_.find(n); it != boundary_.end()) {
    return it->second;
  }
  if (auto it = channels_.find(n); it != channels_.end()) {
    return it->second;
  }
  if (auto it = synth_.find(n); it != synth_.end()) {
    return it->second.second;
  }
  if (const Binding* b = process(n)) {
    return first_element(annotated(b->output, *b));
  }
  throw Desugar_error("unknown name '" + n + "'");
}

// The caller must already know b is a sluice, because std::get throws std::bad_variant_access
// otherwise. Names and types are parallel by index. The result is recomputed on every call.
Sub_ports Wiring_names::sub_ports(const Binding& b) const {
  const auto& sluice = std::get<syntax::impl::Sluice>(b.impl);
  const auto& in = annotated(b.input, b);
  const auto& out = annotated(b.output, b);
  auto [ins, outs] = validation::split_port_names(env_, in, out, sluice.ports);
  return Sub_ports{.inputs = ins,
                   .outputs = outs,
                   .input_types = validation::port_element_types(env_, in),
                   .output_types = validation::port_element_types(env_, out)};
}

bool Wiring_names::is_agent(const Binding& b) {
  return std::holds_alternative<syntax::impl::Agent>(b.impl);
}

bool Wiring_names::is_sub_pipeline(const Binding& b) {
  return std::holds_alternative<syntax::impl::Sluice>(b.impl);
}

// "trigger" is always kept, because it is valid in both directions. The result follows channel
// declaration order. Given the ports {send__string, recv__string, trigger} and the prefixes
// {"send"}, the result is {send__string, trigger}. alias_ports_.at throws for a name that is not
// an alias.
std::vector<std::string> Wiring_names::alias_ports_where(
    const std::string& alias, std::initializer_list<std::string_view> prefixes) const {
  std::vector<std::string> out;
  for (const auto& p : alias_ports_.at(alias)) {
    bool keep = p == "trigger";
    for (auto prefix : prefixes) {
      keep = keep || p.starts_with(prefix);
    }
    if (keep) {
      out.push_back(p);
    }
  }
  return out;
}

// An empty result means the name takes no port addressing. An agent accepts "input", plus
// "ctrl_in" only when agent_port_info reports a control type. A sub-pipeline accepts every
// declared port, inputs and outputs alike.
std::vector<std::string> Wiring_names::valid_dest_ports(const std::string& x) const {
  if (is_alias(x)) {
    return alias_ports_where(x, {"send"});
  }
  const Binding* b = process(x);
  if (b == nullptr) {
    return {};
  }
  if (is_agent(*b)) {
    std::vector<std::string> out{"input"};
    if (lowering::agent_port_info(env_, *b).control) {
      out.push_back("ctrl_in");
    }
    return out;
  }
  if (is_sub_pipeline(*b)) {
    return std::get<syntax::impl::Sluice>(b->impl).ports;
  }
  return {};
}

// An agent's "output" is not listed, because it is reached without a port. ctrl_out and telemetry
// appear only when agent_port_info reports them, in that order.
std::vector<std::string> Wiring_names::valid_source_ports(const std::string& x) const {
  if (is_alias(x)) {
    return alias_ports_where(x, {"recv", "done"});
  }
  const Binding* b = process(x);
  if (b == nullptr) {
    return {};
  }
  if (is_agent(*b)) {
    auto info = lowering::agent_port_info(env_, *b);
    std::vector<std::string> out;
    if (info.control) {
      out.push_back("ctrl_out");
    }
    if (info.telemetry) {
      out.push_back("telemetry");
    }
    return out;
  }
  if (is_sub_pipeline(*b)) {
    return std::get<syntax::impl::Sluice>(b->impl).ports;
  }
  return {};
}

// An alias port's type is the type of its declared channel x__p. That channel is present, because
// alias ports were derived from declared channels. For a sub-pipeline, inputs are searched before
// outputs, so any declared port name can be typed here.
Type_expr_ptr Wiring_names::source_port_type_of(const std::string& x, const std::string& p) const {
  if (is_alias(x)) {
    if (!contains(alias_ports_.at(x), p)) {
      throw Desugar_error("source_port_type_of: session alias '" + x + "' has no port '" + p + "'");
    }
    return channels_.at(x + "__" + p);
  }
  const Binding* b = process(x);
  if (b == nullptr) {
    throw Desugar_error("source_port_type_of: unknown binding '" + x + "'");
  }
  if (is_agent(*b)) {
    auto info = lowering::agent_port_info(env_, *b);
    if (p == "ctrl_out") {
      if (!info.control) {
        throw Desugar_error("source_port_type_of: " + x + " has no ctrl_out");
      }
      return *info.control;
    }
    if (p == "telemetry") {
      if (!info.telemetry) {
        throw Desugar_error("source_port_type_of: " + x + " has no telemetry");
      }
      return *info.telemetry;
    }
    throw Desugar_error("source_port_type_of: unknown agent source port '" + p + "'");
  }
  if (is_sub_pipeline(*b)) {
    auto sp = sub_ports(*b);
    for (std::size_t i = 0; i < sp.inputs.size(); ++i) {
      if (sp.inputs[i] == p) {
        return sp.input_types[i];
      }
    }
    for (std::size_t i = 0; i < sp.outputs.size(); ++i) {
      if (sp.outputs[i] == p) {
        return sp.output_types[i];
      }
    }
    throw Desugar_error("source_port_type_of: " + x + " has no port '" + p + "'");
  }
  throw Desugar_error("source_port_type_of: " + x + " does not support source ports");
}

// The element type of port p of process x as a destination.
Type_expr_ptr Wiring_names::dest_port_type_of(const std::string& x, const std::string& p) const {
  // Only an agent's ctrl_in and sub-pipeline ports are typed here; sub-pipeline ports go through
  // source_port_type_of. An agent's "input", an alias or a plain process falls through to the
  // error.
  const Binding* b = process(x);
  if (b != nullptr && is_agent(*b) && p == "ctrl_in") {
    if (auto control = lowering::agent_port_info(env_, *b).control) {
      return *control;
    }
  }
  if (b != nullptr && is_sub_pipeline(*b)) {
    return source_port_type_of(x, p);
  }
  throw Desugar_error("'" + x + "' has no port '" + p + "'");
}

// The port an edge without an explicit port reaches: edges written to it
// are the same as edges written without one.
std::optional<std::string> Wiring_names::normalise_dest_port(
    const std::string& x, const std::optional<std::string>& p) const {
  // An absent port stays absent.
  if (!p) {
    return p;
  }
  const Binding* b = process(x);
  // Writing to an agent's "input", or to the first input of a sub-pipeline, counts the same as
  // writing with no port at all. For a sub-pipeline with inputs {x, y}, "x" becomes nullopt while
  // "y" is kept.
  if (b != nullptr && is_agent(*b) && *p == "input") {
    return std::nullopt;
  }
  if (b != nullptr && is_sub_pipeline(*b)) {
    auto sp = sub_ports(*b);
    if (!sp.inputs.empty() && sp.inputs.front() == *p) {
      return std::nullopt;
    }
  }
  return p;
}

// The bare name "discard" is a sink even with no binding behind it. Otherwise a sink is a binding
// whose impl is the structural discard, or a Log.
bool Wiring_names::is_sink(const std::string& x) const {
  if (x == "discard") {
    return true;
  }
  const Binding* b = process(x);
  if (b == nullptr) {
    return false;
  }
  if (const auto* s = std::get_if<syntax::Structural>(&b->impl)) {
    return *s == syntax::Structural::discard;
  }
  return std::holds_alternative<syntax::impl::Log>(b->impl);
}

}  // namespace language::desugar::internal
