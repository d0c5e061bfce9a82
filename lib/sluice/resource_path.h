// Where resource files (prompt files and the like) are found: the
// directories of SLUICE_RESOURCES, then the installation's resource
// directories. Reads the environment and the file system on each call; safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sluice::resource_path {

// The resource directories for a SLUICE_RESOURCES value (nothing when unset)
// and an executable directory: its entries (empty ones dropped), then
// <prefix>/share/sluiceway/resources, then the installed resource
// directories.
std::vector<std::string> search_path_of(const std::optional<std::string>& sluice_resources,
                                        const std::optional<std::string>& exe_dir);

// search_path_of the environment's SLUICE_RESOURCES and the running program.
std::vector<std::string> search_path();

// dir + "/" + name for the first directory of search_path in which it
// exists. Throws runtime::error::Process_error (config, "config_error") for
// an empty name or when no directory has it.
std::string find(std::string_view name, const std::vector<std::string>& search_path);

// find over search_path().
std::string find(std::string_view name);

}  // namespace sluice::resource_path
