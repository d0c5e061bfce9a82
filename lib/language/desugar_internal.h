// Pieces of the wiring desugarer shared between its source files and its
// tests: the seam where session wires are lowered and the wiring lowering
// proper, which runs on the body that seam returns.
#pragma once

#include <string>
#include <unordered_set>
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

// Lowers the session wires of body. Session protocols cannot be lowered yet:
// a body with a session wire throws Desugar_error
// "session wires are not supported yet: (c1, c2) <-> P as s"; any other body
// comes back unchanged with no aliases and an empty substitution.
Session_lowering lower_session_wires(const validation::Type_env& env,
                                     const syntax::Program& program, lowering::Fresh& fresh,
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

// The binding named name: a local binding of body first, then a binding of the
// program; nullptr when there is none.
const syntax::Binding* find_binding(const syntax::Program& program,
                                    const syntax::Sluice_body& body, const std::string& name);

}  // namespace language::desugar::internal
