// The agent's configuration: the spec file is loaded, its one agent binding
// chosen, the binding's configuration block read with its defaults, the
// system prompt built and the tool list gathered. Environment variables are
// read through a lookup function, so tests can supply their own.
// Every failure is error::Process_error (config, "config_error").
// Pure functions apart from reading files; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/types.h"
#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace agent_cmd::config {

// The value of an environment variable, or nothing when it is unset.
using Env_lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Everything the agent process needs from its binding.
struct Agent_config {
  // The agent binding's name.
  std::string name;
  std::string provider;
  std::string model;
  // The "prompt" text, one block per "prompts" file, then the output
  // instruction (the only block with its cache flag set).
  std::vector<client::types::System_block> system;
  bool amnesiac = false;
  // Corrective prompts allowed per message, counting the first answer.
  std::int64_t max_retries = 3;
  // Rate-limit retries per provider call.
  int api_max_retries = 2;
  std::int64_t max_tokens = 8192;
  std::optional<std::int64_t> thinking_budget;
  std::optional<std::int64_t> max_tool_calls;
  std::optional<std::int64_t> max_messages;
  bool runtime_context = false;
  // A secret: never logged, never part of an event or an error.
  std::string api_key;
  // Provider base URL override.
  std::optional<std::string> endpoint;

  // The program's type declarations.
  language::validation::Type_env env;
  // The element types of the binding's input and output streams.
  language::syntax::Type_expr_ptr input_type;
  language::syntax::Type_expr_ptr output_type;
  // output_type printed in the language's type syntax.
  std::string output_type_text;
};

// The program of the spec file at path with its type environment: imports
// resolved along library_dirs and every binding checked, without requiring
// a main binding. Loader failures become config errors with their message.
std::pair<language::syntax::Program, language::validation::Type_env> load_spec(
    const std::string& path, const std::vector<std::string>& library_dirs);

// The directories of SLUICE_PATH (split at ':', empty entries dropped).
std::vector<std::string> library_dirs(const Env_lookup& env);

// The program's one agent binding (top level). Fails with "no agent binding
// in spec" or "multiple agent bindings: <a, b>; specify one".
const language::syntax::Binding& find_agent_binding(const language::syntax::Program& program);

// The structured-output instruction for an output type printed as text.
std::string output_instruction(std::string_view output_type_text);

// The system prompt of config: "prompt", then one "<doc id=...>" block per
// "prompts" file (relative paths are read from spec_dir; ids from
// SLUICE_PROMPT_IDS when it is a list of as many strings, else the path as
// configured), then output_instruction. Fails with "cannot read prompt file:
// <path>", or the type messages of the keys.
std::vector<client::types::System_block> build_system_prompt(
    const language::syntax::Config_pairs& config, std::string_view output_type_text,
    const std::filesystem::path& spec_dir, const Env_lookup& env);

// Reads the whole configuration of binding (an agent, else "not an agent
// binding") in the order of start-up: provider, model, system prompt, the
// remaining keys, the provider's key variable, the API key. Logs the info
// line "agent_config".
Agent_config read_config(const language::syntax::Binding& binding,
                         const language::validation::Type_env& env,
                         const std::filesystem::path& spec_dir, const Env_lookup& lookup);

// A loaded spec and the configuration of its agent.
struct Loaded {
  language::syntax::Program program;
  Agent_config config;
};

// load_spec (library directories from SLUICE_PATH), find_agent_binding and
// read_config of the spec file at path.
Loaded load(const std::string& path, const Env_lookup& lookup);

// The tool schemas of the program's tool bindings, in program order, each
// {"name","description","input_schema"}; a tool whose input is not a record
// has its schema wrapped as the object {"input": schema}. Then the schemas of
// the JSON list in the file mcp_tools_path when given (a file that cannot be
// read or is not a list logs a warning and adds nothing). A list that is not
// empty ends with the "pin" and "unpin" schemas.
std::vector<language::json::Value> build_tool_list(
    const language::syntax::Program& program, const language::validation::Type_env& env,
    const std::optional<std::string>& mcp_tools_path);

}  // namespace agent_cmd::config
