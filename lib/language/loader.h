// Module loader: reads a spec file or string, loads every module it imports
// with `use` (recursively, relative to each module's own directory, then the
// library directories), renames each module's declarations into the module's
// namespace ("m.name") and merges everything into one program.
// Free functions over immutable trees; they touch the file system but keep no
// state, so any thread may call them.
//
// Paths are plain strings here on purpose: `use` paths are joined textually
// (see join_path) and never normalised, and messages print them as built.
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/language/syntax.h"

namespace language::loader {

// Every failure of loading, syntax errors included; what() is the message,
// which names the file involved.
class Load_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The names a module declares at top level: its type, protocol and binding
// names (value bindings are resolved away by the parser and never appear).
using Defined_names = std::set<std::string, std::less<>>;

inline constexpr std::string_view default_source_name = "<string>";

// ---------------------------------------------------------------- paths

// d joined with n: n when d is empty, d + n when d ends with "/", otherwise
// d + "/" + n. n is appended even when it is absolute.
std::string join_path(std::string_view dir, std::string_view name);

// The directory part of a path as given: "." when it has no "/", "/" for a
// file in the root, otherwise everything before the last "/" (trailing
// slashes of the directory part dropped).
std::string directory_part(std::string_view path);

// An absolute path: a relative one joined to the current working directory,
// an absolute one unchanged; no normalisation and no link resolution.
// Throws Load_error when the working directory cannot be read.
std::string canonical(std::string_view path);

// The file that a `use` declaration imports. `use "p"` gives base joined with
// p if it exists; `use m` gives base joined with "m.sluice" if it exists,
// otherwise the first library directory holding "m.sluice". Throws Load_error
// ("cannot find %s" / "cannot find module %s (searched %s and %d library
// directories)") when there is no such file.
std::string resolve_use_path(std::string_view base_dir, const std::vector<std::string>& library_dirs,
                             const syntax::Use_decl& use);

// ---------------------------------------------------------------- reading and parsing

// Reads and parses a whole file (core form runs type inference per file).
// Throws Load_error: "%s: syntax error at line %d, column %d", "%s: line %d,
// column %d: %s" for every other parse failure, "%s: <system message>" when the
// file cannot be opened or read.
syntax::Raw_program parse_raw_file(const std::string& path);
syntax::Raw_program parse_surface_raw_file(const std::string& path);

// The same for a string; source_name stands in for the path in messages.
syntax::Raw_program parse_raw_string(std::string_view text,
                                     std::string_view source_name = default_source_name);
syntax::Raw_program parse_surface_raw_string(std::string_view text,
                                             std::string_view source_name = default_source_name);

// ---------------------------------------------------------------- qualification

// The top-level type, protocol and binding names of a program.
Defined_names defined_names(const syntax::Program& program);
Defined_names defined_surface_names(const syntax::Program& program);

// module + "." + name when name is in defined, otherwise name unchanged.
std::string qualify(std::string_view module, const Defined_names& defined, std::string_view name);

// The program with every occurrence of the module's own names qualified:
// declaration names, Named types everywhere, Ident configuration values in
// annotations and in agent/exec/tool configuration, Lower and spawn
// processes, wiring Process nodes, session-wire protocols and nested binding
// names. Channel and port names, spawn arguments, session-wire channels and
// aliases, map/filter expressions, dictionary keys and strings are kept.
syntax::Program rewrite_program(std::string_view module, const syntax::Program& program);
// The same on a surface program; absent binding types stay absent.
syntax::Program rewrite_surface_program(std::string_view module, const syntax::Program& program);

// The per-construct rewrites used by rewrite_program, with the module's
// defined names given explicitly.
syntax::Type_expr_ptr rewrite_type_expr(std::string_view module, const Defined_names& defined,
                                        const syntax::Type_expr_ptr& type);
syntax::Session_type_ptr rewrite_session_type(std::string_view module,
                                              const Defined_names& defined,
                                              const syntax::Session_type_ptr& session);
syntax::Config_value_ptr rewrite_config_value(std::string_view module,
                                              const Defined_names& defined,
                                              const syntax::Config_value_ptr& value);
syntax::Config_pairs rewrite_config_list(std::string_view module, const Defined_names& defined,
                                         const syntax::Config_pairs& pairs);
syntax::Spawn_stmt rewrite_spawn(std::string_view module, const Defined_names& defined,
                                 const syntax::Spawn_stmt& spawn);
syntax::Port_spec rewrite_port_spec(std::string_view module, const Defined_names& defined,
                                    const syntax::Port_spec& port);
syntax::Wire_node_ptr rewrite_wire_node(std::string_view module, const Defined_names& defined,
                                        const syntax::Wire_node_ptr& node);
syntax::Impl rewrite_impl(std::string_view module, const Defined_names& defined,
                          const syntax::Impl& impl);
syntax::Impl rewrite_surface_impl(std::string_view module, const Defined_names& defined,
                                  const syntax::Impl& impl);

// ---------------------------------------------------------------- loading

// Loads every `use` of raw, in order, and returns the merged program: the
// imported modules' types, protocols and bindings (each module qualified with
// its `module` name) followed by raw's own. import_chain holds the canonical
// paths of the files being loaded, innermost first; a module already on it
// is a "circular import: %s". Each module's imports are resolved against its
// own directory. A module imported twice is merged twice. Throws Load_error.
syntax::Program resolve_imports(const std::vector<std::string>& import_chain,
                                const std::vector<std::string>& library_dirs,
                                std::string_view base_dir, const syntax::Raw_program& raw);
syntax::Program resolve_surface_imports(const std::vector<std::string>& import_chain,
                                        const std::vector<std::string>& library_dirs,
                                        std::string_view base_dir,
                                        const syntax::Raw_program& raw);

// Loads a file and its imports (imports relative to the file's directory).
// load_file then infers omitted annotations of the merged program. Throws
// Load_error.
syntax::Program load_surface_file(const std::string& path,
                                  const std::vector<std::string>& library_dirs = {});
syntax::Program load_file(const std::string& path,
                          const std::vector<std::string>& library_dirs = {});

// Loads a string and its imports; base_dir defaults to the current working
// directory. A string is never on the import chain. Throws Load_error.
syntax::Program load_surface_string(std::string_view text,
                                    const std::vector<std::string>& library_dirs = {},
                                    const std::optional<std::string>& base_dir = std::nullopt,
                                    std::string_view source_name = default_source_name);
syntax::Program load_string(std::string_view text,
                            const std::vector<std::string>& library_dirs = {},
                            const std::optional<std::string>& base_dir = std::nullopt,
                            std::string_view source_name = default_source_name);

}  // namespace language::loader
