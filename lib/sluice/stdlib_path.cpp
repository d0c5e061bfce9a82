/*
 * Builds the ordered module search path from four sources. SLUICE_PATH entries come first, then
 * the source tree's stdlib, found by walking up from the executable to a _build directory. Next
 * come the share stdlib under the executable's prefix and the build-time installed directories.
 * The _of variants take the SLUICE_PATH value and executable directory as arguments so tests can
 * fix them; the plain variants read getenv and the real executable directory.
 */
#include "lib/sluice/stdlib_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/sluice/prefix_path.h"
#include "lib/sluice/sites.h"

namespace sluice::stdlib_path {

namespace fs = std::filesystem;

std::vector<std::string> search_path_of(const std::optional<std::string>& sluice_path,
                                        const std::optional<std::string>& exe_dir) {
  std::vector<std::string> out;
  if (sluice_path) {
    out = prefix_path::split_path_list(*sluice_path);
  }
  if (auto source = source_stdlib_dir_of(exe_dir)) {
    out.push_back(std::move(*source));
  }
  for (auto& dir : prefix_path::share_subdir_of(exe_dir, "stdlib")) {
    out.push_back(std::move(dir));
  }
  for (auto& dir : sites::stdlib_dirs()) {
    out.push_back(std::move(dir));
  }
  return out;
}

std::vector<std::string> search_path() {
  const char* value = std::getenv("SLUICE_PATH");
  return search_path_of(value ? std::optional<std::string>(value) : std::nullopt,
                        prefix_path::executable_dir());
}

std::optional<std::string> source_stdlib_dir_of(const std::optional<std::string>& exe_dir) {
  if (!exe_dir) {
    return std::nullopt;
  }
  // Only the nearest _build counts: from outer/_build/inner/_build/bin the walk stops at the inner
  // one and never looks further up, even when its stdlib is missing.
  for (fs::path dir = *exe_dir;; dir = dir.parent_path()) {
    if (dir.filename() == "_build") {
      const fs::path stdlib = dir.parent_path() / "stdlib";
      std::error_code ec;
      if (fs::is_directory(stdlib, ec)) {
        return stdlib.string();
      }
      return std::nullopt;
    }
    // dir.empty() ends the walk for a relative path, whose parent_path eventually becomes empty
    // rather than a root.
    if (dir.parent_path() == dir || dir.empty()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> source_stdlib_dir() {
  return source_stdlib_dir_of(prefix_path::executable_dir());
}

}  // namespace sluice::stdlib_path
