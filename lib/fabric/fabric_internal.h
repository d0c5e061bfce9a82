// Pieces of the fabric used only inside the fabric library (and its tests):
// the rest of the process-wide bookkeeping of transport contexts, and the run
// directory.
#pragma once

#include <string_view>

#include "lib/fabric/fabric.h"

namespace fabric {

// Removes ctx from the pending list and writes the "forget" line with the new
// pending count. The caller's pointer is then its only owner.
void forget_context(const Context_ptr& ctx) noexcept;

// Terminates every released context now, as process exit does. Only for a
// program (or test) that knows no socket of them is open any more.
void destroy_released_contexts() noexcept;

// Creates the run directory afresh with mode 0700. Returns false when the
// name exists already (whatever it is: a directory, a file or a link, which
// mkdir never follows); throws std::system_error on any other failure.
bool create_fabric_dir(std::string_view run_id);

// Creates one process's subdirectory of the run directory, mode 0700; an
// existing one is accepted when it is a directory (not a link) owned by this
// user. Throws std::system_error otherwise.
void ensure_process_dir(std::string_view run_id, std::string_view process);

// Removes the run directory and everything below it; missing entries are
// ignored. Never throws.
void cleanup_fabric_dir(std::string_view run_id) noexcept;

}  // namespace fabric
