/*
 * Implements reading, parsing and import resolution for the loader. Files are read with POSIX
 * calls and parsed into a raw program in core or surface form, and parser errors become Load_error
 * messages that name the source. resolve walks each `use` depth first. It finds the file, parses
 * it, requires a module declaration, rejects a cycle against the import chain, resolves the
 * module's own imports from its directory, qualifies its names with the module name, and appends
 * the result ahead of the importer's own declarations. The public load functions chain these
 * steps, and load_file and load_string end by running inference through to_core.
 */
#include "lib/language/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "lib/language/infer.h"
#include "lib/language/parser.h"

namespace language::loader {

namespace syn = language::syntax;

namespace {

// Picks the parser and the rewrite that resolve uses. It is passed down every recursive call, so
// imported modules are read in the same form as their importer.
enum class Form { core, surface };

// The error number is taken as an argument so the caller can capture errno before any other call
// changes it.
std::string system_message(std::string_view path, int error) {
  std::string out(path);
  out += ": ";
  out += std::strerror(error);
  return out;
}

// The whole file, read in binary. Throws Load_error with the path and the
// system's message.
std::string read_file(const std::string& path) {
  int fd;
  do {
    // open is retried while a signal interrupts it. O_CLOEXEC keeps the descriptor from being
    // inherited across exec.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw Load_error(system_message(path, errno));
  }
  std::string text;
  // The file is read in 64 KiB chunks into a stack buffer and appended until read returns 0 at end
  // of file.
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is simply retried, with nothing appended.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // errno is saved before close, because close may overwrite it.
      int error = errno;
      ::close(fd);
      throw Load_error(system_message(path, error));
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

syn::Raw_program parse_text(std::string_view text, std::string_view source_name, Form form) {
  try {
    return form == Form::core ? parser::parse_raw(text) : parser::parse_surface_raw(text);
  } catch (const parser::Parse_error& e) {
    std::string message(source_name);
    // The parser's bare "syntax error" gets its own wording. Any other parser message is kept
    // whole after the position.
    if (std::string_view(e.what()) == "syntax error") {
      message += ": syntax error at line " + std::to_string(e.line()) + ", column " +
                 std::to_string(e.column());
    } else {
      message += ": line " + std::to_string(e.line()) + ", column " + std::to_string(e.column()) +
                 ": " + e.what();
    }
    throw Load_error(message);
  }
}

syn::Raw_program parse_file(const std::string& path, Form form) {
  return parse_text(read_file(path), path, form);
}

// With an error code, exists reports false instead of throwing when the file system cannot be
// queried, so such a candidate counts as absent and the search moves on.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Whether the file at canonical path c is already being loaded. The textual
// match decides in every ordinary case. A cycle reached through ".." or a
// symbolic link never repeats its text (the path grows on every round), so a
// file whose identity is already on the chain twice is a cycle as well.
bool on_import_chain(const std::vector<std::string>& chain, const std::string& c) {
  int same_file = 0;
  for (const auto& entry : chain) {
    if (entry == c) {
      return true;
    }
    std::error_code ec;
    // With an error code, equivalent gives false when either path cannot be examined, so an
    // unreadable entry never adds to the count.
    if (std::filesystem::equivalent(entry, c, ec)) {
      ++same_file;
    }
  }
  // Suppose /d/m.sluice uses "sub/../m.sluice". The first repeat has different text and only one
  // identity match, so it is loaded again. On the next round the path /d/sub/../sub/../m.sluice
  // matches both entries, so the count is 2 and the import is rejected as circular.
  return same_file >= 2;
}

// Moves the declarations of each kind to the end of into, keeping their order. from is left
// holding moved-from elements.
void append(syn::Program& into, syn::Program&& from) {
  for (auto& decl : from.types) {
    into.types.push_back(std::move(decl));
  }
  for (auto& decl : from.protocols) {
    into.protocols.push_back(std::move(decl));
  }
  for (auto& binding : from.bindings) {
    into.bindings.push_back(std::move(binding));
  }
}

syn::Program resolve(Form form, const std::vector<std::string>& import_chain,
                     const std::vector<std::string>& library_dirs, std::string_view base_dir,
                     const syn::Raw_program& raw) {
  syn::Program merged;
  for (const auto& use : raw.uses) {
    // The file is found and parsed before the cycle check, so a circular module is read once more
    // before it is rejected.
    const std::string p = resolve_use_path(base_dir, library_dirs, use);
    const syn::Raw_program module = parse_file(p, form);
    // Only an imported file needs a module declaration, because its name is the prefix that every
    // one of its declarations gets.
    if (!module.module_name) {
      throw Load_error(p + ": imported file has no module declaration");
    }
    const std::string c = canonical(p);
    if (on_import_chain(import_chain, c)) {
      throw Load_error("circular import: " + p);
    }
    // The chain is a fresh copy: this module's canonical path first, then the importer's chain.
    // Sibling imports therefore see only their ancestors, and the same module used by two siblings
    // is not a cycle.
    std::vector<std::string> chain;
    chain.reserve(import_chain.size() + 1);
    chain.push_back(c);
    chain.insert(chain.end(), import_chain.begin(), import_chain.end());
    // The module's own `use` paths are resolved against its own directory, not against base_dir.
    const syn::Program loaded = resolve(form, chain, library_dirs, directory_part(p), module);
    // loaded already holds deeper modules under their own prefix. For example, inner.T is among
    // loaded's defined names, so qualifying with outer renames it outer.inner.T and rewrites
    // references to it in the same way.
    append(merged, form == Form::core ? rewrite_program(*module.module_name, loaded)
                                      : rewrite_surface_program(*module.module_name, loaded));
  }
  // raw is const, so its program is copied. The importer's own declarations come last and are left
  // unqualified.
  append(merged, syn::Program(raw.program));
  return merged;
}

std::string current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    throw Load_error("cannot read the current directory: " + ec.message());
  }
  return cwd.string();
}

// Turns inference's Surface_error into Load_error, so callers of load_file and load_string catch a
// single exception type.
syn::Program to_core(syn::Program surface) {
  try {
    return infer::infer_program_exn(surface);
  } catch (const infer::Surface_error& e) {
    throw Load_error(e.what());
  }
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    return std::string(name);
  }
  std::string out(dir);
  // For example, join_path("lib", "m.sluice") and join_path("lib/", "m.sluice") both give
  // "lib/m.sluice".
  if (out.back() != '/') {
    out += '/';
  }
  out += name;
  return out;
}

std::string directory_part(std::string_view path) {
  auto drop_trailing_slashes = [](std::string_view s) {
    while (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    }
    return s;
  };
  // Trailing slashes are dropped before and after the cut, so "a/b/" gives "a" and "a//b" gives
  // "a". The size check keeps a lone "/", so "/" gives "/".
  path = drop_trailing_slashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return std::string(drop_trailing_slashes(path.substr(0, slash)));
}

std::string canonical(std::string_view path) {
  // Only a leading slash counts as absolute. The current directory is read only for relative
  // paths, so an absolute path never throws here.
  if (!path.empty() && path.front() == '/') {
    return std::string(path);
  }
  return join_path(current_directory(), path);
}

std::string resolve_use_path(std::string_view base_dir, const std::vector<std::string>& library_dirs,
                             const syn::Use_decl& use) {
  // A quoted path is looked for only relative to base_dir, never in the library directories.
  if (const auto* file = std::get_if<syn::Use_file>(&use)) {
    std::string candidate = join_path(base_dir, file->path);
    if (!path_exists(candidate)) {
      throw Load_error("cannot find " + candidate);
    }
    return candidate;
  }
  const auto& module = std::get<syn::Use_module>(use).name;
  const std::string file_name = module + ".sluice";
  // A local file shadows one of the same name in a library directory. The library directories are
  // tried in order and the first hit wins.
  std::string local = join_path(base_dir, file_name);
  if (path_exists(local)) {
    return local;
  }
  for (const auto& dir : library_dirs) {
    std::string candidate = join_path(dir, file_name);
    if (path_exists(candidate)) {
      return candidate;
    }
  }
  // The message names base_dir but only counts the library directories.
  throw Load_error("cannot find module " + module + " (searched " + std::string(base_dir) +
                   " and " + std::to_string(library_dirs.size()) + " library directories)");
}

syn::Raw_program parse_raw_file(const std::string& path) { return parse_file(path, Form::core); }

syn::Raw_program parse_surface_raw_file(const std::string& path) {
  return parse_file(path, Form::surface);
}

syn::Raw_program parse_raw_string(std::string_view text, std::string_view source_name) {
  return parse_text(text, source_name, Form::core);
}

syn::Raw_program parse_surface_raw_string(std::string_view text, std::string_view source_name) {
  return parse_text(text, source_name, Form::surface);
}

syn::Program resolve_imports(const std::vector<std::string>& import_chain,
                             const std::vector<std::string>& library_dirs,
                             std::string_view base_dir, const syn::Raw_program& raw) {
  return resolve(Form::core, import_chain, library_dirs, base_dir, raw);
}

syn::Program resolve_surface_imports(const std::vector<std::string>& import_chain,
                                     const std::vector<std::string>& library_dirs,
                                     std::string_view base_dir, const syn::Raw_program& raw) {
  return resolve(Form::surface, import_chain, library_dirs, base_dir, raw);
}

syn::Program load_surface_file(const std::string& path,
                               const std::vector<std::string>& library_dirs) {
  // The canonical path is computed before parsing, so failing to read the working directory is
  // reported first. Seeding the chain with it makes a module that imports the top file back a
  // circular import.
  const std::string c = canonical(path);
  const syn::Raw_program raw = parse_surface_raw_file(path);
  // The top file's imports are resolved from the directory part of the path as given, not of its
  // canonical form.
  return resolve_surface_imports({c}, library_dirs, directory_part(path), raw);
}

syn::Program load_file(const std::string& path, const std::vector<std::string>& library_dirs) {
  // Inference runs once, on the merged program, after every import has been qualified.
  return to_core(load_surface_file(path, library_dirs));
}

syn::Program load_surface_string(std::string_view text,
                                 const std::vector<std::string>& library_dirs,
                                 const std::optional<std::string>& base_dir,
                                 std::string_view source_name) {
  const syn::Raw_program raw = parse_surface_raw_string(text, source_name);
  // When base_dir is absent, the working directory is read at call time, and it is read even when
  // the text has no `use`.
  const std::string base = base_dir ? *base_dir : current_directory();
  // The chain starts empty, so only the imported files themselves can form a cycle.
  return resolve_surface_imports({}, library_dirs, base, raw);
}

syn::Program load_string(std::string_view text, const std::vector<std::string>& library_dirs,
                         const std::optional<std::string>& base_dir,
                         std::string_view source_name) {
  return to_core(load_surface_string(text, library_dirs, base_dir, source_name));
}

}  // namespace language::loader
