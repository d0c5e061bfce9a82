// Document store: a sandbox of files below one directory, the document root,
// behind the builtin file tools (read, write, edit, grep, list, delete). Every
// path a caller passes is taken relative to the root (a leading "/" too), and
// nothing outside the root is ever read, written or removed.
//
// Symbolic links: no operation follows a symbolic link below the root. A path
// that passes through one, or names one, is refused with Path_traversal, wherever
// the link points; walks, listings and grep skip links. Files are opened by a
// descriptor walk from the root, one component at a time without following links,
// and writes, edits and deletes act through the verified parent directory's
// descriptor, so a link swapped in between the check and the use is never
// followed.
//
// A Store is a plain value holding only its root; it takes no locks, and every
// function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace docstore {

// A store: the canonical absolute path of its root directory.
struct Store {
  std::filesystem::path root;

  friend bool operator==(const Store&, const Store&) = default;
};

// The five kinds of store error. Each carries the string shown after its prefix
// by error_to_string.

// The path leaves the root (through "..", an absolute escape or a symbolic link),
// names or passes through a symbolic link, or holds a zero byte. "path traversal: "
struct Path_traversal {
  // The path as passed.
  std::string path;
  friend bool operator==(const Path_traversal&, const Path_traversal&) = default;
};

// Nothing exists at the path. "not found: "
struct Not_found {
  // The path as passed (or, when no ancestor exists at all, its directory part).
  std::string path;
  friend bool operator==(const Not_found&, const Not_found&) = default;
};

// The system refused access (EACCES or EPERM). "permission denied: "
struct Permission_denied {
  // The path as passed.
  std::string path;
  friend bool operator==(const Permission_denied&, const Permission_denied&) = default;
};

// A grep pattern did not compile. "invalid pattern: "
struct Invalid_pattern {
  // The regular-expression compiler's message.
  std::string message;
  friend bool operator==(const Invalid_pattern&, const Invalid_pattern&) = default;
};

// Any other system failure. "i/o error: "
struct Io_error {
  // The system's message (strerror), or "realpath: <dir>", or the failing path.
  std::string message;
  friend bool operator==(const Io_error&, const Io_error&) = default;
};

// A store error.
using Error = std::variant<Path_traversal, Not_found, Permission_denied, Invalid_pattern, Io_error>;

// The outcome of a store operation: a value of T or an Error. A thin wrapper over
// std::variant<T, Error> (this compiler has no std::expected). Operations that
// produce nothing return Result<std::monostate>.
template <typename T>
class Result {
 public:
  // A result holding a value; implicit, so an operation can `return value;`.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // A result holding an error; implicit from an Error or any one of its kinds.
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename E>
    requires std::is_constructible_v<Error, E> && (!std::is_constructible_v<T, E>)
  Result(E error) : v_(std::in_place_index<1>, Error(std::move(error))) {}

  // True when the result holds a value.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // The value; throws std::bad_variant_access when the result holds an error.
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // The error; throws std::bad_variant_access when the result holds a value.
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// One line found by grep.
struct Grep_match {
  // Path relative to the root.
  std::string file;
  // 1-based.
  int line_number = 0;
  // The line without its terminator.
  std::string line;
  // Up to two lines before it and up to two after it, in file order.
  std::vector<std::string> before;
  std::vector<std::string> after;

  friend bool operator==(const Grep_match&, const Grep_match&) = default;
};

// What list returns.
struct List_result {
  // Paths relative to the root, in walk order.
  std::vector<std::string> paths;
  // True when the count of paths reached max_results (also when exactly equal).
  bool truncated = false;

  friend bool operator==(const List_result&, const List_result&) = default;
};

// Defaults of grep and list.
constexpr int default_grep_max_results = 50;
constexpr int default_list_max_results = 1000;
// Grep searches only the files of at most this many bytes.
constexpr std::uintmax_t grep_max_file_size = 10'485'760;

// "path traversal: %s", "not found: %s", "permission denied: %s",
// "invalid pattern: %s" or "i/o error: %s" with the error's string.
std::string error_to_string(const Error& error);

// A store rooted at root_path, made canonical (links, "." and ".." resolved).
// Throws std::invalid_argument with "docstore root does not exist: %s" or
// "docstore root is not a directory: %s" (root_path as passed).
Store create(const std::filesystem::path& root_path);

// True when path equals root, or begins with root followed by "/". A pure string
// test; nothing is looked up.
bool within_root(std::string_view root, std::string_view path);

// The absolute place below the root that path names; it need not exist. Existing
// directories are checked one by one (a symbolic link, a ".." above the root, or
// a ".." below a missing directory gives Path_traversal; a component that is not
// a directory gives Io_error), and so is the final component when it exists (a
// symbolic link there is Path_traversal).
Result<std::filesystem::path> resolve_path(const Store& store, std::string_view path);

// resolve_path, then Not_found (the path as passed) when nothing exists there.
Result<std::filesystem::path> resolve_existing(const Store& store, std::string_view path);

// Creates directory and its missing parents with mode 0755 (before the umask),
// stopping at root, "/" and "."; an existing directory is not an error. Throws
// std::system_error for any other failure.
void mkdir_p(const std::filesystem::path& root, const std::filesystem::path& directory);

// The bytes of the file at path from offset on, at most count of them (all when
// count is absent). An offset past the end gives an empty text. A negative offset
// counts as 0 and a negative count as 0. Reading a directory is an Io_error.
Result<std::string> read(const Store& store, std::string_view path, std::int64_t offset = 0,
                         std::optional<std::int64_t> count = std::nullopt);

// Replaces the file at path with content, creating missing directories (0755)
// below the root. The content goes to path + ".tmp." + the process id (mode 0666
// before the umask) in the same directory, which is then renamed over the target;
// a reader sees the old or the new content. Failures, making directories
// included, are store errors (EACCES or EPERM: Permission_denied, else Io_error;
// a directory at path: Io_error). A temporary file left by a failure
// stays. Two writes of one path from one process at once share the temporary
// name; the caller keeps them apart.
Result<std::monostate> write(const Store& store, std::string_view path, std::string_view content);

// Replaces the first occurrence of the literal text pattern in the file at path
// with replacement, written back as by write, and returns 1; returns 0 without
// touching the file when pattern does not occur. An empty pattern occurs at 0.
Result<int> edit(const Store& store, std::string_view path, std::string_view pattern,
                 std::string_view replacement);

// True when one of the first 512 bytes of the file is zero, or the file cannot
// be opened or read. Does not follow a symbolic link at path.
bool is_binary_file(const std::filesystem::path& path);

// Calls visit with the path (dir joined with the names below it) of every regular
// file below dir, depth first, in directory order. Symbolic links and other kinds
// are skipped; an unreadable directory counts as empty. visit may throw; the walk
// then stops and the exception passes on.
void walk_files(const std::filesystem::path& dir,
                const std::function<void(const std::filesystem::path&)>& visit);

// The lines matching pattern (see below) in the file path names, or in every
// regular file below it (the root when path is absent), at most max_results of
// them, files in walk order and lines in file order. Binary files (a zero byte in
// the first 512) and files over grep_max_file_size are skipped, as are files that
// cannot be read. Invalid_pattern when the pattern does not compile.
//
// Pattern syntax: "." any character but newline; "*", "+", "?" repeat the item
// before; "[...]" a set ("[^...]" its complement, "a-z" a range); "^", "$" the
// line's start and end; "\b" a word boundary; "\(" "\)" a group; "\|"
// alternatives; "\1".."\9" back-references; "\" before any other character makes
// it literal, and "(", ")", "|", "{", "}" are literal by themselves. Matching is
// byte-wise and case-sensitive and finds the pattern anywhere in the line.
Result<std::vector<Grep_match>> grep(const Store& store, std::string_view pattern,
                                     std::optional<std::string_view> path = std::nullopt,
                                     int max_results = default_grep_max_results);

// The paths (relative to the root) of the regular files below the root that begin
// with prefix (byte-wise; every file when prefix is absent), at most max_results.
Result<List_result> list(const Store& store, std::optional<std::string_view> prefix = std::nullopt,
                         int max_results = default_list_max_results);

// Removes the file at path. Not_found when nothing is there; a directory is not
// removed (Io_error).
Result<std::monostate> delete_(const Store& store, std::string_view path);

}  // namespace docstore
