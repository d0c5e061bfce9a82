// The core of the protocol compiler: protocol shapes, their steps, ports,
// barrier plans and morphism terms, as pure functions over small immutable
// values of its own. Depends on nothing else of the system. Including this
// header gives the whole core: types.h (payload types, protocols, rounds,
// choices), terms.h (wire types, morphism terms, images), linear.h (linear
// rounds) and choice.h (flat choices).
#pragma once

#include "lib/language/session_core/choice.h"
#include "lib/language/session_core/linear.h"
#include "lib/language/session_core/terms.h"
#include "lib/language/session_core/types.h"
