// Executables, prompt files and child environments.
#include "lib/spawn/spawn_lib.h"

#include <cstdlib>
#include <set>
#include <system_error>
#include <variant>

#include "lib/language/overloaded.h"
#include "lib/runtime/config_interp.h"
#include "lib/runtime/error.h"
#include "lib/runtime/provider_contract.h"

namespace spawn::spawn_lib {

namespace fs = std::filesystem;
namespace syntax = language::syntax;
using language::overloaded;
using runtime::error::Category;

namespace {

// The prefix resolve_binary_from strips to find a sibling's directory: with dir "/p/bin", program
// "sluice" and name "sluice-agent", the third candidate is /p/agent/sluice.
constexpr std::string_view sibling_prefix = "sluice-";

// The running program's real path, read once.
struct Running_program {
  // Left unset when /proc/self/exe cannot be resolved to an absolute path; resolve_binary then
  // returns every name unchanged.
  std::optional<std::string> dir;
  std::string name;
};

// A function-local static: the lambda runs once, on the first call, with thread-safe
// initialisation, so later calls return the same object.
const Running_program& running_program() {
  static const Running_program program = [] {
    Running_program p;
    std::error_code ec;
    // /proc/self/exe names the running image even when it was started
    // through a relative path or a link.
    fs::path real = fs::canonical("/proc/self/exe", ec);
    // On any failure both fields stay empty: dir unset and name "".
    if (!ec && real.is_absolute()) {
      p.dir = real.parent_path().string();
      p.name = real.filename().string();
    }
    return p;
  }();
  return program;
}

// Copies the text at call time so the result does not depend on getenv's buffer after later
// environment changes; unset gives nullopt, while a variable set to nothing gives an empty string.
std::optional<std::string> env_value(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) {
    return std::string(v);
  }
  return std::nullopt;
}

// Only agent, exec and tool implementations carry a configuration; every other alternative, sluice
// bodies included, yields nullptr, which callers treat as having no configuration.
const syntax::Config_pairs* config_of(const syntax::Impl& impl) {
  if (const auto* a = std::get_if<syntax::impl::Agent>(&impl)) {
    return &a->config;
  }
  if (const auto* e = std::get_if<syntax::impl::Exec>(&impl)) {
    return &e->config;
  }
  if (const auto* t = std::get_if<syntax::impl::Tool>(&impl)) {
    return &t->config;
  }
  return nullptr;
}

// Accumulates into out so that nested sluice bodies share one set; merge moves only names not yet
// present, so repeated references collapse. The context names where a reference sits, e.g.
// annotation "x" of binding "a" becomes "a.@x".
void collect_vars(const syntax::Binding& binding, std::set<std::string>& out) {
  for (const auto& [key, value] : binding.annotations) {
    out.merge(runtime::config_interp::vars_in_config_value(binding.name + ".@" + key, *value));
  }
  if (const syntax::Config_pairs* config = config_of(binding.impl)) {
    for (const auto& [key, value] : *config) {
      out.merge(runtime::config_interp::vars_in_config_value(binding.name + "." + key, *value));
    }
  }
  // Inner bindings are visited with their own names as contexts, not prefixed by the enclosing
  // binding's name.
  if (const auto* s = std::get_if<syntax::impl::Sluice>(&binding.impl)) {
    for (const syntax::Binding& inner : s->body->bindings) {
      collect_vars(inner, out);
    }
  }
}

}  // namespace

// ------------------------------------------------------------- executables

std::string binary_of_impl(const syntax::Impl& impl) {
  // Shared throwing lambdas keep each message in one place; their string return type lets them
  // stand where a visitor arm must return a string.
  const auto structural = []() -> std::string {
    throw Spawn_error("structural morphisms do not need binaries");
  };
  const auto tool = []() -> std::string {
    throw Spawn_error("tools are not spawned as pipeline nodes");
  };
  // std::visit needs an arm that accepts every alternative of Impl, so a new implementation kind
  // does not compile until it is given a binary or an error here.
  return std::visit(
      overloaded{
          [&](const syntax::Structural&) { return structural(); },
          [](const syntax::impl::Agent&) -> std::string { return "sluice-agent"; },
          [](const syntax::impl::Exec&) -> std::string {
            throw Spawn_error("exec morphisms are spawned inline, not via binary resolution");
          },
          [](const syntax::impl::Sluice&) -> std::string { return "sluice"; },
          [&](const syntax::impl::Map&) { return structural(); },
          [&](const syntax::impl::Filter&) { return structural(); },
          [&](const syntax::impl::Project&) { return structural(); },
          [&](const syntax::impl::Narrow&) { return structural(); },
          [&](const syntax::impl::Tool&) { return tool(); },
          [&](const syntax::impl::Lower&) { return tool(); },
          [&](const syntax::impl::Builtin&) { return tool(); },
          [&](const syntax::impl::Tagger&) { return structural(); },
          [&](const syntax::impl::Choice_tagger&) { return structural(); },
          [&](const syntax::impl::Log&) { return structural(); },
      },
      impl);
}

std::string resolve_binary_from(const std::optional<std::string>& dir, std::string_view program,
                                std::string_view name) {
  // Without a directory no candidate path can be built, so the name is returned unchanged.
  if (!dir) {
    return std::string(name);
  }
  const fs::path base(*dir);
  // Candidate order is priority: dir "/p/bin", program "sluice", name "sluice-agent" tries
  // /p/bin/sluice-agent, then /p/sluice-agent/sluice, then /p/agent/sluice.
  std::vector<fs::path> candidates{base / name, base.parent_path() / name / program};
  // The strictly-longer test keeps a name of exactly "sluice-" from producing an empty directory
  // component.
  if (name.size() > sibling_prefix.size() && name.starts_with(sibling_prefix)) {
    candidates.push_back(base.parent_path() / name.substr(sibling_prefix.size()) / program);
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // An error from exists, such as a permission failure, counts as absence and the next candidate
    // is tried.
    if (fs::exists(candidate, ec)) {
      return candidate.string();
    }
  }
  return std::string(name);
}

std::string resolve_binary(std::string_view name) {
  const Running_program& self = running_program();
  return resolve_binary_from(self.dir, self.name, name);
}

// The given dir is used even when the running program could not be resolved; only the program's
// file name still comes from running_program().
std::string resolve_binary(const std::string& dir, std::string_view name) {
  return resolve_binary_from(dir, running_program().name, name);
}

// ------------------------------------------------------------------ prompts

std::string resolve_prompt_path(const Resource_lookup& lookup, const fs::path& spec_dir,
                                std::string_view path) {
  // A value without '/' is a resource name: "intro.md" goes to lookup, while "./intro.md" is
  // resolved as a path.
  if (path.find('/') == std::string_view::npos) {
    return lookup(path);
  }
  fs::path resolved(path);
  // Relative paths are joined to the spec's directory, not the process's working directory;
  // absolute ones are kept as they are.
  if (resolved.is_relative()) {
    resolved = spec_dir / resolved;
  }
  std::error_code ec;
  // An error from exists is reported the same way as a missing file.
  if (!fs::exists(resolved, ec)) {
    runtime::error::raise_(Category::config, "config_error",
                           "prompt file not found: " + resolved.string());
  }
  return resolved.string();
}

syntax::Config_pairs resolve_prompts_config(const Resource_lookup& lookup, const fs::path& spec_dir,
                                            const syntax::Config_pairs& config) {
  // Pairs keep their order, and unchanged values share their pointers with config; only "prompts"
  // lists get new nodes.
  syntax::Config_pairs out;
  out.reserve(config.size());
  for (const auto& [key, value] : config) {
    const auto* list = std::get_if<syntax::config::List>(&value->v);
    // Every "prompts" pair holding a list is rewritten, not just the first; a "prompts" value of
    // another kind passes unchanged.
    if (key != "prompts" || list == nullptr) {
      out.emplace_back(key, value);
      continue;
    }
    std::vector<syntax::Config_value_ptr> items;
    items.reserve(list->items.size());
    for (const syntax::Config_value_ptr& item : list->items) {
      const auto* s = std::get_if<syntax::config::String>(&item->v);
      if (s == nullptr) {
        items.push_back(item);
        continue;
      }
      // Interpolation comes before resolution, so the '/' test in resolve_prompt_path applies to
      // the expanded text.
      const std::string text = runtime::config_interp::interpolate_string("prompts", s->text);
      items.push_back(syntax::make_config(
          {syntax::config::String{resolve_prompt_path(lookup, spec_dir, text)}}));
    }
    out.emplace_back(key, syntax::make_config({syntax::config::List{std::move(items)}}));
  }
  return out;
}

// Only the first "prompts" pair decides: if it is not a list the result is nullopt even when a
// later one is. Non-string elements are skipped, so the ids may be fewer than the items, or none.
std::optional<std::vector<std::string>> prompt_ids(const syntax::Config_pairs& config) {
  for (const auto& [key, value] : config) {
    if (key != "prompts") {
      continue;
    }
    const auto* list = std::get_if<syntax::config::List>(&value->v);
    if (list == nullptr) {
      return std::nullopt;
    }
    std::vector<std::string> ids;
    for (const syntax::Config_value_ptr& item : list->items) {
      if (const auto* s = std::get_if<syntax::config::String>(&item->v)) {
        ids.push_back(runtime::config_interp::interpolate_string("prompts", s->text));
      }
    }
    return ids;
  }
  return std::nullopt;
}

// -------------------------------------------------------------- environment

std::vector<std::string> build_env(const Env_pairs& extras) {
  // Views into the names in extras, which outlive this call.
  std::set<std::string_view> named;
  for (const auto& [name, value] : extras) {
    named.insert(name);
  }
  std::vector<std::string> env;
  for (std::string_view name : pass_through_vars) {
    // A variable the caller sets for this child must reach it with the
    // caller's value: the child reads the first entry of a name, so the
    // inherited one is left out.
    if (named.contains(name)) {
      continue;
    }
    if (auto value = env_value(name)) {
      env.push_back(std::string(name) + "=" + *value);
    }
  }
  // First pair wins: extras {("A","1"), ("A","2")} adds only "A=1".
  std::set<std::string_view> seen;
  for (const auto& [name, value] : extras) {
    if (seen.insert(name).second) {
      env.push_back(name + "=" + value);
    }
  }
  return env;
}

Env_pairs credential_env() {
  Env_pairs out;
  for (std::string_view name : runtime::provider_contract::api_key_env_vars) {
    if (auto value = env_value(name)) {
      out.emplace_back(std::string(name), std::move(*value));
    }
  }
  return out;
}

Env_pairs credential_env_for_provider(std::string_view provider) {
  if (auto name = runtime::provider_contract::api_key_env_var(provider)) {
    if (auto value = env_value(*name)) {
      return {{std::string(*name), std::move(*value)}};
    }
  }
  return {};
}

// An explicit api_key means no key variable is forwarded; otherwise at most the one resolved
// provider's variable is.
Env_pairs credential_env_for_agent_config(const syntax::Config_pairs& config) {
  if (runtime::provider_contract::has_config_key(config, "api_key")) {
    return {};
  }
  if (auto provider = runtime::provider_contract::resolve_provider(config)) {
    return credential_env_for_provider(*provider);
  }
  return {};
}

Env_pairs credential_env_for_agent_binding(const syntax::Binding& binding) {
  if (const auto* agent = std::get_if<syntax::impl::Agent>(&binding.impl)) {
    return credential_env_for_agent_config(agent->config);
  }
  return {};
}

Env_pairs provider_env() {
  Env_pairs out;
  for (std::string_view name : provider_vars) {
    if (auto value = env_value(name)) {
      out.emplace_back(std::string(name), std::move(*value));
    }
  }
  return out;
}

Env_pairs endpoint_env() {
  if (auto value = env_value("SLUICE_ENDPOINT")) {
    return {{"SLUICE_ENDPOINT", std::move(*value)}};
  }
  return {};
}

std::set<std::string> referenced_env_vars_of_binding(const syntax::Binding& binding) {
  std::set<std::string> out;
  collect_vars(binding, out);
  return out;
}

// The std::set makes the result sorted and lists each variable once even when several bindings
// reference it; unset names are dropped.
Env_pairs referenced_env_pairs_of_bindings(const std::vector<syntax::Binding>& bindings) {
  std::set<std::string> names;
  for (const syntax::Binding& b : bindings) {
    names.merge(referenced_env_vars_of_binding(b));
  }
  Env_pairs out;
  for (const std::string& name : names) {
    if (auto value = env_value(name)) {
      out.emplace_back(name, std::move(*value));
    }
  }
  return out;
}

std::optional<double> timeout_of_binding(const syntax::Binding& binding) {
  // Only agent, exec and tool configurations are searched, and the first "timeout" pair decides: a
  // non-number there gives nullopt without looking at later pairs.
  const syntax::Config_pairs* config = config_of(binding.impl);
  if (config == nullptr) {
    return std::nullopt;
  }
  for (const auto& [key, value] : *config) {
    if (key == "timeout") {
      if (const auto* n = std::get_if<syntax::config::Number>(&value->v)) {
        return n->value;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace spawn::spawn_lib
