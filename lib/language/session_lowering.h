// Session wire lowering: turns every session wire `(c1, c2) <-> P as s` of a
// sluice body into plain processes and channels before the wiring lowering
// runs. Each wire's protocol is compiled into a network (protocol_compile),
// the alias channels "s__<port>" are declared, and wrapper processes join
// them, the network and the wire's two channels: c2 receives the payloads of
// the protocol's send steps in protocol order, c1 supplies the messages of
// its receive steps (read only when the wiring writes `s@trigger`).
// Pure functions; any thread may call them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/language/lowering.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace language::session_lowering {

using lowering::Desugar_error;

// The element type of the enclosing binding's boundary port of that name.
using Find_port_type =
    std::function<std::optional<syntax::Type_expr_ptr>(const std::string& port)>;

// The body with its session wires lowered, and the (alias channel,
// replacement channel) pairs that the wiring lowering applies to the inputs
// of the spawns it creates.
struct Lowered_sessions {
  syntax::Sluice_body body{};
  lowering::Substitution substitution{};
};

// The annotation that tells a session's join (a `merge_any` whose first
// input is the peer's tagged messages and whose second is this side's
// envelopes) which replies its rounds wait for, so that it ends its output
// only once every round that can still complete has received them. Its
// value is a list with one dictionary per branch ({ sends: [i, ...],
// replies: [[i, j], ...], last: k }, plus label: "L" in a choice): the send
// steps, for each send step followed by receive steps the last of those, and
// the round's last receive step, if any (the join also holds this side back
// while too many rounds wait for it).
inline constexpr std::string_view session_rounds_annotation = "session_rounds";

// Lowers the session wires of body: their networks' and wrappers' bindings
// and channels are appended to the body's own, the networks' spawns (with
// redirected done channels rewritten) and the wrappers' spawns to its
// spawns, and the networks' seeded channels to its seeded list; the wiring
// is kept. A body without session wires comes back unchanged with an empty
// substitution. fresh is the body's generator (unused names for the caller);
// each wire draws its own names over the body's and the added names. Throws
// Desugar_error: "<->: unknown protocol '%s'", the wrapper's checks
// ("<->: protocol '%s' ..."), and the protocol compiler's errors.
Lowered_sessions desugar_session_wires(const validation::Type_env& env,
                                       const syntax::Program& program, lowering::Fresh& fresh,
                                       const Find_port_type& find_port_type,
                                       const syntax::Sluice_body& body);

}  // namespace language::session_lowering
