// Where the running program lives: its executable directory and the
// installation's share directory next to it (<prefix>/share/sluiceway/).
// The executable directory is computed once, on first use, and is then
// read-only; every function is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sluice::prefix_path {

// The directory of the executable at `executable`: its real path (links
// resolved; the path as given when that fails), or nothing when that path is
// relative.
std::optional<std::string> executable_dir_of(const std::string& executable);

// executable_dir_of the running program, computed on the first call.
const std::optional<std::string>& executable_dir();

// [parent of exe_dir + "/share/sluiceway/" + name] when that is a directory;
// empty otherwise, and when there is no executable directory.
std::vector<std::string> share_subdir_of(const std::optional<std::string>& exe_dir,
                                         std::string_view name);

// share_subdir_of the running program's executable directory.
std::vector<std::string> share_subdir(std::string_view name);

// A ":"-separated directory list (as in SLUICE_PATH) split into its entries,
// empty entries dropped.
std::vector<std::string> split_path_list(std::string_view value);

}  // namespace sluice::prefix_path
