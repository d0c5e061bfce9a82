// The core of the protocol compiler: protocol shapes, their steps, ports,
// barrier plans and morphism terms, as pure functions over small immutable
// values of its own. Depends on nothing else of the system.
#pragma once

namespace session_core {}  // namespace session_core
