/*
 * Locates the system's own executables relative to the running program. resolve_binary passes the
 * executable's directory and its cached file name to resolve_binary_from. That function probes
 * candidate paths in a fixed order and returns the bare name when none exists.
 */
#include "lib/sluice/spawn.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/sluice/prefix_path.h"

namespace sluice::spawn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view sibling_prefix = "sluice-";

// The running program's file name, links resolved as for its directory.
const std::string& program_name() {
  // Computed once, on the first call, and kept for the life of the process; a canonicalisation
  // error yields an empty name instead of throwing.
  static const std::string name = [] {
    std::error_code ec;
    fs::path real = fs::canonical("/proc/self/exe", ec);
    return ec ? std::string() : real.filename().string();
  }();
  return name;
}

}  // namespace

std::string resolve_binary_from(const std::optional<std::string>& dir, std::string_view program,
                                std::string_view name) {
  if (!dir) {
    return std::string(name);
  }
  const fs::path base(*dir);
  std::vector<fs::path> candidates{base / name, base.parent_path() / name / program};
  // The length check keeps "sluice-" alone from being stripped to an empty name; "sluice-chat"
  // also tries <parent>/chat/<program>.
  if (name.size() > sibling_prefix.size() && name.starts_with(sibling_prefix)) {
    candidates.push_back(base.parent_path() / name.substr(sibling_prefix.size()) / program);
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // An error from exists counts as absent, so the search moves on to the next candidate.
    if (fs::exists(candidate, ec)) {
      return candidate.string();
    }
  }
  return std::string(name);
}

std::string resolve_binary(std::string_view name) {
  return resolve_binary_from(prefix_path::executable_dir(), program_name(), name);
}

}  // namespace sluice::spawn
