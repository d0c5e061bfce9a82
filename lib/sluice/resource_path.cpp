/*
 * Builds the ordered list of directories that are searched for resource files, and finds a named
 * file in the first directory that holds it. search_path joins the SLUICE_RESOURCES entries, the
 * share resources directory and sites::resource_dirs. find walks that list and raises a
 * configuration error that names every directory it tried.
 */
#include "lib/sluice/resource_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/runtime/error.h"
#include "lib/sluice/prefix_path.h"
#include "lib/sluice/sites.h"

namespace sluice::resource_path {

using runtime::error::Category;

std::vector<std::string> search_path_of(const std::optional<std::string>& sluice_resources,
                                        const std::optional<std::string>& exe_dir) {
  std::vector<std::string> out;
  // When the variable is unset, nothing is added from it. Empty entries of a set value are
  // dropped.
  if (sluice_resources) {
    out = prefix_path::split_path_list(*sluice_resources);
  }
  for (auto& dir : prefix_path::share_subdir_of(exe_dir, "resources")) {
    out.push_back(std::move(dir));
  }
  for (auto& dir : sites::resource_dirs()) {
    out.push_back(std::move(dir));
  }
  return out;
}

std::vector<std::string> search_path() {
  const char* value = std::getenv("SLUICE_RESOURCES");
  return search_path_of(value ? std::optional<std::string>(value) : std::nullopt,
                        prefix_path::executable_dir());
}

std::string find(std::string_view name, const std::vector<std::string>& search_path) {
  if (name.empty()) {
    runtime::error::raise_(Category::config, "config_error", "empty string in prompts array");
  }
  for (const auto& dir : search_path) {
    // Joined as text: an absolute name is still looked up inside dir.
    std::string candidate = dir;
    // No separator is doubled: both "/r/" and "/r" give "/r/p.txt". An empty entry leaves just
    // name, which is looked up from the working directory.
    if (!candidate.empty() && candidate.back() != '/') {
      candidate += '/';
    }
    candidate += name;
    std::error_code ec;
    // A directory of that name also matches. An error from exists counts as absent.
    if (std::filesystem::exists(candidate, ec)) {
      return candidate;
    }
  }
  // The directories are listed in search order, separated by colons. An empty search path gives
  // "(searched: )".
  std::string searched;
  for (std::size_t i = 0; i < search_path.size(); ++i) {
    if (i > 0) {
      searched += ':';
    }
    searched += search_path[i];
  }
  runtime::error::raise_(
      Category::config, "config_error",
      "cannot find resource file " + std::string(name) + " (searched: " + searched + ")");
}

std::string find(std::string_view name) { return find(name, search_path()); }

}  // namespace sluice::resource_path
