// Wiring desugaring: turns a sluice body written with wiring statements
// (`a ; map(.x) ; (b * c) ; barrier ; d`) into the explicit form the runtime
// reads, where every connection is a declared channel named in spawn
// arguments. Also holds the three passes that finish an explicit body, and
// telemetry injection and observation used around it when a spec is loaded.
// Pure functions over immutable trees; safe to call from any thread.
#pragma once

#include <string>

#include "lib/language/lowering.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace language::desugar {

using lowering::Desugar_error;

// The explicit form of body, the body of binding (whose implementation is
// Sluice(ports, body)) in program: the body's own bindings, then the map and
// filter bindings made here; its own channels, then the channels made here;
// the spawns made here, then its own spawns; no wiring and no session wires.
// A body without wiring only gets the final passes. Session wires are lowered
// first (session_lowering.h). Throws Desugar_error with a message naming the
// offending statement ("wiring %d: ...", from 1), or the session wire's own
// ("<->: ...").
syntax::Sluice_body desugar(const validation::Type_env& env, const syntax::Program& program,
                            const syntax::Binding& binding, const syntax::Sluice_body& body);

// Gives every spawn of an agent with a control input but no `ctrl_out`
// argument a fresh "wc" channel of the control type as `ctrl_out`.
syntax::Sluice_body patch_ctrl_out(const validation::Type_env& env, const syntax::Program& program,
                                   lowering::Fresh& fresh, syntax::Sluice_body body);

// Gives every spawn of an agent with a telemetry output but no `telemetry`
// argument a fresh "wc" channel of the telemetry type, drained by a new
// `empty(channel)` spawn.
syntax::Sluice_body patch_telemetry(const validation::Type_env& env, const syntax::Program& program,
                                    lowering::Fresh& fresh, syntax::Sluice_body body);

// Appends `empty(c)` for every declared channel c that no spawn mentions.
syntax::Sluice_body insert_empty_for_writerless(syntax::Sluice_body body);

// The program with every top-level agent whose output is one stream !T given
// the output (!T, !json), its telemetry stream. Other bindings are unchanged.
syntax::Program inject(const validation::Type_env& env, const syntax::Program& program);

// Where observed telemetry goes: the agents' port name, the boundary port and
// channel that collects it, and its element type.
struct Observation {
  std::string port = "telemetry";
  std::string channel = "__telemetry";
  syntax::Type_expr_ptr type = syntax::make_prim(syntax::Prim::json);
};

// The desugared main binding with every telemetry output left unconnected
// (a spawn argument `telemetry=c` whose c is only drained by `empty(c)`)
// gathered into one extra boundary output named observation.channel: one such
// channel is renamed, several are merged by `merge_all`. Unchanged when there
// is none. Throws Desugar_error "observe: main binding must have Sluice
// implementation", "observe: channel '%s' not found in declarations" and
// "observe: channel '%s' has type %s, expected %s".
syntax::Binding observe(const validation::Type_env& env, const syntax::Program& program,
                        const Observation& observation, const syntax::Binding& main);

}  // namespace language::desugar
