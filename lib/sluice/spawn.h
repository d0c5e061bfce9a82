// Finding the system's own executables (agents, nested pipelines) next to the
// running program. Reads the file system on each call; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sluice::spawn {

// The path of the executable name for a program whose directory is dir and
// whose own file name is program: the first that exists of dir/name,
// <parent of dir>/name/program and, when name starts with "sluice-" and is
// longer, <parent of dir>/<name without "sluice-">/program (the last two find
// sibling programs laid out one directory per program). The bare name when
// none exists or there is no dir.
std::string resolve_binary_from(const std::optional<std::string>& dir, std::string_view program,
                                std::string_view name);

// resolve_binary_from the running program's executable directory and file
// name.
std::string resolve_binary(std::string_view name);

}  // namespace sluice::spawn
