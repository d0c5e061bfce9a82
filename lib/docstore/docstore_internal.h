// Helpers shared by the sources of the document store: the descriptor walk that
// resolves a path below the root, the tree walk over descriptors, the mapping of
// system errors to store errors, and the grep pattern translator.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/docstore/docstore.h"
#include "lib/runtime/unique_fd.h"

namespace docstore::internal {

// Where a path leads below the root, checked one component at a time from the
// root without following symbolic links.
struct Walked {
  // O_PATH descriptor of the deepest existing directory the path reaches (not a
  // symbolic link); the place the path names is inside it.
  runtime::unique_fd::Unique_fd dir;
  // The path of dir relative to the root ("" for the root itself).
  std::string dir_rel;
  // The directories still missing below dir, in order.
  std::vector<std::string> missing;
  // The final component; empty when the path names dir itself ("", ".", "a/..").
  std::string base;
  // True when something that is not a symbolic link exists at base in dir.
  bool exists = false;
  // Its file type (the S_IFMT bits of st_mode) when exists.
  mode_t type = 0;
};

// Walks path down from the root. Path_traversal for a zero byte, a ".." above
// the root or below a missing directory, and a symbolic link as any component;
// Io_error when a component is not a directory; Permission_denied when a
// directory cannot be searched. With must_exist, Not_found (the path as passed)
// when nothing exists at the end (or a component is not a directory).
Result<Walked> walk_path(const Store& store, std::string_view path, bool must_exist);

// The absolute path of rel below root (root itself for "").
std::string join_root(const Store& store, std::string_view rel);

// A store error for the system error err met while using path (as passed):
// Not_found for ENOENT, Permission_denied for EACCES and EPERM, Path_traversal
// for ELOOP (a symbolic link met where none may be followed), else Io_error with
// the system's message.
Error from_errno(int err, std::string_view path);

// Called for each regular file met by walk_tree: the descriptor of its directory
// (valid during the call), its name there, and its path relative to the start.
using Tree_visit = std::function<void(int dir_fd, const std::string& name, const std::string& rel)>;

// Visits every regular file below the directory dir_fd (any descriptor of it,
// O_PATH too), depth first, in directory order; rel_prefix is prepended to the
// relative paths. Symbolic links and other kinds are skipped and never followed;
// an unreadable directory counts as empty.
void walk_tree(int dir_fd, const std::string& rel_prefix, const Tree_visit& visit);

// Reads the whole file behind fd (from offset 0). False on a system failure.
bool read_all(int fd, std::string& out);

// True when a zero byte is among the first 512 bytes of fd, or they cannot be read.
bool is_binary_fd(int fd);

// The PCRE2 form of a grep pattern (syntax in docstore.h). Never fails: text
// PCRE2 cannot compile is passed on for its compiler to report.
std::string translate_pattern(std::string_view pattern);

}  // namespace docstore::internal
