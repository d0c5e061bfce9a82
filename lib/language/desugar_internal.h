// Pieces of the wiring desugarer shared between its source files and its
// tests: the seam where session wires are lowered and the wiring lowering
// proper, which runs on the body that seam returns.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/language/lowering.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace language::desugar::internal {

// A body whose session wires were replaced by plain channels, bindings,
// spawns and wiring. Each alias (the `as` name of a session wire) owns the
// body's channels named "<alias>__<port>"; substitution redirects the
// spawns made by the wiring lowering that read an alias channel.
struct Session_lowering {
  syntax::Sluice_body body;
  std::vector<std::string> aliases;
  lowering::Substitution substitution;
};

// Lowers the session wires of body, the body of binding (session_lowering),
// after rewriting every typed port `s@name(T)` of an alias in its wiring to
// the plain port `name__<key of T>`; a body without session wires comes back
// unchanged with no aliases and an empty substitution. Throws Desugar_error.
Session_lowering lower_session_wires(const validation::Type_env& env,
                                     const syntax::Program& program,
                                     const syntax::Binding& binding, lowering::Fresh& fresh,
                                     const syntax::Sluice_body& body);

// Boundary ports, local and program bindings and declared channels: the
// names a generator over this body must not draw.
std::unordered_set<std::string> used_names(const std::vector<std::string>& ports,
                                           const syntax::Program& program,
                                           const syntax::Sluice_body& body);

// Steps after session lowering: lowers the wiring of lowered.body (binding
// must have a Sluice implementation) and applies the final passes.
syntax::Sluice_body lower_wiring(const validation::Type_env& env, const syntax::Program& program,
                                 const syntax::Binding& binding, const Session_lowering& lowered);

// patch_ctrl_out, patch_telemetry, then insert_empty_for_writerless.
syntax::Sluice_body final_passes(const validation::Type_env& env, const syntax::Program& program,
                                 lowering::Fresh& fresh, syntax::Sluice_body body);

// Bindings by name: a local binding of the body first, then a binding of the
// program. The index points into both, which must outlive it and keep their
// binding lists unchanged.
class Binding_index {
 public:
  Binding_index(const syntax::Program& program, const syntax::Sluice_body& body);
  // nullptr when there is none.
  const syntax::Binding* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, const syntax::Binding*> by_name_;
};

// The ports of a sub-pipeline binding, split into inputs and outputs, with
// their element types.
struct Sub_ports {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<syntax::Type_expr_ptr> input_types;
  std::vector<syntax::Type_expr_ptr> output_types;
};

// What the wiring lowering knows about the names of one body: boundary
// ports, declared channels, processes (local bindings first, then the
// program's), session aliases and the nodes it synthesises; their element
// types; and which ports each one offers. The referenced program, body and
// environment must outlive it.
class Wiring_names {
 protected:
  using Binding = syntax::Binding;
  using Type_expr_ptr = syntax::Type_expr_ptr;

  // Reads the boundary ports of binding. Throws Desugar_error for a binding
  // without types and validation::Schema_error for a port count that does
  // not match them.
  Wiring_names(const validation::Type_env& env, const syntax::Program& program,
               const Binding& binding, const syntax::impl::Sluice& sluice,
               const Session_lowering& lowered);

  // Fills the process, channel and alias tables; throws Desugar_error for a
  // channel named like a boundary port or a binding.
  void build_tables();

  const Binding* process(const std::string& n) const;
  bool is_boundary(const std::string& n) const { return boundary_.contains(n); }
  bool is_channel(const std::string& n) const { return channels_.contains(n); }
  bool is_alias(const std::string& n) const { return alias_ports_.contains(n); }
  bool channel_like(const std::string& n) const { return is_boundary(n) || is_channel(n); }
  bool is_barrier_keyword(const std::string& n) const;
  bool is_entity(const std::string& n) const;
  // A binding name, or the leading part of one (`lib.tools` of
  // `lib.tools.clean`), so that longer names collapse one step at a time.
  bool is_qualified_prefix(const std::string& n) const;
  std::string substitute(const std::string& channel) const;
  static const Type_expr_ptr& annotated(const std::optional<Type_expr_ptr>& t, const Binding& b);
  bool has_stream(const Type_expr_ptr& t) const;
  // The element type of the first stream of a port type.
  Type_expr_ptr first_element(const Type_expr_ptr& t) const;
  Type_expr_ptr input_type_of(const std::string& n) const;
  Type_expr_ptr output_type_of(const std::string& n) const;
  Sub_ports sub_ports(const Binding& b) const;
  static bool is_agent(const Binding& b);
  static bool is_sub_pipeline(const Binding& b);
  std::vector<std::string> alias_ports_where(
      const std::string& alias, std::initializer_list<std::string_view> prefixes) const;
  std::vector<std::string> valid_dest_ports(const std::string& x) const;
  std::vector<std::string> valid_source_ports(const std::string& x) const;
  Type_expr_ptr source_port_type_of(const std::string& x, const std::string& p) const;
  // The element type of port p of process x as a destination.
  Type_expr_ptr dest_port_type_of(const std::string& x, const std::string& p) const;
  // The port an edge without an explicit port reaches: edges written to it
  // are the same as edges written without one.
  std::optional<std::string> normalise_dest_port(const std::string& x,
                                                 const std::optional<std::string>& p) const;
  bool is_sink(const std::string& x) const;

  const validation::Type_env& env_;
  const syntax::Program& program_;
  const syntax::Sluice_body& body_;
  std::vector<std::string> ports_;
  std::vector<std::string> aliases_;
  lowering::Substitution substitution_;

  // Boundary port name -> element type.
  std::unordered_map<std::string, Type_expr_ptr> boundary_;
  // Local bindings first, then the program's, by name.
  std::unordered_map<std::string, const Binding*> processes_;
  // Declared and source-port channels -> element type.
  std::unordered_map<std::string, Type_expr_ptr> channels_;
  // Session alias -> its port names, in channel order.
  std::unordered_map<std::string, std::vector<std::string>> alias_ports_;
  // Synthesised map, filter and keyword barrier nodes -> (input, output).
  std::unordered_map<std::string, std::pair<Type_expr_ptr, Type_expr_ptr>> synth_;
};

}  // namespace language::desugar::internal
