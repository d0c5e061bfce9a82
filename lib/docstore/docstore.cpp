/*
 * Implements the store's operations over descriptors instead of path strings. walk_path opens the
 * root and descends one component at a time with openat and O_NOFOLLOW, and yields a Walked: the
 * deepest existing directory's descriptor and its relative name, any trailing components that do
 * not exist, and the final base name with its type. read, write, edit and delete_ then act
 * relative to that descriptor. write first creates the missing directories through make_missing
 * and then hands the content to replace_at, which writes a temporary file and renames it into
 * place. walk_tree drives list and walk_files by reading directories through fdopendir, and
 * from_errno turns system failures into store errors.
 */
#include "lib/docstore/docstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "lib/docstore/docstore_internal.h"
#include "lib/runtime/unique_fd.h"

namespace docstore {

using internal::from_errno;
using internal::Walked;
using runtime::unique_fd::Unique_fd;

namespace {

// Gives the text for an errno value, used as the Io_error message.
std::string system_message(int err) { return std::generic_category().message(err); }

// Runs a system call again while it fails with EINTR.
template <typename F>
auto retry(F call) {
  // The result comes back unchanged on success or on any failure other than EINTR, and errno is
  // left as the call set it so the caller can still read it.
  for (;;) {
    auto rc = call();
    if (rc != -1 || errno != EINTR) {
      return rc;
    }
  }
}

int open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  // O_CLOEXEC is added to every open, so a descriptor never survives into an exec'd child.
  return retry([&] { return ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode); });
}

// Splits path at "/" and drops empty and "." components.
std::vector<std::string> components(std::string_view path) {
  // For example "/a//./b/" gives ["a", "b"]; the leading "/" is dropped, so an absolute path is
  // read relative to the root. ".." is kept for walk_path to resolve.
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string join_rel(std::string_view rel, std::string_view name) {
  // An empty rel stands for the root, so "" joined with "x" gives "x" and not "/x".
  if (rel.empty()) {
    return std::string(name);
  }
  std::string out(rel);
  out += '/';
  out += name;
  return out;
}

// Opens the file the walk ended at, without following a symbolic link there and
// without blocking on a FIFO.
Result<Unique_fd> open_target(const Walked& w, std::string_view path, int flags) {
  // An empty base means the path named a directory, such as the root or "a/..".
  if (w.base.empty()) {
    return Io_error{system_message(EISDIR)};
  }
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; the callers then check the type
  // and refuse anything that is not a regular file.
  Unique_fd fd(open_at(w.dir.get(), w.base, flags | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    return from_errno(errno, path);
  }
  return fd;
}

// The file type of fd, or an error.
Result<mode_t> file_type(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return from_errno(errno, path);
  }
  // Masked with S_IFMT so callers can compare the type exactly against S_IFDIR, S_IFREG or
  // S_IFLNK.
  return st.st_mode & S_IFMT;
}

// Reads the whole regular file the walk ended at.
Result<std::string> read_target(const Walked& w, std::string_view path) {
  auto fd = open_target(w, path, O_RDONLY);
  if (!fd) {
    return fd.error();
  }
  auto type = file_type(fd.value().get(), path);
  if (!type) {
    return type.error();
  }
  if (type.value() == S_IFDIR) {
    return Io_error{system_message(EISDIR)};
  }
  if (type.value() != S_IFREG) {
    return Io_error{"not a regular file"};
  }
  std::string text;
  if (!internal::read_all(fd.value().get(), text)) {
    return from_errno(errno, path);
  }
  return text;
}

// Creates the missing directories of the walk inside its directory, one at a
// time, and moves w.dir down to the last of them.
Result<std::monostate> make_missing(Walked& w, std::string_view path) {
  // An EEXIST is accepted because another process may make the same directory first; the reopen
  // below then checks what the name really is.
  for (const std::string& name : w.missing) {
    if (::mkdirat(w.dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return from_errno(errno, path);
    }
    // With O_PATH and O_NOFOLLOW, a symbolic link is opened as the link itself, so fstat reports
    // S_IFLNK and the link is never entered.
    Unique_fd next(open_at(w.dir.get(), name, O_PATH | O_NOFOLLOW));
    if (!next) {
      return from_errno(errno, path);
    }
    auto type = file_type(next.get(), path);
    if (!type) {
      return type.error();
    }
    // Something else took the name between mkdirat and openat.
    if (type.value() == S_IFLNK) {
      return Path_traversal{std::string(path)};
    }
    if (type.value() != S_IFDIR) {
      return Io_error{system_message(ENOTDIR)};
    }
    // Each new directory becomes the parent of the next, so a chain "x/y/z" is built one level at
    // a time from the verified descriptor.
    w.dir = std::move(next);
    w.dir_rel = join_rel(w.dir_rel, name);
  }
  w.missing.clear();
  return std::monostate{};
}

// Writes content to base + ".tmp." + pid in the directory dir and renames it over
// base. Both names are taken relative to the descriptor, so nothing is looked up
// by path again; the temporary name is opened without following a link.
Result<std::monostate> replace_at(int dir, const std::string& base, std::string_view content,
                                  std::string_view path) {
  // With pid 42 and base "f", the temporary name is "f.tmp.42" in the same directory, which keeps
  // the rename below in one directory and one file system.
  std::string tmp = base + ".tmp." + std::to_string(::getpid());
  Unique_fd fd(open_at(dir, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd) {
    return from_errno(errno, path);
  }
  auto type = file_type(fd.get(), path);
  if (!type) {
    return type.error();
  }
  // O_NOFOLLOW refuses a link at the temporary name, and this check refuses a FIFO or a device
  // that was already there.
  if (type.value() != S_IFREG) {
    return Io_error{"not a regular file: " + tmp};
  }
  while (!content.empty()) {
    // A write may take only part of the buffer, so the loop drops what was written and goes on
    // until nothing is left.
    ssize_t n = retry([&] { return ::write(fd.get(), content.data(), content.size()); });
    if (n < 0) {
      return from_errno(errno, path);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // close is checked because it can report a failed write; release hands the descriptor over so
  // Unique_fd does not close it a second time.
  if (::close(fd.release()) != 0) {
    return from_errno(errno, path);
  }
  if (::renameat(dir, tmp.c_str(), dir, base.c_str()) != 0) {
    return from_errno(errno, path);
  }
  return std::monostate{};
}

}  // namespace

namespace internal {

Error from_errno(int err, std::string_view path) {
  // ELOOP comes from O_NOFOLLOW meeting a symbolic link, so it is reported as Path_traversal.
  switch (err) {
    case ENOENT:
      return Not_found{std::string(path)};
    case EACCES:
    case EPERM:
      return Permission_denied{std::string(path)};
    case ELOOP:
      return Path_traversal{std::string(path)};
    default:
      return Io_error{system_message(err)};
  }
}

std::string join_root(const Store& store, std::string_view rel) {
  std::string out = store.root.string();
  if (rel.empty()) {
    return out;
  }
  // The check avoids a double slash, so root "/" with rel "a" gives "/a".
  if (out.empty() || out.back() != '/') {
    out += '/';
  }
  out += rel;
  return out;
}

Result<Walked> walk_path(const Store& store, std::string_view path, bool must_exist) {
  const std::string passed(path);
  // A zero byte would cut the name short at c_str, so the component that reaches the system would
  // differ from the one checked.
  if (path.find('\0') != std::string_view::npos) {
    return Path_traversal{passed};
  }
  std::vector<std::string> parts = components(path);
  Walked w;
  // A last ".." is not taken as a base name; it stays in parts and moves up, so "a/.." ends at the
  // root with an empty base.
  if (!parts.empty() && parts.back() != "..") {
    w.base = std::move(parts.back());
    parts.pop_back();
  }
  // The directories from the root down to the current one; the back is current.
  std::vector<Unique_fd> dirs;
  std::vector<std::string> names;
  dirs.emplace_back(
      retry([&] { return ::open(store.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  // The root is opened by its canonical path; every lookup after this is relative to a descriptor.
  if (!dirs.back()) {
    return Io_error{system_message(errno)};
  }
  for (std::string& part : parts) {
    // Below a missing directory nothing can be checked, so later names are only recorded, and a
    // ".." there is refused because it could not be verified.
    if (!w.missing.empty()) {
      if (part == "..") {
        return Path_traversal{passed};
      }
      w.missing.push_back(std::move(part));
      continue;
    }
    if (part == "..") {
      // names being empty means the current directory is the root, so this ".." would leave the
      // store.
      if (names.empty()) {
        return Path_traversal{passed};
      }
      dirs.pop_back();
      names.pop_back();
      continue;
    }
    Unique_fd next(open_at(dirs.back().get(), part, O_PATH | O_NOFOLLOW));
    if (!next) {
      int err = errno;
      // Only ENOENT starts the missing tail; any other failure stops the walk.
      if (err == ENOENT) {
        w.missing.push_back(std::move(part));
        continue;
      }
      return from_errno(err, passed);
    }
    auto type = file_type(next.get(), passed);
    if (!type) {
      return type.error();
    }
    if (type.value() == S_IFLNK) {
      return Path_traversal{passed};
    }
    if (type.value() != S_IFDIR) {
      if (must_exist) {
        return Not_found{passed};
      }
      return Io_error{system_message(ENOTDIR)};
    }
    dirs.push_back(std::move(next));
    names.push_back(std::move(part));
  }
  // dirs always keeps at least the root, so back() is the deepest directory reached; for "a/b/c"
  // with a and b existing, dir_rel is "a/b" and base is "c".
  w.dir = std::move(dirs.back());
  for (const std::string& name : names) {
    w.dir_rel = join_rel(w.dir_rel, name);
  }
  // The base is checked with fstatat and AT_SYMLINK_NOFOLLOW, so a link there is refused while a
  // missing base is allowed.
  if (w.missing.empty() && !w.base.empty()) {
    struct stat st {};
    if (::fstatat(w.dir.get(), w.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return Path_traversal{passed};
      }
      w.exists = true;
      w.type = st.st_mode & S_IFMT;
    } else if (errno != ENOENT) {
      return from_errno(errno, passed);
    }
  } else if (w.missing.empty()) {
    w.exists = true;
    w.type = S_IFDIR;
  }
  // Any missing directory leaves exists false, so with must_exist a Walked that is returned always
  // has an empty missing list.
  if (must_exist && !w.exists) {
    return Not_found{passed};
  }
  return w;
}

bool read_all(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    // pread reads from explicit offsets, so the descriptor's own file position is neither used nor
    // moved.
    ssize_t n = retry([&] { return ::pread(fd, buf, sizeof buf, offset); });
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

bool is_binary_fd(int fd) {
  char buf[512];
  size_t got = 0;
  while (got < sizeof buf) {
    // At most 512 bytes are read, in as many reads as it takes; a read error counts as binary, and
    // an empty file does not.
    ssize_t n = retry([&] { return ::pread(fd, buf + got, sizeof buf - got, got); });
    if (n < 0) {
      return true;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return std::find(buf, buf + got, '\0') != buf + got;
}

namespace {

struct Dir_closer {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Walks the directory open for reading at fd; takes ownership of fd.
void walk_dir(Unique_fd fd, const std::string& rel, const Tree_visit& visit) {
  // fdopendir takes over the descriptor only when it succeeds; on failure the Unique_fd still
  // closes it.
  std::unique_ptr<DIR, Dir_closer> dir(::fdopendir(fd.get()));
  if (!dir) {
    return;
  }
  fd.release();
  int dfd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      return;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat st {};
    // An entry that vanished or cannot be stat'ed is skipped rather than ending the walk.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    std::string child = join_rel(rel, name);
    if (S_ISREG(st.st_mode)) {
      visit(dfd, name, child);
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW: a directory replaced by a link since fstatat is not entered.
      Unique_fd sub(open_at(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      if (sub) {
        walk_dir(std::move(sub), child, visit);
      }
    }
  }
}

}  // namespace

void walk_tree(int dir_fd, const std::string& rel_prefix, const Tree_visit& visit) {
  // Opens "." again with O_RDONLY because readdir needs a readable descriptor, which an O_PATH
  // descriptor from walk_path is not; the caller's descriptor stays open.
  Unique_fd fd(open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY));
  if (fd) {
    walk_dir(std::move(fd), rel_prefix, visit);
  }
}

}  // namespace internal

std::string error_to_string(const Error& error) {
  // One overload for each of the five error kinds; std::visit needs every alternative covered.
  struct Printer {
    std::string operator()(const Path_traversal& e) const { return "path traversal: " + e.path; }
    std::string operator()(const Not_found& e) const { return "not found: " + e.path; }
    std::string operator()(const Permission_denied& e) const {
      return "permission denied: " + e.path;
    }
    std::string operator()(const Invalid_pattern& e) const {
      return "invalid pattern: " + e.message;
    }
    std::string operator()(const Io_error& e) const { return "i/o error: " + e.message; }
  };
  return std::visit(Printer{}, error);
}

Store create(const std::filesystem::path& root_path) {
  std::error_code ec;
  auto status = std::filesystem::status(root_path, ec);
  // The not_found type is checked before ec, so a missing root gives invalid_argument and not
  // system_error.
  if (status.type() == std::filesystem::file_type::not_found) {
    throw std::invalid_argument("docstore root does not exist: " + root_path.string());
  }
  if (ec) {
    throw std::system_error(ec, "docstore root " + root_path.string());
  }
  if (status.type() != std::filesystem::file_type::directory) {
    throw std::invalid_argument("docstore root is not a directory: " + root_path.string());
  }
  // canonical resolves links and ".." in the root itself, so every path built later by join_root
  // starts from the real directory.
  return Store{.root = std::filesystem::canonical(root_path)};
}

bool within_root(std::string_view root, std::string_view path) {
  if (path == root) {
    return true;
  }
  // The character after the prefix must be '/', so root "/r" does not contain "/rx".
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

Result<std::filesystem::path> resolve_path(const Store& store, std::string_view path) {
  auto w = internal::walk_path(store, path, false);
  if (!w) {
    return w.error();
  }
  std::string rel = w.value().dir_rel;
  // The missing components are joined as written; only the existing part of the path was checked.
  for (const std::string& name : w.value().missing) {
    rel = join_rel(rel, name);
  }
  if (!w.value().base.empty()) {
    rel = join_rel(rel, w.value().base);
  }
  return std::filesystem::path(internal::join_root(store, rel));
}

Result<std::filesystem::path> resolve_existing(const Store& store, std::string_view path) {
  auto w = internal::walk_path(store, path, true);
  if (!w) {
    return w.error();
  }
  std::string rel = w.value().dir_rel;
  if (!w.value().base.empty()) {
    rel = join_rel(rel, w.value().base);
  }
  return std::filesystem::path(internal::join_root(store, rel));
}

void mkdir_p(const std::filesystem::path& root, const std::filesystem::path& directory) {
  // Stops at the root, "/" or "."; a relative "a/b" reaches "a" and then an empty parent, which
  // returns here too.
  if (directory.empty() || directory == root || directory == "/" || directory == ".") {
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(directory, ec)) {
    return;
  }
  std::filesystem::path parent = directory.parent_path();
  if (parent != directory) {
    mkdir_p(root, parent);
  }
  if (::mkdir(directory.c_str(), 0755) != 0) {
    int err = errno;
    // A race that creates the directory first is accepted only if the name really is a directory
    // now.
    if (err == EEXIST && std::filesystem::is_directory(directory, ec)) {
      return;
    }
    throw std::system_error(err, std::generic_category(), "mkdir " + directory.string());
  }
}

Result<std::string> read(const Store& store, std::string_view path, std::int64_t offset,
                         std::optional<std::int64_t> count) {
  auto w = internal::walk_path(store, path, true);
  if (!w) {
    return w.error();
  }
  auto fd = open_target(w.value(), path, O_RDONLY);
  if (!fd) {
    return fd.error();
  }
  int f = fd.value().get();
  struct stat st {};
  if (::fstat(f, &st) != 0) {
    return from_errno(errno, path);
  }
  if (S_ISDIR(st.st_mode)) {
    return Io_error{system_message(EISDIR)};
  }
  if (!S_ISREG(st.st_mode)) {
    return Io_error{"not a regular file"};
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // With size 10, offset 12 gives start 10 and an empty text; offset -5 gives start 0; offset 2
  // with count 3 gives n = min(8, 3) = 3.
  std::uint64_t start =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0)), size);
  std::uint64_t n = size - start;
  if (count) {
    n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0)));
  }
  std::string text(n, '\0');
  std::uint64_t got = 0;
  while (got < n) {
    ssize_t r = retry(
        [&] { return ::pread(f, text.data() + got, n - got, static_cast<off_t>(start + got)); });
    if (r < 0) {
      return from_errno(errno, path);
    }
    if (r == 0) {
      // A file that shrank since fstat ends the loop early, and resize drops the unfilled bytes.
      break;
    }
    got += static_cast<std::uint64_t>(r);
  }
  text.resize(got);
  return text;
}

Result<std::monostate> write(const Store& store, std::string_view path, std::string_view content) {
  auto w = internal::walk_path(store, path, false);
  if (!w) {
    return w.error();
  }
  // A reference is taken because make_missing moves the walk's directory descriptor down.
  Walked& walked = w.value();
  // Checked before any directory or temporary file is made, so a write that
  // cannot succeed leaves nothing behind.
  if (walked.base.empty() || (walked.exists && walked.type == S_IFDIR)) {
    return Io_error{system_message(EISDIR)};
  }
  auto made = make_missing(walked, path);
  if (!made) {
    return made.error();
  }
  return replace_at(walked.dir.get(), walked.base, content, path);
}

Result<int> edit(const Store& store, std::string_view path, std::string_view pattern,
                 std::string_view replacement) {
  auto w = internal::walk_path(store, path, true);
  if (!w) {
    return w.error();
  }
  auto text = read_target(w.value(), path);
  if (!text) {
    return text.error();
  }
  // Only the first occurrence is replaced: in "xabyab" with pattern "ab", at is 1 and the result
  // is "x", the replacement, then "yab".
  size_t at = text.value().find(pattern);
  if (at == std::string::npos) {
    return 0;
  }
  std::string edited = text.value().substr(0, at);
  edited += replacement;
  edited += std::string_view(text.value()).substr(at + pattern.size());
  auto replaced = replace_at(w.value().dir.get(), w.value().base, edited, path);
  if (!replaced) {
    return replaced.error();
  }
  return 1;
}

bool is_binary_file(const std::filesystem::path& path) {
  Unique_fd fd(
      retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) {
    // A file that cannot be opened counts as binary, so it is skipped by callers that skip binary
    // files.
    return true;
  }
  return internal::is_binary_fd(fd.get());
}

void walk_files(const std::filesystem::path& dir,
                const std::function<void(const std::filesystem::path&)>& visit) {
  Unique_fd fd(retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) {
    return;
  }
  internal::walk_tree(fd.get(), "",
                      [&](int, const std::string&, const std::string& rel) { visit(dir / rel); });
}

Result<List_result> list(const Store& store, std::optional<std::string_view> prefix,
                         int max_results) {
  // An empty path with must_exist gives the root's own descriptor.
  auto w = internal::walk_path(store, "", true);
  if (!w) {
    return w.error();
  }
  List_result result;
  int count = 0;
  internal::walk_tree(w.value().dir.get(), "",
                      [&](int, const std::string&, const std::string& rel) {
                        // Files past max_results are still visited by the walk but no longer
                        // added.
                        if (count < max_results && (!prefix || rel.starts_with(*prefix))) {
                          result.paths.push_back(rel);
                          ++count;
                        }
                      });
  result.truncated = count >= max_results;
  return result;
}

Result<std::monostate> delete_(const Store& store, std::string_view path) {
  auto w = internal::walk_path(store, path, true);
  if (!w) {
    return w.error();
  }
  const Walked& walked = w.value();
  std::string full = internal::join_root(store, join_rel(walked.dir_rel, walked.base));
  // An empty base means the path named a directory such as the root, which is never removed; the
  // error carries the full path.
  if (walked.base.empty()) {
    return Io_error{full};
  }
  // unlinkat removes the entry itself: a link swapped in is removed, never its target.
  if (::unlinkat(walked.dir.get(), walked.base.c_str(), 0) != 0) {
    int err = errno;
    // ENOENT, EACCES and EPERM keep their kinds; any other failure, EISDIR for a directory
    // included, becomes an Io_error with the full path.
    if (err == ENOENT || err == EACCES || err == EPERM) {
      return from_errno(err, path);
    }
    return Io_error{full};
  }
  return std::monostate{};
}

}  // namespace docstore
