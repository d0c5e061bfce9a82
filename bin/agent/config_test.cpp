/*
 * Tests the agent configuration reader on spec source held in strings, with environment variables
 * supplied through a map rather than the process environment. The helpers read and error_of load a
 * source with runtime::spec::load_program, pick its agent and call read_config. error_of turns a
 * config error into its detail text, so table-driven cases can compare plain strings. Temp_dir
 * supplies real files for prompt documents, MCP tool lists and spec files. Log_capture checks
 * which warnings and info lines were logged.
 */
#include "bin/agent/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bin/agent/agent_test_support.h"
#include "lib/agent/pinning.h"
#include "lib/runtime/error.h"
#include "lib/runtime/spec.h"

namespace agent_cmd::config {
namespace {

namespace json = language::json;
using json::Value;
using runtime::error::Process_error;

using Vars = std::map<std::string, std::string, std::less<>>;

Env_lookup env_of(const Vars& vars) {
  // The lambda owns its own copy of vars, so the lookup stays valid after the caller's map is
  // gone. The transparent std::less<> lets find take the string_view without building a string.
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

// A fresh directory for prompt files, removed at the end of the test.
class Temp_dir {
 public:
  Temp_dir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // and path_ is set from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~Temp_dir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

// The configuration of the one agent of source.
Agent_config read(const std::string& source, const Vars& vars = {},
                  const std::filesystem::path& dir = ".") {
  // Loads from source text, so the only spec directory is dir, which defaults to the working
  // directory.
  auto [program, env] = runtime::spec::load_program(source);
  return read_config(find_agent_binding(program), env, dir, env_of(vars));
}

// The detail of the config error that reading source raises, or "(no error)".
std::string error_of(const std::string& source, const Vars& vars = {},
                     const std::filesystem::path& dir = ".") {
  try {
    read(source, vars, dir);
  } catch (const Process_error& e) {
    // Each refusal is also checked to be a config_error with exit code 2, not just to carry the
    // expected text.
    EXPECT_EQ(e.record().error, "config_error");
    EXPECT_EQ(runtime::error::exit_code(e.record()), 2);
    return e.record().detail;
  }
  // A read that succeeds yields this marker text, so success cases sit in the same table as the
  // failures.
  return "(no error)";
}

std::string agent(const std::string& config) {
  // The binding is always named a, with json elements in and string elements out, so only its
  // config block varies between cases.
  return "let a : !json -> !string = agent { " + config + " }\n";
}

TEST(Config, StartUpErrors) {
  struct Case {
    std::string source;
    Vars vars;
    std::string detail;
  };
  // Each case names the expected detail, or "(no error)" when the source and variables are enough
  // to start. eliza and claude-code need no key; anthropic and openai need theirs from the config
  // or the environment.
  const Case cases[] = {
      {"let m : string -> string = map(.)\n", {}, "no agent binding in spec"},
      {agent("provider: \"eliza\", model: \"m\"") +
           "let b : !json -> !json = agent { provider: \"eliza\", model: \"m\" }\n",
       {},
       "multiple agent bindings: a, b; specify one"},
      {agent("model: \"m\""),
       {},
       "no provider: set provider in agent config or SLUICE_PROVIDER env var"},
      {agent("model: \"m\""), {{"SLUICE_PROVIDER", "eliza"}}, "(no error)"},
      {agent("provider: \"eliza\""),
       {},
       "no model: set model in agent config or SLUICE_MODEL env var"},
      {agent("provider: \"eliza\""), {{"SLUICE_MODEL", "x"}}, "(no error)"},
      {agent("provider: \"anthropic\", model: \"m\""), {}, "ANTHROPIC_API_KEY not set"},
      {agent("provider: \"openai\", model: \"m\""), {}, "OPENAI_API_KEY not set"},
      {agent("provider: \"anthropic\", model: \"m\""), {{"ANTHROPIC_API_KEY", "k"}}, "(no error)"},
      {agent("provider: \"anthropic\", model: \"m\", api_key: \"k\""), {}, "(no error)"},
      {agent("provider: \"claude-code\", model: \"m\""), {}, "(no error)"},
      {agent("provider: \"mystery\", model: \"m\""), {}, "unknown provider: mystery"},
      {agent("provider: 3, model: \"m\""), {}, "provider must be a string"},
      {agent("provider: \"eliza\", model: \"m\", api_max_retries: 1.5"),
       {},
       "api_max_retries must be a non-negative integer"},
      {agent("provider: \"eliza\", model: \"m\", api_max_retries: \"2\""),
       {},
       "api_max_retries must be a number"},
      {agent("provider: \"eliza\", model: \"m\", max_tokens: \"many\""),
       {},
       "max_tokens must be a number"},
      {agent("provider: \"eliza\", model: \"m\", max_retries: true"),
       {},
       "max_retries must be a number"},
      {agent("provider: \"eliza\", model: \"m\", amnesiac: \"yes\""),
       {},
       "amnesiac must be a boolean"},
      {agent("provider: \"eliza\", model: \"m\", runtime_context: 1"),
       {},
       "runtime_context must be a boolean"},
      {agent("provider: \"eliza\", model: \"m\", prompt: 3"), {}, "prompt must be a string"},
      {agent("provider: \"eliza\", model: \"m\", prompts: \"a.md\""),
       {},
       "prompts must be an array"},
      {agent("provider: \"eliza\", model: \"m\", prompts: [\"a.md\", 2]"),
       {},
       "prompts array must contain strings"},
      {agent("provider: \"eliza\", model: \"m\", api_key: 5"), {}, "api_key must be a string"},
      {agent("provider: \"eliza\", model: \"m\", endpoint: false"),
       {},
       "endpoint must be a string"},
  };
  for (const Case& c : cases) {
    // The trace names the failing source, since every case runs inside one test.
    SCOPED_TRACE(c.source);
    EXPECT_EQ(error_of(c.source, c.vars), c.detail);
  }
}

// Spec text has no negative numbers; a value that arrives as one anyway.
TEST(Config, NegativeApiMaxRetriesIsRefused) {
  namespace syntax = language::syntax;
  // The binding is built by hand because spec syntax cannot write -1. This is how the test reaches
  // the !(value >= 0) branch of the non-negative check.
  auto str = [](std::string s) {
    return syntax::make_config({syntax::config::String{std::move(s)}});
  };
  auto num = [](double d) { return syntax::make_config({syntax::config::Number{d}}); };
  syntax::Binding b{
      .name = "a",
      .annotations = {},
      .input = syntax::make_stream(syntax::make_prim(syntax::Prim::json)),
      .output = syntax::make_stream(syntax::make_prim(syntax::Prim::string)),
      .impl = syntax::impl::Agent{
          {{"provider", str("eliza")}, {"model", str("m")}, {"api_max_retries", num(-1)}}}};
  try {
    read_config(b, {}, ".", env_of({}));
    ADD_FAILURE() << "no error";
  } catch (const Process_error& e) {
    EXPECT_EQ(e.record().detail, "api_max_retries must be a non-negative integer");
  }
}

TEST(Config, DefaultsAndConversions) {
  // With no keys beyond provider and model, every default shows and the endpoint comes from
  // SLUICE_ENDPOINT. eliza has no key variable, so api_key stays empty.
  Agent_config d = read(agent("provider: \"eliza\", model: \"m\""), {{"SLUICE_ENDPOINT", "u"}});
  EXPECT_EQ(d.name, "a");
  EXPECT_FALSE(d.amnesiac);
  EXPECT_EQ(d.max_retries, 3);
  EXPECT_EQ(d.api_max_retries, 2);
  EXPECT_EQ(d.max_tokens, 8192);
  EXPECT_FALSE(d.thinking_budget || d.max_tool_calls || d.max_messages);
  EXPECT_FALSE(d.runtime_context);
  EXPECT_EQ(d.api_key, "");
  EXPECT_EQ(d.endpoint, std::optional<std::string>("u"));
  EXPECT_EQ(d.output_type_text, "string");

  // Config values win over SLUICE_PROVIDER and SLUICE_ENDPOINT. A max_retries of 1.9 is truncated
  // to 1 rather than refused, unlike api_max_retries, which must be an integer.
  Agent_config c = read(agent("provider: \"eliza\", model: \"m\", amnesiac: true, "
                              "max_retries: 1.9, api_max_retries: 0, max_tokens: 100, "
                              "thinking_budget: 512, max_tool_calls: 4, max_messages: 2, "
                              "runtime_context: true, endpoint: \"http://x\""),
                        {{"SLUICE_ENDPOINT", "u"}, {"SLUICE_PROVIDER", "other"}});
  EXPECT_EQ(c.provider, "eliza");
  EXPECT_TRUE(c.amnesiac);
  EXPECT_EQ(c.max_retries, 1);
  EXPECT_EQ(c.api_max_retries, 0);
  EXPECT_EQ(c.max_tokens, 100);
  EXPECT_EQ(c.thinking_budget, std::optional<std::int64_t>(512));
  EXPECT_EQ(c.max_tool_calls, std::optional<std::int64_t>(4));
  EXPECT_EQ(c.max_messages, std::optional<std::int64_t>(2));
  EXPECT_TRUE(c.runtime_context);
  EXPECT_EQ(c.endpoint, std::optional<std::string>("http://x"));
}

TEST(Config, ApiKeyFromConfigWinsAndIsNeverLogged) {
  testing::Log_capture log;
  Agent_config c = read(agent("provider: \"anthropic\", model: \"m\", api_key: \"sk-SECRET\""),
                        {{"ANTHROPIC_API_KEY", "sk-ENV"}});
  EXPECT_EQ(c.api_key, "sk-SECRET");
  EXPECT_EQ(read(agent("provider: \"anthropic\", model: \"m\""), {{"ANTHROPIC_API_KEY", "sk-ENV"}})
                .api_key,
            "sk-ENV");
  // read_config logs one info line per call. The first line belongs to the read with the
  // configured key, and its exact text shows that neither key value appears in it.
  std::vector<Value> lines = log.events("agent_config");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      json::to_string(lines[0]),
      R"({"log":"info","event":"agent_config","provider":"anthropic","model":"m","api_max_retries":2})");
}

TEST(Config, SystemPromptHoldsPromptDocumentsThenTheInstruction) {
  Temp_dir dir;
  dir.write("style.md", "Be brief.");
  const std::string abs = dir.write("facts.md", "Water is wet.");
  // One prompt path is relative and is resolved against dir; the other is absolute and is read as
  // written.
  const std::string source =
      "type Answer = { answer: string }\n"
      "let a : !string -> !Answer = agent { provider: \"eliza\", model: \"m\", "
      "prompt: \"You help.\", prompts: [\"style.md\", \"" +
      abs + "\"] }\n";
  const std::string instruction =
      "Your output must be valid JSON matching this type:\n\n  Answer\n\nRespond with ONLY the "
      "JSON value, no surrounding text or explanation.";

  Agent_config c = read(source, {}, dir.path());
  // The prompt, two documents and the instruction give four blocks, and only the last is cached.
  ASSERT_EQ(c.system.size(), 4u);
  EXPECT_EQ(c.system[0], (client::types::System_block{.text = "You help.", .cache = false}));
  EXPECT_EQ(c.system[1],
            (client::types::System_block{.text = "<doc id=\"style.md\">\nBe brief.\n</doc>"}));
  // An absolute path serves as its own id.
  EXPECT_EQ(c.system[2].text, "<doc id=\"" + abs + "\">\nWater is wet.\n</doc>");
  EXPECT_EQ(c.system[3], (client::types::System_block{.text = instruction, .cache = true}));

  // The launcher's ids stand for the paths it rewrote; a list that does not
  // match is not used.
  c = read(source, {{"SLUICE_PROMPT_IDS", R"(["prompts/style.md","facts.md"])"}}, dir.path());
  EXPECT_EQ(c.system[1].text, "<doc id=\"prompts/style.md\">\nBe brief.\n</doc>");
  EXPECT_EQ(c.system[2].text, "<doc id=\"facts.md\">\nWater is wet.\n</doc>");
  // A list of the wrong length, a non-string item, unparsable text and an object each fall back to
  // the configured path as the id.
  for (const char* bad : {R"(["only one"])", R"(["a", 2])", "not json", R"({"a":1})"}) {
    SCOPED_TRACE(bad);
    c = read(source, {{"SLUICE_PROMPT_IDS", bad}}, dir.path());
    EXPECT_EQ(c.system[1].text, "<doc id=\"style.md\">\nBe brief.\n</doc>");
  }

  // The message carries the missing file's path after it is joined with the spec directory.
  EXPECT_EQ(error_of(agent("provider: \"eliza\", model: \"m\", prompts: [\"missing.md\"]"), {},
                     dir.path()),
            "cannot read prompt file: " + (dir.path() / "missing.md").string());

  // Without prompt keys only the instruction remains, and it is still cached.
  Agent_config bare = read(agent("provider: \"eliza\", model: \"m\""));
  ASSERT_EQ(bare.system.size(), 1u);
  EXPECT_TRUE(bare.system[0].cache);
}

TEST(Config, ToolListWrapsInputsThatAreNotRecords) {
  Temp_dir dir;
  // read takes a record type and keeps its schema; shout takes a string and gets the {"input":
  // ...} wrapping. The expected text shows read's description as its own name, since read has no
  // @description.
  auto [program, env] = runtime::spec::load_program(
      "type Query = { path: string }\n"
      "let read : Query -> json = builtin(read)\n"
      "@description \"Shouts\"\n"
      "let shout : string -> string = tool { mcp: \"srv\", name: \"x\" }\n" +
      agent("provider: \"eliza\", model: \"m\""));
  const std::string expected_spec_tools =
      R"({"name":"read","description":"read","input_schema":{"type":"object",)"
      R"("properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}},)"
      R"({"name":"shout","description":"Shouts","input_schema":{"type":"object",)"
      R"("properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false}})";
  // A list that is not empty ends with the two pin tools.
  const std::string pin_tools = "," + json::to_string(::agent::pinning::pin_schema()) + "," +
                                json::to_string(::agent::pinning::unpin_schema());
  auto listed = [](const std::vector<Value>& tools) {
    return json::to_string(Value::array(tools));
  };
  EXPECT_EQ(listed(build_tool_list(program, env, std::nullopt)),
            "[" + expected_spec_tools + pin_tools + "]");

  // MCP entries go unchanged after the spec tools and before the pin tools.
  const std::string mcp = dir.write("mcp.json", R"([{"name":"srv:fetch"}])");
  EXPECT_EQ(listed(build_tool_list(program, env, mcp)),
            "[" + expected_spec_tools + R"(,{"name":"srv:fetch"})" + pin_tools + "]");

  // The capture starts here, so only the two failing files below are counted, with one warning
  // each.
  testing::Log_capture log;
  const std::string not_list = dir.write("obj.json", R"({"name":"x"})");
  EXPECT_EQ(listed(build_tool_list(program, env, not_list)),
            "[" + expected_spec_tools + pin_tools + "]");
  const std::string missing = (dir.path() / "none.json").string();
  EXPECT_EQ(listed(build_tool_list(program, env, missing)),
            "[" + expected_spec_tools + pin_tools + "]");
  std::vector<Value> parse_errors = log.events("mcp_schema_parse_error");
  ASSERT_EQ(parse_errors.size(), 1u);
  EXPECT_EQ(*parse_errors[0].find("path"), Value::string(not_list));
  std::vector<Value> read_errors = log.events("mcp_schema_read_error");
  ASSERT_EQ(read_errors.size(), 1u);
  EXPECT_EQ(*read_errors[0].find("path"), Value::string(missing));
  EXPECT_NE(read_errors[0].find("detail"), nullptr);

  // Without tools of its own, an agent is offered no pin tools either.
  auto [no_tools, no_tools_env] =
      runtime::spec::load_program(agent("provider: \"eliza\", model: \"m\""));
  // An empty MCP list adds nothing, so it still gets no pin tools. One MCP tool alone is enough to
  // add them.
  EXPECT_TRUE(build_tool_list(no_tools, no_tools_env, std::nullopt).empty());
  EXPECT_TRUE(build_tool_list(no_tools, no_tools_env, dir.write("empty.json", "[]")).empty());
  EXPECT_EQ(listed(build_tool_list(no_tools, no_tools_env, mcp)),
            R"([{"name":"srv:fetch"})" + pin_tools + "]");
}

TEST(Config, LoadReadsTheSpecFile) {
  Temp_dir dir;
  const std::string path = dir.write("a.sluice", agent("provider: \"eliza\", model: \"m\""));
  // The single binding shows that load kept the whole program it read from the file.
  Loaded loaded = load(path, env_of({}));
  EXPECT_EQ(loaded.config.name, "a");
  EXPECT_EQ(loaded.program.bindings.size(), 1u);

  try {
    // A missing spec file surfaces as a config error through load_spec.
    load((dir.path() / "missing.sluice").string(), env_of({}));
    ADD_FAILURE() << "no error";
  } catch (const Process_error& e) {
    EXPECT_EQ(e.record().error, "config_error");
  }
}

TEST(Config, LibraryDirsComeFromSluicePath) {
  EXPECT_TRUE(library_dirs(env_of({})).empty());
  // The doubled colon and the trailing colon give empty entries, which are dropped.
  EXPECT_EQ(library_dirs(env_of({{"SLUICE_PATH", "/a::/b/c:"}})),
            (std::vector<std::string>{"/a", "/b/c"}));
}

}  // namespace
}  // namespace agent_cmd::config
