/*
 * Turns a spec file into the agent's start-up configuration. load gets library directories from
 * SLUICE_PATH, loads and validates the program, picks its single agent binding and passes that
 * binding to read_config. read_config reads each key of the binding's configuration block through
 * the typed readers in the anonymous namespace. Missing keys fall back to environment variables,
 * read through the Env_lookup, and then to fixed defaults. build_system_prompt and build_tool_list
 * build the system blocks and tool schemas sent to the provider. Each reader reports a bad value
 * through config_error, so the first bad key stops start-up.
 */
#include "bin/agent/config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

#include "lib/agent/pinning.h"
#include "lib/language/loader.h"
#include "lib/language/printer.h"
#include "lib/runtime/config_interp.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/provider_contract.h"
#include "lib/runtime/spec.h"

namespace agent_cmd::config {

namespace {

namespace json = language::json;
namespace syntax = language::syntax;
namespace validation = language::validation;
using runtime::error::Category;
using runtime::error::Process_error;

// Raises a config-category Process_error. Being noreturn lets callers end a branch with it where a
// return value would otherwise be needed, as element_type and tool_schema_of do.
[[noreturn]] void config_error(std::string detail) {
  runtime::error::raise_(Category::config, "config_error", std::move(detail));
}

// Scans in written order, so when a key is written twice the first entry with a non-null value
// wins. Entries whose value is null are skipped as if absent.
const syntax::Config_value* find_value(const syntax::Config_pairs& config, std::string_view key) {
  for (const auto& [k, v] : config) {
    if (k == key && v) {
      return v.get();
    }
  }
  return nullptr;
}

// A configured number as an integer: truncated towards zero and held within
// the 64-bit range.
std::int64_t to_integer(double d) {
  // NaN has no integer value, so it maps to 0 here. The clamp below would pass NaN through
  // unchanged, because every comparison with NaN is false.
  if (std::isnan(d)) {
    return 0;
  }
  // Just under the largest int64 (about 9.22e18), so the clamped value always fits the cast. For
  // example, 1e30 becomes 9200000000000000000, 1.9 becomes 1 and -2.7 becomes -2.
  constexpr double limit = 9.2e18;
  return static_cast<std::int64_t>(std::trunc(std::clamp(d, -limit, limit)));
}

// The value of key as the alternative Alt: nullptr when key is absent, a
// config error "<key> must be <what>" when it holds anything else.
template <class Alt>
const Alt* find_as(const syntax::Config_pairs& config, std::string_view key,
                   std::string_view what) {
  const syntax::Config_value* v = find_value(config, key);
  if (v == nullptr) {
    return nullptr;
  }
  // A key that is present with another alternative, such as a string where a number is wanted, is
  // an error rather than treated as absent. Defaults therefore apply only to keys that are left
  // out.
  const auto* alt = std::get_if<Alt>(&v->v);
  if (alt == nullptr) {
    config_error(std::string(key) + " must be " + std::string(what));
  }
  return alt;
}

// Used for keys such as max_retries and max_tokens, where to_integer converts fractional or
// out-of-range numbers instead of refusing them.
std::optional<std::int64_t> read_number(const syntax::Config_pairs& config, std::string_view key) {
  const auto* n = find_as<syntax::config::Number>(config, key, "a number");
  if (n == nullptr) {
    return std::nullopt;
  }
  return to_integer(n->value);
}

std::optional<std::int64_t> read_non_negative_integer(const syntax::Config_pairs& config,
                                                      std::string_view key) {
  const auto* n = find_as<syntax::config::Number>(config, key, "a number");
  if (n == nullptr) {
    return std::nullopt;
  }
  // The negated comparison also refuses NaN, which compares false with everything. Fractions such
  // as 1.5 fail the trunc test. Values above 9.2e18 are refused rather than clamped, so the cast
  // below stays in range.
  if (!(n->value >= 0) || n->value != std::trunc(n->value) || n->value > 9.2e18) {
    config_error(std::string(key) + " must be a non-negative integer");
  }
  return static_cast<std::int64_t>(n->value);
}

std::optional<bool> read_bool(const syntax::Config_pairs& config, std::string_view key) {
  const auto* b = find_as<syntax::config::Bool>(config, key, "a boolean");
  if (b == nullptr) {
    return std::nullopt;
  }
  return b->value;
}

// The strings of a list value, as written.
std::optional<std::vector<std::string>> read_string_list(const syntax::Config_pairs& config,
                                                         std::string_view key) {
  const auto* list = find_as<syntax::config::List>(config, key, "an array");
  if (list == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(list->items.size());
  // A null item or any non-string item refuses the whole list; there is no partial result.
  for (const syntax::Config_value_ptr& item : list->items) {
    const auto* s = item ? std::get_if<syntax::config::String>(&item->v) : nullptr;
    if (s == nullptr) {
      config_error(std::string(key) + " array must contain strings");
    }
    out.push_back(s->text);
  }
  return out;
}

// Delegates to the provider contract's string reader. The tests expect its error for a non-string
// value to read "<key> must be a string".
std::optional<std::string> read_string(const syntax::Config_pairs& config, std::string_view key) {
  return runtime::provider_contract::config_str(config, key);
}

// The element type of a binding's stream type; a config error naming the
// binding otherwise.
syntax::Type_expr_ptr element_type(const syntax::Binding& binding,
                                   const std::optional<syntax::Type_expr_ptr>& t,
                                   std::string_view which) {
  // A binding declared without this type has nothing to unwrap, and that is reported before
  // validation is consulted.
  if (!t) {
    config_error(binding.name + ": agent has no " + std::string(which) + " type");
  }
  try {
    // unwrap_stream throws Schema_error for a type that is not a stream. Its message is kept,
    // prefixed with the binding name.
    return validation::unwrap_stream(*t);
  } catch (const validation::Schema_error& e) {
    config_error(binding.name + ": " + e.what());
  }
}

// The ids of the prompt documents as the launcher passed them, when it did
// and they match the configured list.
std::optional<std::vector<std::string>> prompt_ids(const Env_lookup& env, std::size_t count) {
  // Every failure below (unset, unparsable, not an array, wrong length, a non-string item) yields
  // nullopt, and the caller then falls back to the configured paths instead of failing. For two
  // configured paths, ["only one"] is refused by its length.
  std::optional<std::string> text = env("SLUICE_PROMPT_IDS");
  if (!text) {
    return std::nullopt;
  }
  json::Value ids;
  try {
    ids = json::parse(*text);
  } catch (const json::Parse_error&) {
    return std::nullopt;
  }
  if (!ids.is_array() || ids.items().size() != count) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const json::Value& id : ids.items()) {
    if (!id.is_string()) {
      return std::nullopt;
    }
    out.push_back(id.as_string());
  }
  return out;
}

// The schema of a tool binding, its input wrapped in an object unless the
// input type is a record.
json::Value tool_schema_of(const validation::Type_env& env, const syntax::Binding& b) {
  json::Value schema;
  try {
    // A Schema_error from validation becomes a config error that names the tool binding.
    schema = validation::tool_schema(env, b);
  } catch (const validation::Schema_error& e) {
    config_error(b.name + ": " + e.what());
  }
  // A binding without an input type counts as not a record, so it is wrapped. The input type is
  // resolved through env first, so a named type such as Query that stands for a record is left
  // unwrapped.
  const bool record = b.input && std::holds_alternative<syntax::type::Record>(
                                     validation::resolve(env, *b.input)->v);
  if (record) {
    return schema;
  }
  // Only the input_schema member is replaced; name, description and any other members keep their
  // order. A string input, for example, becomes
  // {"type":"object","properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false}.
  std::vector<json::Member> members = schema.members();
  for (json::Member& m : members) {
    if (m.key == "input_schema") {
      json::Value inner = m.value;
      m.value = json::Value::object({
          {.key = "type", .value = json::Value::string("object")},
          {.key = "properties",
           .value = json::Value::object({{.key = "input", .value = std::move(inner)}})},
          {.key = "required", .value = json::Value::array({json::Value::string("input")})},
          {.key = "additionalProperties", .value = json::Value::boolean(false)},
      });
    }
  }
  return json::Value::object(std::move(members));
}

// Adds the schemas of the JSON list in the file at path; a file that cannot
// be read or is not a list logs a warning and adds nothing.
void add_mcp_tools(std::vector<json::Value>& tools, const std::string& path) {
  std::string text;
  try {
    // A file that cannot be read is only a warning, so the agent still starts with its spec tools.
    text = runtime::entry::read_file(path);
  } catch (const Process_error& e) {
    runtime::log::warn("mcp_schema_read_error",
                       {{.key = "path", .value = json::Value::string(path)},
                        {.key = "detail", .value = json::Value::string(e.record().detail)}});
    return;
  }
  json::Value list;
  try {
    // A parse failure is swallowed. list keeps the value it was constructed with and is judged by
    // the is_array check below.
    list = json::parse(text);
  } catch (const json::Parse_error&) {
  }
  if (!list.is_array()) {
    runtime::log::warn("mcp_schema_parse_error",
                       {{.key = "path", .value = json::Value::string(path)}});
    return;
  }
  // Items are appended as they are, without any check of their shape, after the spec's own tools.
  for (const json::Value& schema : list.items()) {
    tools.push_back(schema);
  }
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // std::getenv needs a NUL-terminated name, which a string_view does not promise, so the name is
  // copied into a std::string first.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

std::pair<syntax::Program, validation::Type_env> load_spec(
    const std::string& path, const std::vector<std::string>& library_dirs) {
  syntax::Program program;
  try {
    // Only Load_error becomes a config error here. validate_program then checks the bindings.
    program = language::loader::load_file(path, library_dirs);
  } catch (const language::loader::Load_error& e) {
    config_error(e.what());
  }
  return runtime::spec::validate_program(program);
}

std::vector<std::string> library_dirs(const Env_lookup& env) {
  std::vector<std::string> dirs;
  std::optional<std::string> path = env("SLUICE_PATH");
  if (!path) {
    return dirs;
  }
  // Trace for "/a::/b/c:": "/a" is kept, then an empty entry is skipped, then "/b/c" is kept.
  // After the trailing colon rest is empty, so the loop ends with two directories.
  std::string_view rest = *path;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      dirs.emplace_back(dir);
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

const syntax::Binding& find_agent_binding(const syntax::Program& program) {
  std::vector<const syntax::Binding*> agents;
  for (const syntax::Binding& b : program.bindings) {
    // Only top-level bindings are searched.
    if (std::holds_alternative<syntax::impl::Agent>(b.impl)) {
      agents.push_back(&b);
    }
  }
  if (agents.empty()) {
    config_error("no agent binding in spec");
  }
  // Names are joined in program order, which gives for example "multiple agent bindings: a, b;
  // specify one".
  if (agents.size() > 1) {
    std::string names;
    for (const syntax::Binding* b : agents) {
      if (!names.empty()) {
        names += ", ";
      }
      names += b->name;
    }
    config_error("multiple agent bindings: " + names + "; specify one");
  }
  return *agents.front();
}

std::string output_instruction(std::string_view output_type_text) {
  std::string text = "Your output must be valid JSON matching this type:\n\n  ";
  text.append(output_type_text);
  text.append("\n\nRespond with ONLY the JSON value, no surrounding text or explanation.");
  return text;
}

std::vector<client::types::System_block> build_system_prompt(const syntax::Config_pairs& config,
                                                             std::string_view output_type_text,
                                                             const std::filesystem::path& spec_dir,
                                                             const Env_lookup& env) {
  std::vector<client::types::System_block> system;
  // When set, the inline prompt is always the first block.
  if (std::optional<std::string> prompt = read_string(config, "prompt")) {
    system.push_back({.text = std::move(*prompt), .cache = false});
  }
  if (std::optional<std::vector<std::string>> paths = read_string_list(config, "prompts")) {
    // Looked up once for the whole list and checked against its length, so an id list of the wrong
    // length is refused as a whole.
    std::optional<std::vector<std::string>> ids = prompt_ids(env, paths->size());
    for (std::size_t i = 0; i < paths->size(); ++i) {
      const std::string& configured = (*paths)[i];
      // The configured text goes through interpolate_string first. A path that is still relative
      // afterwards is resolved against the spec file's directory; an absolute path is read as it
      // stands.
      std::filesystem::path path(runtime::config_interp::interpolate_string("prompts", configured));
      if (path.is_relative()) {
        path = spec_dir / path;
      }
      std::string contents;
      try {
        contents = runtime::entry::read_file(path);
      } catch (const Process_error&) {
        config_error("cannot read prompt file: " + path.string());
      }
      // Without launcher ids, the id is the path as written in the spec, before interpolation and
      // joining with spec_dir. For example, the id is "style.md" rather than the joined path.
      const std::string& id = ids ? (*ids)[i] : configured;
      std::string text = "<doc id=\"";
      text.append(id).append("\">\n").append(contents).append("\n</doc>");
      system.push_back({.text = std::move(text), .cache = false});
    }
  }
  // The output instruction always comes last and is the only block marked for caching, so every
  // system prompt has at least this one block.
  system.push_back({.text = output_instruction(output_type_text), .cache = true});
  return system;
}

Agent_config read_config(const syntax::Binding& binding, const validation::Type_env& env,
                         const std::filesystem::path& spec_dir, const Env_lookup& lookup) {
  const auto* agent = std::get_if<syntax::impl::Agent>(&binding.impl);
  if (agent == nullptr) {
    config_error("not an agent binding");
  }
  const syntax::Config_pairs& c = agent->config;
  Agent_config cfg;
  cfg.name = binding.name;
  cfg.env = env;
  // Both stream types are checked before any key is read, so a binding without stream types fails
  // before any provider or model error can appear.
  cfg.input_type = element_type(binding, binding.input, "input");
  cfg.output_type = element_type(binding, binding.output, "output");
  // The printed text feeds the output instruction, for example "string" for !string or "Answer"
  // for a named type.
  cfg.output_type_text = language::printer::pp_type_expr(cfg.output_type);

  // The config key wins over the environment variable. Only a missing key falls back; a key of the
  // wrong type is an error.
  std::optional<std::string> provider = read_string(c, "provider");
  if (!provider) {
    provider = lookup("SLUICE_PROVIDER");
  }
  if (!provider) {
    config_error("no provider: set provider in agent config or SLUICE_PROVIDER env var");
  }
  cfg.provider = std::move(*provider);
  std::optional<std::string> model = read_string(c, "model");
  if (!model) {
    model = lookup("SLUICE_MODEL");
  }
  if (!model) {
    config_error("no model: set model in agent config or SLUICE_MODEL env var");
  }
  cfg.model = std::move(*model);

  cfg.system = build_system_prompt(c, cfg.output_type_text, spec_dir, lookup);

  // Defaults apply only to absent keys: amnesiac false, max_retries 3, api_max_retries 2 and
  // max_tokens 8192. The three optional limits stay unset.
  cfg.amnesiac = read_bool(c, "amnesiac").value_or(false);
  cfg.max_retries = read_number(c, "max_retries").value_or(3);
  const std::int64_t api_max_retries = read_non_negative_integer(c, "api_max_retries").value_or(2);
  // Capped at int's largest value, so a value such as 1e12 becomes that maximum instead of
  // wrapping in the narrowing cast.
  cfg.api_max_retries =
      static_cast<int>(std::min<std::int64_t>(api_max_retries, std::numeric_limits<int>::max()));
  cfg.max_tokens = read_number(c, "max_tokens").value_or(8192);
  cfg.thinking_budget = read_number(c, "thinking_budget");
  cfg.max_tool_calls = read_number(c, "max_tool_calls");
  cfg.max_messages = read_number(c, "max_messages");
  cfg.runtime_context = read_bool(c, "runtime_context").value_or(false);
  std::optional<std::string> api_key = read_string(c, "api_key");
  // As with provider and model, a configured endpoint wins over SLUICE_ENDPOINT. Unlike them, an
  // endpoint may end up unset.
  cfg.endpoint = read_string(c, "endpoint");
  if (!cfg.endpoint) {
    cfg.endpoint = lookup("SLUICE_ENDPOINT");
  }

  const std::optional<std::string_view> key_var =
      runtime::provider_contract::api_key_env_var(cfg.provider);
  // A provider without an API key variable is unknown unless it is one of the two named here,
  // which run without a key. This check comes before the log line, so an unknown provider is never
  // logged.
  if (!key_var && cfg.provider != "eliza" && cfg.provider != "claude-code") {
    config_error("unknown provider: " + cfg.provider);
  }
  // The logged fields leave out api_key and endpoint. The configured key is held in a local above
  // and is stored only after this line.
  runtime::log::info(
      "agent_config",
      {{.key = "provider", .value = json::Value::string(cfg.provider)},
       {.key = "model", .value = json::Value::string(cfg.model)},
       {.key = "api_max_retries", .value = json::Value::integer(cfg.api_max_retries)}});

  // A key written in the config wins over the provider's environment variable. For a provider
  // without a key variable and no configured key, api_key stays empty.
  if (api_key) {
    cfg.api_key = std::move(*api_key);
  } else if (key_var) {
    std::optional<std::string> from_env = lookup(*key_var);
    if (!from_env) {
      config_error(std::string(*key_var) + " not set");
    }
    cfg.api_key = std::move(*from_env);
  }
  return cfg;
}

Loaded load(const std::string& path, const Env_lookup& lookup) {
  auto [program, env] = load_spec(path, library_dirs(lookup));
  const syntax::Binding& binding = find_agent_binding(program);
  // For a bare file name parent_path is empty, and joining onto an empty path leaves relative
  // prompt paths relative to the working directory.
  const std::filesystem::path spec_dir = std::filesystem::path(path).parent_path();
  Agent_config cfg = read_config(binding, env, spec_dir, lookup);
  return Loaded{.program = std::move(program), .config = std::move(cfg)};
}

std::vector<json::Value> build_tool_list(const syntax::Program& program,
                                         const validation::Type_env& env,
                                         const std::optional<std::string>& mcp_tools_path) {
  std::vector<json::Value> tools;
  for (const syntax::Binding& b : program.bindings) {
    // Tool bindings are taken in program order.
    if (validation::is_tool_binding(b)) {
      tools.push_back(tool_schema_of(env, b));
    }
  }
  if (mcp_tools_path) {
    add_mcp_tools(tools, *mcp_tools_path);
  }
  // The pin tools are added only when at least one other tool exists, which includes a list made
  // only of tools from the MCP file.
  if (!tools.empty()) {
    tools.push_back(::agent::pinning::pin_schema());
    tools.push_back(::agent::pinning::unpin_schema());
  }
  return tools;
}

}  // namespace agent_cmd::config
