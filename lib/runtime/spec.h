// Spec loading: the gate between the front end and the runtime. Parses a spec
// (file or text), resolves its imports, runs the runtime's well-formedness
// checks on every binding, expands sluice bodies into explicit wiring with the
// telemetry wiring added, and returns the program with its `main` binding.
// Every failure is error::Process_error with category config and code
// "config_error". Pure functions apart from reading files and the
// environment; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace runtime::spec {

// A loaded spec: the desugared program and its main binding, whose body
// gathers the agents' telemetry into the "__telemetry" output.
struct Loaded {
  language::syntax::Program program;
  language::syntax::Binding main;
};

// Loads the file and its imports (search_path: library directories for `use`),
// validates, desugars and finds main.
Loaded load_main_from_file(const std::string& path,
                           const std::vector<std::string>& search_path = {});

// The same for source text; name stands for the file in messages and
// base_dir (default: the working directory) resolves relative `use` paths.
Loaded load_main_from_string(std::string_view name, std::string_view source,
                             const std::vector<std::string>& search_path = {},
                             const std::optional<std::string>& base_dir = std::nullopt);

// The same for one source text without imports and without the trial
// desugaring. A parse error carries the extra fields "line" and "column".
Loaded load_main(std::string_view source);

// The binding checks without requiring main: returns the program unchanged
// and its type environment. Also desugars every sluice body on trial, for its
// errors only.
std::pair<language::syntax::Program, language::validation::Type_env> validate_program(
    const language::syntax::Program& program);

// validate_program of one parsed source text (parse errors as in load_main).
std::pair<language::syntax::Program, language::validation::Type_env> load_program(
    std::string_view source);

// The binding named "main"; fails with "no main binding".
language::syntax::Binding find_main(const language::syntax::Program& program);

// The program with every sluice body replaced by its explicit form, order
// kept. A desugaring error m in binding b fails with "b: m".
language::syntax::Program desugar_sluices(const language::validation::Type_env& env,
                                          const language::syntax::Program& program);

// The loaders' last steps over a checked program (validate_program's result):
// telemetry injection, desugar_sluices, find_main and the telemetry
// observation of main.
Loaded lower_main(const language::validation::Type_env& env,
                  const language::syntax::Program& program);

// ---------------------------------------------------------------- checks
// Each fails with the first problem found, bindings in program order.

// Every "${NAME}" in annotations and agent/exec/tool configurations is well
// formed and names a set variable (nested sluice bindings included).
void validate_config_env_placeholders(const std::vector<language::syntax::Binding>& bindings);

// No top-level binding takes a structural morphism's name.
void check_reserved_names(const std::vector<language::syntax::Binding>& bindings);

// Kinds that need streams get streams; tools and builtins get bare types.
void check_categorical_types(const std::vector<language::syntax::Binding>& bindings);

// Channel names are simple, and seeded channels carry unit.
void check_seeded_channels(const language::validation::Type_env& env,
                           const std::vector<language::syntax::Binding>& bindings);

// Tools lowered from processes match those processes; an "mcp" tool names
// its remote tool.
void check_tool_process_types(const std::vector<language::syntax::Binding>& bindings);

// The tool binding can be lowered from the top-level process binding named
// process (nothing is checked when there is none).
void check_lower_types(const language::syntax::Binding& tool, std::string_view process,
                       const std::vector<language::syntax::Binding>& bindings);

// map, filter and narrow bindings are well typed (nested ones included).
void check_expr_types(const language::validation::Type_env& env,
                      const std::vector<language::syntax::Binding>& bindings);

// ---------------------------------------------------------------- predicates

// Whether the implementation may sit between two non-stream types.
bool admits_bare_type(const language::syntax::Impl& impl);

// Whether a tool can be lowered from a process with this implementation.
bool is_lowerable(const language::syntax::Impl& impl);

// Whether t is a stream or directly contains one (one level deep).
bool has_stream(const language::syntax::Type_expr_ptr& t);

}  // namespace runtime::spec
