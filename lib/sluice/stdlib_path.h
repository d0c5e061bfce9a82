// Where `use` finds library modules: the directories of SLUICE_PATH, the
// source tree's stdlib/ when the program runs from a _build tree, then the
// installation's library directories. Reads the environment and the file
// system on each call; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sluice::stdlib_path {

// The library directories for a SLUICE_PATH value (nothing when unset) and an
// executable directory: SLUICE_PATH's entries (empty ones dropped), then
// source_stdlib_dir_of(exe_dir), then <prefix>/share/sluiceway/stdlib, then
// the installed library directories.
std::vector<std::string> search_path_of(const std::optional<std::string>& sluice_path,
                                        const std::optional<std::string>& exe_dir);

// search_path_of the environment's SLUICE_PATH and the running program.
std::vector<std::string> search_path();

// For a program inside a source tree: walking up from exe_dir, the first
// directory named "_build"; then the directory "stdlib" beside it, when it is
// a directory. Nothing when the walk reaches the root, or without exe_dir.
std::optional<std::string> source_stdlib_dir_of(const std::optional<std::string>& exe_dir);

// source_stdlib_dir_of the running program's executable directory.
std::optional<std::string> source_stdlib_dir();

}  // namespace sluice::stdlib_path
