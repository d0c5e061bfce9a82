/*
 * Finds the directory holding the running executable, derives the installation's share/sluiceway
 * subdirectories from it, and splits colon-separated directory lists. executable_dir computes its
 * answer once in a function-local static. share_subdir passes that cached value to
 * share_subdir_of, which takes the directory as a parameter.
 */
#include "lib/sluice/prefix_path.h"

#include <filesystem>
#include <system_error>

namespace sluice::prefix_path {

namespace fs = std::filesystem;

std::optional<std::string> executable_dir_of(const std::string& executable) {
  std::error_code ec;
  // canonical fails on a missing path, so the path as given is kept: /x/missing/bin/sluice still
  // yields /x/missing/bin.
  fs::path real = fs::canonical(executable, ec);
  if (ec) {
    real = executable;
  }
  // Only reached with a relative path when canonical failed on it; this gives nothing rather than
  // a directory relative to the working directory.
  if (real.is_relative()) {
    return std::nullopt;
  }
  return real.parent_path().string();
}

const std::optional<std::string>& executable_dir() {
  // /proc/self/exe names the running image even when it was started through
  // a relative path or a link.
  static const std::optional<std::string> dir = executable_dir_of("/proc/self/exe");
  return dir;
}

std::vector<std::string> share_subdir_of(const std::optional<std::string>& exe_dir,
                                         std::string_view name) {
  if (!exe_dir) {
    return {};
  }
  // exe_dir's parent is the prefix, so /opt/p/bin gives /opt/p/share/sluiceway/<name>.
  const fs::path candidate = fs::path(*exe_dir).parent_path() / "share" / "sluiceway" / name;
  std::error_code ec;
  // An error from is_directory counts as absent, as does a regular file of that name.
  if (!fs::is_directory(candidate, ec)) {
    return {};
  }
  return {candidate.string()};
}

std::vector<std::string> share_subdir(std::string_view name) {
  return share_subdir_of(executable_dir(), name);
}

std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    const auto colon = value.find(':');
    const std::string_view entry = value.substr(0, colon);
    if (!entry.empty()) {
      out.emplace_back(entry);
    }
    if (colon == std::string_view::npos) {
      break;
    }
    // substr with npos takes the whole last entry, so ":/a::/b:" yields "/a" then "/b".
    value.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace sluice::prefix_path
