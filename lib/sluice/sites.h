// The directories an installation records in its programs: where its
// resource files and its library modules live. Both lists are fixed when the
// programs are built (empty unless the build is meant for installation).
// Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace sluice::sites {

// The installed resource directories, in search order.
std::vector<std::string> resource_dirs();

// The installed library module directories, in search order.
std::vector<std::string> stdlib_dirs();

}  // namespace sluice::sites
