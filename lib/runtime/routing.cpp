/*
 * Compiles a sluice body into a routing table of processes and routes. compile looks up each
 * spawn's callee, which is a local or program binding, or else a structural morphism synthesised
 * from its channel types. It derives the callee's Shape, orders the spawn's channels, checks their
 * element types against the callee's ports and emits channel-to-process routes. resolve_channels
 * then removes the channel nodes by joining writers to readers, and inserts discard, empty or
 * merge processes where the writer and reader counts call for them. classify_channel_kinds finally
 * marks each route by fan-out, and validation schema errors surface as Routing_error throughout.
 */
#include "lib/runtime/routing.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "lib/language/overloaded.h"
#include "lib/language/printer.h"

namespace runtime::routing {

namespace {

namespace syntax = language::syntax;
namespace validation = language::validation;
using language::overloaded;
using syntax::Binding;
using syntax::Type_expr_ptr;
using validation::Type_env;

std::string pp(const Type_expr_ptr& t) { return language::printer::pp_type_expr(t); }

// How a callee connects to its channels; decides the labelled port names, the
// channel checks and the routes.
enum class Shape {
  // One input channel and one output channel. This covers the json conversions and most
  // non-structural impls.
  unary,
  id,
  copy,
  merge,
  discard,
  empty,
  barrier,
  agent,
  choice_tagger,
  // Port names and order come from the nested sluice's own port list.
  nested,
  // Tool, lower and builtin impls get no labelled ports, no channel checks and no routes.
  none
};

// merge_any and merge_all share the merge shape. Log maps to discard, so a log spawn only reads
// its input channel.
Shape shape_of(const syntax::Impl& impl) {
  return std::visit(overloaded{
                        [](syntax::Structural s) {
                          switch (s) {
                            case syntax::Structural::id:
                              return Shape::id;
                            case syntax::Structural::copy:
                              return Shape::copy;
                            case syntax::Structural::merge:
                            case syntax::Structural::merge_any:
                            case syntax::Structural::merge_all:
                              return Shape::merge;
                            case syntax::Structural::discard:
                              return Shape::discard;
                            case syntax::Structural::empty:
                              return Shape::empty;
                            case syntax::Structural::barrier:
                              return Shape::barrier;
                            case syntax::Structural::format_json:
                            case syntax::Structural::parse_json:
                              return Shape::unary;
                          }
                          // Reached only for a Structural value outside the listed enumerators.
                          return Shape::unary;
                        },
                        [](const syntax::impl::Agent&) { return Shape::agent; },
                        [](const syntax::impl::Exec&) { return Shape::unary; },
                        [](const syntax::impl::Sluice&) { return Shape::nested; },
                        [](const syntax::impl::Map&) { return Shape::unary; },
                        [](const syntax::impl::Filter&) { return Shape::unary; },
                        [](const syntax::impl::Project&) { return Shape::unary; },
                        [](const syntax::impl::Narrow&) { return Shape::unary; },
                        [](const syntax::impl::Tool&) { return Shape::none; },
                        [](const syntax::impl::Lower&) { return Shape::none; },
                        [](const syntax::impl::Builtin&) { return Shape::none; },
                        [](const syntax::impl::Tagger&) { return Shape::unary; },
                        [](const syntax::impl::Choice_tagger&) { return Shape::choice_tagger; },
                        [](const syntax::impl::Log&) { return Shape::discard; },
                    },
                    impl);
}

// The structural morphisms that a spawn may name without a binding.
std::optional<syntax::Structural> synthesisable(std::string_view name) {
  // merge_any has no entry here, so a spawn can reach it only through a binding.
  static const std::pair<std::string_view, syntax::Structural> table[] = {
      {"id", syntax::Structural::id},
      {"copy", syntax::Structural::copy},
      {"merge", syntax::Structural::merge},
      {"merge_all", syntax::Structural::merge_all},
      {"discard", syntax::Structural::discard},
      {"empty", syntax::Structural::empty},
      {"barrier", syntax::Structural::barrier},
      {"_format_json", syntax::Structural::format_json},
      {"_parse_json", syntax::Structural::parse_json},
  };
  for (const auto& [n, s] : table) {
    if (n == name) {
      return s;
    }
  }
  return std::nullopt;
}

// Every routing failure goes through here, so callers only ever see Routing_error.
[[noreturn]] void fail(std::string message) { throw Routing_error(std::move(message)); }

// Validation failures (port splitting, stream unwrapping) become plain
// routing failures with the same message.
template <typename F>
auto schema_guard(F&& f) -> decltype(f()) {
  // Returns f's result unchanged. Only Schema_error is translated; any other exception passes
  // through.
  try {
    return f();
  } catch (const validation::Schema_error& e) {
    fail(e.what());
  }
}

// t without one stream layer (after resolving names); t itself otherwise.
Type_expr_ptr element(const Type_env& env, const Type_expr_ptr& t) {
  // The stream test is made on the resolved type, so a named alias of a stream is unwrapped. A
  // non-stream is returned as written, unresolved.
  Type_expr_ptr r = schema_guard([&] { return validation::resolve(env, t); });
  if (const auto* s = std::get_if<syntax::type::Stream>(&r->v)) {
    return s->inner;
  }
  return t;
}

// The per-input element types of a many-input process: the factors of a
// product of streams, or the factors of the product carried by one stream.
std::vector<Type_expr_ptr> input_factors(const Type_env& env, const Type_expr_ptr& t) {
  // For example, a product of a stream of A and a stream of B gives [A, B]. A stream of the
  // product of A and B also gives [A, B], and a plain stream of A gives [A].
  Type_expr_ptr r = schema_guard([&] { return validation::resolve(env, t); });
  if (const auto* p = std::get_if<syntax::type::Product>(&r->v)) {
    std::vector<Type_expr_ptr> out;
    for (const auto& f : p->factors) {
      out.push_back(element(env, f));
    }
    return out;
  }
  Type_expr_ptr inner = element(env, t);
  Type_expr_ptr ri = schema_guard([&] { return validation::resolve(env, inner); });
  if (const auto* p = std::get_if<syntax::type::Product>(&ri->v)) {
    return p->factors;
  }
  return {inner};
}

// Both annotations are required even though only the input is returned, so output_of can reuse
// this check.
const Type_expr_ptr& input_of(const Binding& b, std::string_view spawn) {
  if (!b.input || !b.output) {
    fail("spawn " + std::string(spawn) + ": binding " + b.name + " has no type annotation");
  }
  return *b.input;
}

const Type_expr_ptr& output_of(const Binding& b, std::string_view spawn) {
  // Called only for its check; its result is not used.
  input_of(b, spawn);
  return *b.output;
}

// The data and side-stream element types of an agent.
struct Agent_shape {
  Type_expr_ptr data_in;
  // Present only when the input port is a product of exactly two streams.
  std::optional<Type_expr_ptr> ctrl;
  Type_expr_ptr data_out;
  // Present only when the output port is a product of exactly two streams.
  std::optional<Type_expr_ptr> telemetry;
};

// A port type that is a product of exactly two streams gives (data, side);
// anything else gives the single data stream's element.
std::pair<Type_expr_ptr, std::optional<Type_expr_ptr>> split_agent_port(const Type_env& env,
                                                                        const Type_expr_ptr& t,
                                                                        std::string_view spawn,
                                                                        std::string_view which) {
  // Three or more factors are rejected. A one-factor product gives its unwrapped stream with no
  // side stream. A zero-factor product, or a type that is not a product, falls through to element.
  Type_expr_ptr r = schema_guard([&] { return validation::resolve(env, t); });
  if (const auto* p = std::get_if<syntax::type::Product>(&r->v)) {
    if (p->factors.size() > 2) {
      fail("spawn " + std::string(spawn) + ": agent " + std::string(which) + " product has " +
           std::to_string(p->factors.size()) + " elements, maximum is 2");
    }
    std::vector<Type_expr_ptr> elems;
    for (const auto& f : p->factors) {
      elems.push_back(
          schema_guard([&] { return validation::unwrap_stream(validation::resolve(env, f)); }));
    }
    if (elems.size() == 2) {
      return {elems[0], elems[1]};
    }
    if (elems.size() == 1) {
      return {elems[0], std::nullopt};
    }
  }
  return {element(env, t), std::nullopt};
}

Agent_shape agent_shape(const Type_env& env, const Binding& b, std::string_view spawn) {
  // The input is split before the output, so an input error is the one reported.
  auto [data_in, ctrl] = split_agent_port(env, input_of(b, spawn), spawn, "input");
  auto [data_out, telemetry] = split_agent_port(env, output_of(b, spawn), spawn, "output");
  return Agent_shape{
      .data_in = data_in, .ctrl = ctrl, .data_out = data_out, .telemetry = telemetry};
}

// The labelled argument names of a callee, in positional order. k is the
// number of arguments of the spawn.
std::vector<std::string> labelled_names(const Type_env& env, Shape shape, const Binding* callee,
                                        std::string_view spawn, std::size_t k) {
  // The returned list both fixes the labels that positional_channels accepts and sets the
  // positional order it produces. Only the barrier case depends on k.
  switch (shape) {
    case Shape::unary:
    case Shape::id:
    case Shape::discard:
      return {"input", "output"};
    case Shape::copy:
      return {"input", "out0", "out1"};
    case Shape::merge:
      return {"in0", "in1", "output"};
    case Shape::empty:
      return {"output"};
    case Shape::barrier: {
      std::vector<std::string> names;
      // k counts every argument and the last is the output. For example, k = 3 gives in0, in1,
      // output.
      for (std::size_t i = 0; i + 1 < k; ++i) {
        names.push_back("in" + std::to_string(i));
      }
      names.push_back("output");
      return names;
    }
    // callee is non-null here, because agent and nested shapes only come from bindings and never
    // from synthesisable.
    case Shape::agent: {
      Agent_shape a = agent_shape(env, *callee, spawn);
      if (a.ctrl) {
        // This order puts the channels at the indices check_agent and add_routes expect: data 0,
        // ctrl 1, output 2, ctrl_out 3, then telemetry 4.
        std::vector<std::string> names = {"input", "ctrl_in", "output", "ctrl_out"};
        if (a.telemetry) {
          names.push_back("telemetry");
        }
        return names;
      }
      if (a.telemetry) {
        return {"input", "output", "telemetry"};
      }
      return {"input", "output"};
    }
    case Shape::choice_tagger:
      return {"label_in", "input", "output"};
    case Shape::nested:
      return std::get<syntax::impl::Sluice>(callee->impl).ports;
    case Shape::none:
      return {};
  }
  return {};
}

// The spawn's channels in positional order.
std::vector<std::string> positional_channels(const syntax::Spawn_stmt& spawn,
                                             const std::vector<std::string>& names) {
  // Any keyword argument switches the whole spawn to labelled mode. In that mode every argument
  // must be a keyword for a known port, each port given once and all ports present. The result
  // then follows the order of names; for example, copy(out1=b, input=a, out0=c) yields [a, c, b].
  bool labelled = std::any_of(spawn.args.begin(), spawn.args.end(), [](const auto& a) {
    return std::holds_alternative<syntax::Keyword>(a);
  });
  std::vector<std::string> out;
  if (!labelled) {
    for (const auto& a : spawn.args) {
      // Positional mode does no count check. Counts are enforced later by check_spawn_types, for
      // every shape except none.
      out.push_back(std::get<syntax::Positional>(a).channel);
    }
    return out;
  }
  // A transparent comparator, so lookups by std::string need no conversion.
  std::map<std::string, std::string, std::less<>> given;
  for (const auto& a : spawn.args) {
    const auto* kw = std::get_if<syntax::Keyword>(&a);
    if (kw == nullptr) {
      fail("spawn " + spawn.process + ": positional argument '" +
           std::get<syntax::Positional>(a).channel + "' mixed with labelled arguments");
    }
    // A none-shaped callee has no names, so any labelled argument to it fails here.
    if (std::find(names.begin(), names.end(), kw->port) == names.end()) {
      fail("spawn " + spawn.process + ": unknown port '" + kw->port + "'");
    }
    if (!given.emplace(kw->port, kw->channel).second) {
      fail("spawn " + spawn.process + ": port '" + kw->port + "' given twice");
    }
  }
  for (const auto& n : names) {
    auto it = given.find(n);
    if (it == given.end()) {
      fail("spawn " + spawn.process + ": missing required port '" + n + "'");
    }
    out.push_back(it->second);
  }
  return out;
}

Type_expr_ptr stream(Type_expr_ptr t) { return syntax::make_stream(std::move(t)); }

// The binding of a structural morphism spawned without one, typed from the
// element types of its channels.
Binding synthesise(const Type_env& env, std::string_view name, syntax::Structural s,
                   const std::vector<Type_expr_ptr>& types) {
  // Checks only a minimum. Surplus channels are caught afterwards by check_spawn_types; for
  // example, id with three channels is typed from the first and then fails that count.
  auto need = [&](std::size_t n) {
    if (types.size() < n) {
      fail("spawn " + std::string(name) + ": wrong number of channels (got " +
           std::to_string(types.size()) + ")");
    }
  };
  // The binding first takes the spawned name; make_process later renames it to the instance name.
  Binding b{.name = std::string(name), .annotations = {}, .input = {}, .output = {}, .impl = s};
  switch (s) {
    case syntax::Structural::id:
      need(1);
      b.input = stream(types[0]);
      b.output = stream(types[0]);
      break;
    case syntax::Structural::copy:
      need(1);
      b.input = stream(types[0]);
      b.output = stream(syntax::make_product({types[0], types[0]}));
      break;
    case syntax::Structural::merge:
    case syntax::Structural::merge_all:
    case syntax::Structural::merge_any: {
      need(2);
      const Type_expr_ptr& a = types[0];
      const Type_expr_ptr& c = types[1];
      b.input = stream(syntax::make_product({a, c}));
      // Equal element types give a stream of that type; otherwise the output is a stream of their
      // sum. The output channel, types[2], plays no part here and is checked afterwards against
      // this result.
      b.output = validation::type_eq(env, a, c) ? stream(a) : stream(syntax::make_sum({a, c}));
      break;
    }
    case syntax::Structural::discard:
      need(1);
      b.input = stream(types[0]);
      b.output = stream(syntax::make_unit());
      break;
    case syntax::Structural::empty:
      need(1);
      b.input = stream(syntax::make_unit());
      b.output = stream(types[0]);
      break;
    case syntax::Structural::barrier: {
      need(2);
      // The last channel is the output and every earlier one is an input. Input and output are
      // both the product of the input types, so for channels A, B and C, channel C must itself
      // have the product type of A and B.
      std::vector<Type_expr_ptr> ins(types.begin(), types.end() - 1);
      b.input = stream(syntax::make_product(ins));
      b.output = stream(syntax::make_product(ins));
      break;
    }
    // The json conversions ignore the channel types entirely and make no count check here.
    case syntax::Structural::format_json:
      b.input = stream(syntax::make_prim(syntax::Prim::json));
      b.output = stream(syntax::make_prim(syntax::Prim::string));
      break;
    case syntax::Structural::parse_json:
      b.input = stream(syntax::make_prim(syntax::Prim::string));
      b.output = stream(syntax::make_prim(syntax::Prim::json));
      break;
  }
  return b;
}

// Holds references to the environment and the channel types, so it must not outlive the call that
// builds it. Every failure message names the spawn.
class Spawn_checker {
 public:
  Spawn_checker(const Type_env& env, std::string_view spawn,
                const std::vector<Type_expr_ptr>& types)
      : env_(env), spawn_(spawn), types_(types) {}

  void count(bool ok) const {
    if (!ok) {
      fail("spawn " + spawn_ + ": wrong number of channels (got " + std::to_string(types_.size()) +
           ")");
    }
  }

  // Channel i against the type expected at the named port.
  void port(std::size_t i, std::string_view port_name, const Type_expr_ptr& expected) const {
    // Index i is not range-checked. Each caller runs count, or bounds its loop by the channel
    // count, before calling port.
    if (!eq(types_[i], expected)) {
      fail("spawn " + spawn_ + ": " + std::string(port_name) + " type is " + pp(types_[i]) +
           ", expected " + pp(expected));
    }
  }

  // Schema errors raised inside type_eq become routing failures.
  bool eq(const Type_expr_ptr& a, const Type_expr_ptr& b) const {
    return schema_guard([&] { return validation::type_eq(env_, a, b); });
  }

  // These members are read directly by check_agent.
  const Type_env& env_;
  std::string spawn_;
  const std::vector<Type_expr_ptr>& types_;
};

// The allowed channel counts are 2 or 3 without ctrl and 4 or 5 with it, the optional extra
// channel being telemetry. For example, a ctrl agent with five channels has telemetry at index 4.
void check_agent(const Spawn_checker& c, const Binding& b) {
  Agent_shape a = agent_shape(c.env_, b, c.spawn_);
  std::size_t k = c.types_.size();
  const std::string& s = c.spawn_;
  if (a.ctrl) {
    c.count(k == 4 || k == 5);
  } else {
    // A 4- or 5-channel spawn of an agent without ctrl gets this specific message instead of the
    // generic count error.
    if (k == 4 || k == 5) {
      fail("spawn " + s + ": agent input is not a product, cannot have ctrl_in port");
    }
    c.count(k == 2 || k == 3);
  }
  // tel_at is the first index after the data and ctrl channels. Any channel at that index requires
  // the output to carry telemetry.
  std::size_t tel_at = a.ctrl ? 4 : 2;
  if (k > tel_at && !a.telemetry) {
    fail("spawn " + s + ": agent output is not a product, cannot have telemetry port");
  }
  c.port(0, "input", a.data_in);
  if (a.ctrl) {
    // ctrl_in and ctrl_out are both checked against the one ctrl element type, so control passes
    // through with its type unchanged.
    if (!c.eq(c.types_[1], *a.ctrl)) {
      fail("spawn " + s + ": ctrl_in channel type " + pp(c.types_[1]) + ", expected " +
           pp(*a.ctrl));
    }
    c.port(2, "output", a.data_out);
    c.port(3, "ctrl_out", *a.ctrl);
  } else {
    c.port(1, "output", a.data_out);
  }
  if (k > tel_at && !c.eq(c.types_[tel_at], *a.telemetry)) {
    fail("spawn " + s + ": telemetry channel type " + pp(c.types_[tel_at]) + ", expected " +
         pp(*a.telemetry));
  }
}

// Checks the spawn's channel types (element types, in positional order)
// against the callee's ports.
void check_spawn_types(const Type_env& env, std::string_view spawn, Shape shape, const Binding& b,
                       const std::vector<Type_expr_ptr>& types) {
  Spawn_checker c(env, spawn, types);
  std::size_t k = types.size();
  switch (shape) {
    case Shape::none:
      // Tool, lower and builtin spawns accept any channels without checks.
      return;
    case Shape::agent:
      check_agent(c, b);
      return;
    case Shape::id:
      c.count(k == 2);
      // The two channels must match each other before each is checked against the binding's
      // annotations.
      if (!c.eq(types[0], types[1])) {
        fail("spawn id: input type " + pp(types[0]) + " != output type " + pp(types[1]));
      }
      c.port(0, "input", element(env, input_of(b, spawn)));
      c.port(1, "output", element(env, output_of(b, spawn)));
      return;
    case Shape::unary: {
      c.count(k == 2);
      Type_expr_ptr in = element(env, input_of(b, spawn));
      Type_expr_ptr out = element(env, output_of(b, spawn));
      // A json structural binding has its port types replaced by the fixed json and string pair,
      // whatever its annotations say.
      if (const auto* s = std::get_if<syntax::Structural>(&b.impl)) {
        if (*s == syntax::Structural::format_json) {
          in = syntax::make_prim(syntax::Prim::json);
          out = syntax::make_prim(syntax::Prim::string);
        } else if (*s == syntax::Structural::parse_json) {
          in = syntax::make_prim(syntax::Prim::string);
          out = syntax::make_prim(syntax::Prim::json);
        }
      }
      // Project checks its index against the input product. Its output is checked only against the
      // annotation.
      if (const auto* p = std::get_if<syntax::impl::Project>(&b.impl)) {
        std::string head = "spawn project(" + std::to_string(p->index) + "): ";
        Type_expr_ptr r = schema_guard([&] { return validation::resolve(env, in); });
        const auto* prod = std::get_if<syntax::type::Product>(&r->v);
        if (prod == nullptr) {
          fail(head + "input type " + pp(in) + " is not a product");
        }
        // The index must lie in [0, factor count); for example, a product of 3 accepts 0 to 2.
        if (p->index < 0 || p->index >= static_cast<std::int64_t>(prod->factors.size())) {
          fail(head + "index out of bounds (product has " + std::to_string(prod->factors.size()) +
               " elements)");
        }
      }
      c.port(0, "input", in);
      c.port(1, "output", out);
      return;
    }
    case Shape::copy: {
      c.count(k == 3);
      Type_expr_ptr out = element(env, output_of(b, spawn));
      Type_expr_ptr r = schema_guard([&] { return validation::resolve(env, out); });
      const auto* prod = std::get_if<syntax::type::Product>(&r->v);
      // A non-product output counts as one element and fails with "got 1". Reaching the port
      // checks therefore means prod is non-null and has two factors.
      std::size_t n = prod == nullptr ? 1 : prod->factors.size();
      if (n != 2) {
        fail("copy: output product must have exactly 2 elements, got " + std::to_string(n));
      }
      c.port(0, "input", element(env, input_of(b, spawn)));
      c.port(1, "output0", prod->factors[0]);
      c.port(2, "output1", prod->factors[1]);
      return;
    }
    case Shape::merge: {
      c.count(k == 3);
      // input_factors accepts either a product of streams or a stream of a product.
      std::vector<Type_expr_ptr> ins = input_factors(env, input_of(b, spawn));
      if (ins.size() != 2) {
        fail("spawn " + std::string(spawn) + ": merge input must have 2 elements, got " +
             std::to_string(ins.size()));
      }
      c.port(0, "input0", ins[0]);
      c.port(1, "input1", ins[1]);
      Type_expr_ptr out = element(env, output_of(b, spawn));
      // For a synthesised merge, the expected output is the shared element or the sum built by
      // synthesise.
      if (!c.eq(types[2], out)) {
        fail("spawn merge: output type " + pp(types[2]) + ", expected " + pp(out));
      }
      return;
    }
    case Shape::discard:
      c.count(k == 2);
      c.port(0, "input", element(env, input_of(b, spawn)));
      c.port(1, "output", element(env, output_of(b, spawn)));
      return;
    case Shape::empty:
      c.count(k == 1);
      c.port(0, "output", element(env, output_of(b, spawn)));
      return;
    case Shape::barrier: {
      std::vector<Type_expr_ptr> ins = input_factors(env, input_of(b, spawn));
      // The count must be at least 2 and equal the number of input factors plus one. For example,
      // three inputs need k = 4.
      c.count(k >= 2 && ins.size() == k - 1);
      for (std::size_t i = 0; i < ins.size(); ++i) {
        c.port(i, "input" + std::to_string(i), ins[i]);
      }
      c.port(k - 1, "output", element(env, output_of(b, spawn)));
      return;
    }
    case Shape::choice_tagger: {
      c.count(k == 3);
      std::vector<Type_expr_ptr> ins = input_factors(env, input_of(b, spawn));
      // When the input does not split into exactly two factors, the label and data channels are
      // not type-checked; only the count and the output are.
      if (ins.size() == 2) {
        c.port(0, "label_in", ins[0]);
        c.port(1, "input", ins[1]);
      }
      c.port(2, "output", element(env, output_of(b, spawn)));
      return;
    }
    case Shape::nested: {
      const auto& ports = std::get<syntax::impl::Sluice>(b.impl).ports;
      // split_port_names validates the port list against both annotations before any count or type
      // is checked.
      auto [in_names, out_names] = schema_guard([&] {
        return validation::split_port_names(env, input_of(b, spawn), output_of(b, spawn), ports);
      });
      c.count(k == ports.size());
      std::vector<Type_expr_ptr> expected =
          schema_guard([&] { return validation::port_element_types(env, input_of(b, spawn)); });
      std::vector<Type_expr_ptr> outs =
          schema_guard([&] { return validation::port_element_types(env, output_of(b, spawn)); });
      expected.insert(expected.end(), outs.begin(), outs.end());
      // Channel i is checked against the ith element type, with input types first and then output
      // types, matching the order of ports.
      for (std::size_t i = 0; i < k && i < expected.size(); ++i) {
        c.port(i, ports[i], expected[i]);
      }
      return;
    }
  }
}

// The channel side always uses the fixed port name out. The topic is the channel's name, and via
// stays empty until resolve_channels joins routes across the channel.
Route read(const std::string& channel, const std::string& process, std::string port) {
  return Route{.source = channel,
               .source_port = "out",
               .destination = process,
               .destination_port = std::move(port),
               .topic = channel,
               .via = std::nullopt};
}

// The mirror of read: the channel side always uses the fixed port name in.
Route write(const std::string& process, std::string port, const std::string& channel) {
  return Route{.source = process,
               .source_port = std::move(port),
               .destination = channel,
               .destination_port = "in",
               .topic = channel,
               .via = std::nullopt};
}

// The port names here are runtime ports (in, out, in0, data_in and so on), not the labels from
// labelled_names. ch is in positional order, and compile has already checked its count.
void add_routes(const Type_env& env, Shape shape, const Binding& b, const std::string& p,
                const std::vector<std::string>& ch, std::vector<Route>& routes) {
  std::size_t k = ch.size();
  switch (shape) {
    case Shape::unary:
    case Shape::id:
      routes.push_back(read(ch[0], p, "in"));
      routes.push_back(write(p, "out", ch[1]));
      return;
    case Shape::copy:
      routes.push_back(read(ch[0], p, "in"));
      routes.push_back(write(p, "out0", ch[1]));
      routes.push_back(write(p, "out1", ch[2]));
      return;
    case Shape::merge:
      routes.push_back(read(ch[0], p, "in0"));
      routes.push_back(read(ch[1], p, "in1"));
      routes.push_back(write(p, "out", ch[2]));
      return;
    case Shape::discard:
      // Only the input is read. The output channel gets no route from this process, so it counts
      // as unwritten in resolve_channels.
      routes.push_back(read(ch[0], p, "in"));
      return;
    case Shape::empty:
      routes.push_back(write(p, "out", ch[0]));
      return;
    case Shape::barrier:
      for (std::size_t i = 0; i + 1 < k; ++i) {
        routes.push_back(read(ch[i], p, "in" + std::to_string(i)));
      }
      routes.push_back(write(p, "out", ch[k - 1]));
      return;
    case Shape::agent: {
      // Emits nothing for fewer than two channels. When called from compile, check_agent has
      // already rejected such counts.
      if (k < 2) {
        return;
      }
      // The agent shape is derived again here, so the ctrl decision matches the one check_agent
      // made. next ends as the telemetry index.
      Agent_shape a = agent_shape(env, b, p);
      routes.push_back(read(ch[0], p, "data_in"));
      std::size_t next = 1;
      if (a.ctrl) {
        routes.push_back(read(ch[1], p, "ctrl_in"));
        routes.push_back(write(p, "data_out", ch[2]));
        routes.push_back(write(p, "ctrl_out", ch[3]));
        next = 4;
      } else {
        routes.push_back(write(p, "data_out", ch[1]));
        next = 2;
      }
      if (k > next) {
        routes.push_back(write(p, "telemetry", ch[next]));
      }
      return;
    }
    case Shape::choice_tagger:
      routes.push_back(read(ch[0], p, "label_in"));
      routes.push_back(read(ch[1], p, "in"));
      routes.push_back(write(p, "out", ch[2]));
      return;
    case Shape::nested: {
      const auto& ports = std::get<syntax::impl::Sluice>(b.impl).ports;
      // The first in_names.size() channels are read into the named input ports, and the rest are
      // written from ports[i]. For example, ports [a, b, r] with two inputs route ch0 to a and ch1
      // to b, and r writes ch2.
      auto in_names = schema_guard([&] {
                        return validation::split_port_names(env, *b.input, *b.output, ports);
                      }).first;
      for (std::size_t i = 0; i < k; ++i) {
        if (i < in_names.size()) {
          routes.push_back(read(ch[i], p, in_names[i]));
        } else {
          routes.push_back(write(p, ports[i], ch[i]));
        }
      }
      return;
    }
    case Shape::none:
      return;
  }
}

// The binding takes the instance name, so the process and its binding carry the same name.
Process make_process(std::string name, Binding b) {
  auto [mode, kind] = process_kind_of_impl(b.impl);
  b.name = name;
  return Process{.name = std::move(name), .mode = mode, .kind = kind, .binding = std::move(b)};
}

// Builds the processes that resolve_channels and compile insert, which have no spawn of their own.
Process synthetic(std::string name, syntax::Structural s, Type_expr_ptr input,
                  Type_expr_ptr output) {
  return make_process(std::move(name), Binding{.name = "",
                                               .annotations = {},
                                               .input = std::move(input),
                                               .output = std::move(output),
                                               .impl = s});
}

// Whether `start` lies on a cycle of the graph given by the routes.
bool on_cycle(const std::unordered_map<std::string, std::vector<std::string>>& next,
              const std::string& start) {
  // Depth-first search from start's successors that returns true as soon as any edge leads back to
  // start. seen stops revisits, so loops that do not pass through start still end.
  std::unordered_set<std::string> seen;
  std::vector<std::string> stack = {start};
  while (!stack.empty()) {
    std::string n = std::move(stack.back());
    stack.pop_back();
    auto it = next.find(n);
    if (it == next.end()) {
      continue;
    }
    for (const auto& m : it->second) {
      if (m == start) {
        return true;
      }
      if (seen.insert(m).second) {
        stack.push_back(m);
      }
    }
  }
  return false;
}

}  // namespace

std::string kind_word(const Process_kind& kind) {
  switch (kind.kind) {
    case Kind::id:
      return "id";
    case Kind::copy:
      return "copy";
    case Kind::merge:
      return "merge";
    case Kind::discard:
      return "discard";
    case Kind::empty:
      return "empty";
    case Kind::barrier:
      return "barrier";
    case Kind::format_json:
      return "format_json";
    case Kind::parse_json:
      return "parse_json";
    case Kind::merge_any:
      return "merge_any";
    case Kind::merge_all:
      return "merge_all";
    case Kind::agent:
      return "agent";
    case Kind::exec:
      return "exec";
    case Kind::sluice:
      return "sluice";
    case Kind::map:
      return "map";
    case Kind::filter:
      return "filter";
    case Kind::project:
      // The index distinguishes projections, for example project(2).
      return "project(" + std::to_string(kind.index) + ")";
    case Kind::narrow:
      return "narrow";
    case Kind::tool:
      return "tool";
    case Kind::lower:
      return "lower";
    case Kind::builtin:
      return "builtin";
    case Kind::tagger:
      return "tagger";
    case Kind::choice_tagger:
      return "choice_tagger";
    case Kind::log:
      return "log";
  }
  return "";
}

// Only agent and sluice impls run as subprocesses. Every other impl and every structural morphism
// runs inline.
std::pair<Mode, Process_kind> process_kind_of_impl(const syntax::Impl& impl) {
  auto in = [](Kind k) { return std::pair{Mode::inline_, Process_kind{.kind = k}}; };
  return std::visit(
      overloaded{
          [&](syntax::Structural s) {
            switch (s) {
              case syntax::Structural::id:
                return in(Kind::id);
              case syntax::Structural::copy:
                return in(Kind::copy);
              case syntax::Structural::merge:
                return in(Kind::merge);
              case syntax::Structural::discard:
                return in(Kind::discard);
              case syntax::Structural::empty:
                return in(Kind::empty);
              case syntax::Structural::barrier:
                return in(Kind::barrier);
              case syntax::Structural::format_json:
                return in(Kind::format_json);
              case syntax::Structural::parse_json:
                return in(Kind::parse_json);
              case syntax::Structural::merge_any:
                return in(Kind::merge_any);
              case syntax::Structural::merge_all:
                return in(Kind::merge_all);
            }
            // Reached only for a Structural value outside the listed enumerators.
            return in(Kind::id);
          },
          [](const syntax::impl::Agent&) {
            return std::pair{Mode::subprocess, Process_kind{.kind = Kind::agent}};
          },
          [&](const syntax::impl::Exec&) { return in(Kind::exec); },
          [](const syntax::impl::Sluice&) {
            return std::pair{Mode::subprocess, Process_kind{.kind = Kind::sluice}};
          },
          [&](const syntax::impl::Map&) { return in(Kind::map); },
          [&](const syntax::impl::Filter&) { return in(Kind::filter); },
          [](const syntax::impl::Project& p) {
            // Project is the only kind that carries an index.
            return std::pair{Mode::inline_, Process_kind{.kind = Kind::project, .index = p.index}};
          },
          [&](const syntax::impl::Narrow&) { return in(Kind::narrow); },
          [&](const syntax::impl::Tool&) { return in(Kind::tool); },
          [&](const syntax::impl::Lower&) { return in(Kind::lower); },
          [&](const syntax::impl::Builtin&) { return in(Kind::builtin); },
          [&](const syntax::impl::Tagger&) { return in(Kind::tagger); },
          [&](const syntax::impl::Choice_tagger&) { return in(Kind::choice_tagger); },
          [&](const syntax::impl::Log&) { return in(Kind::log); },
      },
      impl);
}

// Pairs each input and output port name of the main binding with its element type, by position. It
// requires a sluice impl with both annotations; otherwise it fails before any validation runs.
Boundary boundary_of(const Type_env& env, const Binding& binding) {
  const auto* s = std::get_if<syntax::impl::Sluice>(&binding.impl);
  if (s == nullptr) {
    fail(binding.name + ": binding must have a sluice implementation");
  }
  if (!binding.input || !binding.output) {
    fail(binding.name + ": binding has no type annotation");
  }
  // The whole split runs inside schema_guard, so port-name and element-type errors become routing
  // failures.
  return schema_guard([&] {
    auto [in_names, out_names] =
        validation::split_port_names(env, *binding.input, *binding.output, s->ports);
    std::vector<Type_expr_ptr> in_types = validation::port_element_types(env, *binding.input);
    std::vector<Type_expr_ptr> out_types = validation::port_element_types(env, *binding.output);
    Boundary b;
    for (std::size_t i = 0; i < in_names.size(); ++i) {
      b.inputs.emplace_back(in_names[i], in_types[i]);
    }
    for (std::size_t i = 0; i < out_names.size(); ++i) {
      b.outputs.emplace_back(out_names[i], out_types[i]);
    }
    return b;
  });
}

// Declared channels are searched before boundary inputs, and boundary inputs before outputs; the
// first match wins. compile passes no channels and uses only the boundary part.
std::optional<Type_expr_ptr> find_channel_type(const std::vector<syntax::Channel_decl>& channels,
                                               const Boundary& boundary, std::string_view name) {
  for (const auto& c : channels) {
    if (c.name == name) {
      return c.type;
    }
  }
  for (const auto* ports : {&boundary.inputs, &boundary.outputs}) {
    for (const auto& [n, t] : *ports) {
      if (n == name) {
        return t;
      }
    }
  }
  return std::nullopt;
}

// Replaces each declared channel node with direct routes, choosing by its writer count nw and
// reader count nr. Nothing connected drops the channel. No readers adds a discard unless every
// writer is inline, no writers adds an empty source, and two writers with one reader add a merge.
// One writer fans out to every reader, and any other mix with several writers is rejected.
Network resolve_channels(const std::vector<syntax::Channel_decl>& channels,
                         const Network& network) {
  std::unordered_set<std::string> is_channel;
  for (const auto& c : channels) {
    is_channel.insert(c.name);
  }
  std::unordered_map<std::string, Mode> modes;
  for (const auto& p : network.processes) {
    modes.emplace(p.name, p.mode);
  }
  std::unordered_map<std::string, std::vector<std::string>> next;
  for (const auto& r : network.routes) {
    // A route between two channels is rejected up front, since no process stands between them to
    // join.
    if (is_channel.count(r.source) != 0 && is_channel.count(r.destination) != 0) {
      fail("resolve_channels: channel-to-channel route " + r.source + " \xE2\x86\x92 " +
           r.destination);
    }
    // next covers every route, so cycle detection runs over channels and processes alike.
    next[r.source].push_back(r.destination);
  }

  Network out{.processes = network.processes, .routes = {}};
  for (const auto& r : network.routes) {
    // Routes that touch no channel, such as those to boundary ports, are copied unchanged.
    if (is_channel.count(r.source) == 0 && is_channel.count(r.destination) == 0) {
      out.routes.push_back(r);
    }
  }
  // Joined routes keep the channel in both topic and via, so the channel stays visible after its
  // node is gone.
  auto joined = [](std::string source, std::string source_port, std::string destination,
                   std::string destination_port, const std::string& channel) {
    return Route{.source = std::move(source),
                 .source_port = std::move(source_port),
                 .destination = std::move(destination),
                 .destination_port = std::move(destination_port),
                 .topic = channel,
                 .via = channel};
  };

  // The routes into and out of each channel, in route order.
  std::unordered_map<std::string_view, std::vector<const Route*>> writers_of;
  // The keys view strings owned by network.routes, which outlives these maps.
  std::unordered_map<std::string_view, std::vector<const Route*>> readers_of;
  for (const auto& r : network.routes) {
    if (is_channel.count(r.destination) != 0) {
      writers_of[r.destination].push_back(&r);
    }
    if (is_channel.count(r.source) != 0) {
      readers_of[r.source].push_back(&r);
    }
  }
  // An empty list returned by reference for channels with no routes in a direction.
  const std::vector<const Route*> none;
  auto routes_of = [&](const auto& by_channel, const std::string& name) -> const auto& {
    auto it = by_channel.find(name);
    return it == by_channel.end() ? none : it->second;
  };

  // One counter is shared by all synthesised names. For example, a discard followed by an empty
  // yields _discard_0 and then _empty_1.
  int counter = 0;
  std::unordered_set<std::string> done;
  for (const auto& c : channels) {
    // A channel declared twice is processed only once.
    if (!done.insert(c.name).second) {
      continue;
    }
    const std::vector<const Route*>& writers = routes_of(writers_of, c.name);
    const std::vector<const Route*>& readers = routes_of(readers_of, c.name);
    std::size_t nw = writers.size();
    std::size_t nr = readers.size();
    if (nw == 0 && nr == 0) {
      continue;
    }
    if (nr == 0) {
      // A channel with no readers whose writers are all inline is left unrouted. A subprocess
      // writer, or a writer missing from the process list, gets a synthetic discard to read from
      // it.
      bool all_inline = std::all_of(writers.begin(), writers.end(), [&](const Route* w) {
        auto it = modes.find(w->source);
        return it != modes.end() && it->second == Mode::inline_;
      });
      if (all_inline) {
        continue;
      }
      std::string name = "_discard_" + std::to_string(counter++);
      out.processes.push_back(synthetic(name, syntax::Structural::discard, stream(c.type),
                                        stream(syntax::make_unit())));
      for (const Route* w : writers) {
        out.routes.push_back(joined(w->source, w->source_port, name, "in", c.name));
      }
      continue;
    }
    if (nw == 0) {
      std::string name = "_empty_" + std::to_string(counter++);
      out.processes.push_back(
          synthetic(name, syntax::Structural::empty, stream(syntax::make_unit()), stream(c.type)));
      for (const Route* r : readers) {
        out.routes.push_back(joined(name, "out", r->destination, r->destination_port, c.name));
      }
      continue;
    }
    if (nw == 2 && nr == 1) {
      std::string name = "_merge_" + std::to_string(counter++);
      // A channel that lies on a cycle gets a plain merge; any other channel gets merge_all.
      syntax::Structural kind =
          on_cycle(next, c.name) ? syntax::Structural::merge : syntax::Structural::merge_all;
      out.processes.push_back(
          synthetic(name, kind, stream(syntax::make_product({c.type, c.type})), stream(c.type)));
      // Writers keep route order, which follows spawn order, so the first writer feeds in0.
      for (std::size_t i = 0; i < 2; ++i) {
        out.routes.push_back(joined(writers[i]->source, writers[i]->source_port, name,
                                    "in" + std::to_string(i), c.name));
      }
      out.routes.push_back(
          joined(name, "out", readers[0]->destination, readers[0]->destination_port, c.name));
      continue;
    }
    if (nw > 2 && nr == 1) {
      fail("resolve_channels: channel " + c.name + " has " + std::to_string(nw) +
           " writers and 1 reader \xE2\x80\x94 only 2-way merge is currently supported");
    }
    if (nw >= 2 && nr >= 2) {
      fail("resolve_channels: channel " + c.name + " has " + std::to_string(nw) + " writers and " +
           std::to_string(nr) + " readers \xE2\x80\x94 no categorical meaning");
    }
    // With one writer, each reader gets its own route from the same source port.
    // classify_channel_kinds marks these as pub/sub when there are several.
    for (const Route* r : readers) {
      out.routes.push_back(joined(writers[0]->source, writers[0]->source_port, r->destination,
                                  r->destination_port, c.name));
    }
  }

  // Confirms that no channel name survives as an endpoint in the result.
  for (const auto& r : out.routes) {
    if (is_channel.count(r.source) != 0) {
      fail("resolve_channels: channel " + r.source + " still appears as route src");
    }
    if (is_channel.count(r.destination) != 0) {
      fail("resolve_channels: channel " + r.destination + " still appears as route dst");
    }
  }
  return out;
}

std::vector<Route> classify_channel_kinds(const std::vector<Route>& routes) {
  std::map<std::pair<std::string, std::string>, int> fan_out;
  for (const auto& r : routes) {
    ++fan_out[{r.source, r.source_port}];
  }
  std::vector<Route> out = routes;
  for (auto& r : out) {
    // Routes already marked pair keep their kind, though they still count towards their source's
    // fan-out.
    if (r.kind == Route_kind::pair) {
      continue;
    }
    // For example, a copy writing out0 once and out1 once gives two push/pull routes, while one
    // port feeding two readers gives two pub/sub routes.
    r.kind = fan_out[{r.source, r.source_port}] > 1 ? Route_kind::pub_sub : Route_kind::push_pull;
  }
  return out;
}

Routing_table compile(const Type_env& env, const std::vector<Binding>& bindings,
                      const Binding& main, const syntax::Sluice_body& body,
                      const std::vector<std::string>& seeded) {
  // Computed first, so a main without a sluice impl or annotations fails before any spawn is
  // examined.
  Boundary boundary = boundary_of(env, main);
  // Local bindings first, then the program's; the first of a name wins.
  std::unordered_map<std::string_view, const Binding*> by_name;
  by_name.reserve(body.bindings.size() + bindings.size());
  // Local bindings are inserted first and try_emplace keeps the first entry, so locals shadow
  // program bindings of the same name.
  for (const auto* list : {&body.bindings, &bindings}) {
    for (const auto& b : *list) {
      by_name.try_emplace(b.name, &b);
    }
  }
  auto find_binding = [&](const std::string& name) -> const Binding* {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  };

  // Declared channels by name (the first declaration of a name wins), then
  // the boundary ports.
  std::unordered_map<std::string_view, const Type_expr_ptr*> channel_types;
  channel_types.reserve(body.channels.size());
  for (const auto& c : body.channels) {
    channel_types.try_emplace(c.name, &c.type);
  }
  // Declared channels are looked up before boundary ports; a name in neither set gives no type.
  auto channel_type = [&](const std::string& name) -> std::optional<Type_expr_ptr> {
    if (auto it = channel_types.find(name); it != channel_types.end()) {
      return *it->second;
    }
    return find_channel_type({}, boundary, name);
  };

  Network net;
  std::map<std::string, int, std::less<>> counters;
  for (const auto& spawn : body.spawns) {
    const Binding* found = find_binding(spawn.process);
    std::optional<syntax::Structural> structural;
    if (found == nullptr) {
      // Only names with no binding fall back to structural morphisms, so a binding named copy
      // overrides the built-in copy.
      structural = synthesisable(spawn.process);
      if (!structural) {
        fail("unknown structural morphism: " + spawn.process);
      }
    }
    Shape shape = found != nullptr ? shape_of(found->impl) : shape_of(*structural);
    std::vector<std::string> names =
        labelled_names(env, shape, found, spawn.process, spawn.args.size());
    std::vector<std::string> channels = positional_channels(spawn, names);
    std::vector<Type_expr_ptr> types;
    for (const auto& ch : channels) {
      std::optional<Type_expr_ptr> t = channel_type(ch);
      if (!t) {
        fail("spawn " + spawn.process + ": unknown channel '" + ch + "'");
      }
      types.push_back(*t);
    }
    // A synthesised callee is typed from these same channels, so the checks that follow mostly
    // catch count errors and mismatched merge or barrier outputs.
    Binding callee = found != nullptr ? *found : synthesise(env, spawn.process, *structural, types);
    check_spawn_types(env, spawn.process, shape, callee, types);
    // Instances are numbered per process name; for example, two copy spawns become copy0 and
    // copy1.
    std::string name = spawn.process + std::to_string(counters[spawn.process]++);
    // Routes are added before callee is moved into the process.
    add_routes(env, shape, callee, name, channels, net.routes);
    net.processes.push_back(make_process(name, std::move(callee)));
  }

  // A boundary port stays a boundary node even when the body also declares a
  // channel of that name (the telemetry observation declares the channel it
  // turns into an output port); resolving it as a channel would lose its data.
  std::vector<syntax::Channel_decl> channels;
  for (const auto& c : body.channels) {
    if (!find_channel_type({}, boundary, c.name)) {
      channels.push_back(c);
    }
  }
  Network resolved = resolve_channels(channels, net);

  // Each boundary output that no route writes gets an empty source named by its output index. For
  // example, an unwritten second output gets _empty_boundary_1.
  for (std::size_t i = 0; i < boundary.outputs.size(); ++i) {
    const auto& [port, type] = boundary.outputs[i];
    bool written = std::any_of(resolved.routes.begin(), resolved.routes.end(),
                               [&](const Route& r) { return r.destination == port; });
    if (written) {
      continue;
    }
    std::string name = "_empty_boundary_" + std::to_string(i);
    resolved.processes.push_back(
        synthetic(name, syntax::Structural::empty, stream(syntax::make_unit()), stream(type)));
    resolved.routes.push_back(Route{.source = name,
                                    .source_port = "out",
                                    .destination = port,
                                    .destination_port = "in",
                                    .topic = port,
                                    .via = std::nullopt});
  }

  // Classification runs on the final routes, so fan-out also counts routes from the synthetic
  // processes.
  return Routing_table{.processes = std::move(resolved.processes),
                       .routes = classify_channel_kinds(resolved.routes),
                       .seeded = seeded};
}

std::string pp_routing_table(const Routing_table& table) {
  std::string out = "Processes:\n";
  for (const auto& p : table.processes) {
    // One line per process showing its name, mode and kind word.
    out += "  " + p.name + " (" + (p.mode == Mode::inline_ ? "inline" : "subprocess") + ", " +
           kind_word(p.kind) + ")\n";
  }
  out += "Routes:\n";
  for (const auto& r : table.routes) {
    const char* kind = r.kind == Route_kind::push_pull ? "push/pull"
                       : r.kind == Route_kind::pub_sub ? "pub/sub"
                                                       : "pair";
    // For example, "  copy0:out0 -> id0:in [push/pull] topic=c via=c". The via part appears only
    // for joined routes.
    out += "  " + r.source + ":" + r.source_port + " -> " + r.destination + ":" +
           r.destination_port + " [" + kind + "] topic=" + r.topic +
           (r.via ? " via=" + *r.via : std::string()) + "\n";
  }
  // The Seeded line is printed only when there is at least one seed.
  if (!table.seeded.empty()) {
    out += "Seeded: ";
    for (std::size_t i = 0; i < table.seeded.size(); ++i) {
      out += (i == 0 ? "" : ", ") + table.seeded[i];
    }
    out += "\n";
  }
  return out;
}

}  // namespace runtime::routing
