/*
 * Tests the tool name codec end to end. They check the ":" to "__" rule for every provider,
 * collision detection in make, and lookups in both directions, including the warning for an
 * unknown name. They also check that rewriting touches only "name" members of schemas and
 * "tool_use" blocks, and that prepare_request and decode_response build a codec only when tools
 * are given.
 */
#include "lib/client/tool_name_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "lib/runtime/error.h"

namespace client::tool_name_codec {
namespace {

namespace json = language::json;
using runtime::error::Process_error;

// A complete tool schema whose only varying member is its name.
json::Value schema(std::string_view name) {
  return json::Value::object({{"name", json::Value::string(std::string(name))},
                              {"description", json::Value::string("d")},
                              {"input_schema", json::parse(R"({"type":"object"})")}});
}

std::vector<json::Value> parse_list(std::string_view text) { return json::parse(text).items(); }

TEST(ToolNameCodec, SanitiseReplacesEveryColon) {
  struct Case {
    std::string_view name;
    std::string_view wire;
  };
  // The cases cover a single ":" as the whole name, the empty name and a doubled ":", which gives
  // four underscores. Other punctuation and multi-byte characters must pass unchanged.
  const Case cases[] = {{"read", "read"},
                        {"fs:read", "fs__read"},
                        {"a:b:c", "a__b__c"},
                        {":", "__"},
                        {"", ""},
                        {"a::b", "a____b"},
                        {"x-y.z_1", "x-y.z_1"},
                        {"caf\xc3\xa9:x", "caf\xc3\xa9__x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    for (Provider_kind kind :
         {Provider_kind::anthropic, Provider_kind::openai, Provider_kind::google}) {
      EXPECT_EQ(sanitise_name(kind, c.name), c.wire);
    }
  }
  EXPECT_EQ(provider_name(Provider_kind::anthropic), "anthropic");
  EXPECT_EQ(provider_name(Provider_kind::openai), "openai");
  EXPECT_EQ(provider_name(Provider_kind::google), "google");
}

TEST(ToolNameCodec, SchemaName) {
  EXPECT_EQ(get_schema_name(schema("x")), "x");
  EXPECT_EQ(get_schema_name(json::parse(R"({"name":3})")), std::nullopt);
  EXPECT_EQ(get_schema_name(json::parse(R"({"title":"x"})")), std::nullopt);
  EXPECT_EQ(get_schema_name(json::parse(R"("x")")), std::nullopt);
}

TEST(ToolNameCodec, CollisionNamesBothToolsAndTheWireName) {
  try {
    // "fs:read" sanitises to the name of the second tool, so the detail must list the
    // first-registered name before the new one.
    make(Provider_kind::openai, {schema("fs:read"), schema("fs__read")});
    FAIL() << "no error";
  } catch (const Process_error& e) {
    EXPECT_EQ(e.record().category, runtime::error::Category::config);
    EXPECT_EQ(e.record().error, "config_error");
    EXPECT_EQ(e.record().detail,
              "tool name collision after provider sanitisation: fs:read and fs__read both map "
              "to fs__read");
  }
  // The same tool twice, and tools without a string name, are fine.
  Codec codec = make(Provider_kind::anthropic, {schema("a:b"), schema("a:b"),
                                                json::parse(R"({"name":1})"), json::parse("null")});
  // Two copies of "a:b" give one entry per table, and the schemas without a string name add
  // nothing.
  EXPECT_EQ(codec.encode.size(), 1u);
  EXPECT_EQ(codec.decode.size(), 1u);
}

TEST(ToolNameCodec, EncodeAndDecodeRoundTrip) {
  Codec codec = make(Provider_kind::anthropic, {schema("a:b:c"), schema("plain")});
  EXPECT_EQ(encode_name(codec, "a:b:c"), "a__b__c");
  EXPECT_EQ(encode_name(codec, "plain"), "plain");
  // An unoffered name is not sanitised on the way out.
  EXPECT_EQ(encode_name(codec, "other:tool"), "other:tool");
  EXPECT_EQ(decode_name(codec, "a__b__c"), "a:b:c");

  // The log is captured so the test can check that exactly one warning is written and that its
  // members are in this order.
  testing::Log_capture log;
  EXPECT_EQ(decode_name(codec, "never__offered"), "never__offered");
  std::vector<json::Value> warnings = log.events("provider_unknown_tool_name");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(json::to_string(warnings[0]),
            R"({"log":"warn","event":"provider_unknown_tool_name","provider":"anthropic",)"
            R"("name":"never__offered"})");
}

TEST(ToolNameCodec, RewritesSchemasBlocksAndMessages) {
  // Any provider kind would do here, since sanitising ignores the kind.
  Codec codec = make(Provider_kind::google, {schema("a:b")});
  EXPECT_EQ(rewrite_schema_names(codec, parse_list(R"([{"description":"d","name":"a:b","x":1},
      {"name":"c:d"}, {"name":5}, "text"])")),
            parse_list(R"([{"description":"d","name":"a__b","x":1},
      {"name":"c:d"}, {"name":5}, "text"])"));

  // The ":" appears in a text block, a tool input and a tool result too, so the test shows that
  // only the "tool_use" "name" changes.
  std::vector<json::Value> blocks = parse_list(R"([
      {"type":"text","text":"a:b"},
      {"type":"tool_use","id":"t1","name":"a:b","input":{"k":"a:b"}},
      {"type":"tool_result","tool_use_id":"t1","content":"a:b"}])");
  std::vector<json::Value> wire = rewrite_content_blocks_for_wire(codec, blocks);
  EXPECT_EQ(wire, parse_list(R"([
      {"type":"text","text":"a:b"},
      {"type":"tool_use","id":"t1","name":"a__b","input":{"k":"a:b"}},
      {"type":"tool_result","tool_use_id":"t1","content":"a:b"}])"));
  // Decoding the encoded blocks gives the original blocks back, which is the round trip a request
  // and its reply make.
  EXPECT_EQ(decode_content_blocks(codec, wire), blocks);

  // The first message has string content and the second has an extra "x" member; both must survive
  // rewriting with their members in place.
  std::vector<json::Value> messages = parse_list(R"([
      {"role":"user","content":"call a:b"},
      {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"a:b","input":{}}],"x":1}])");
  EXPECT_EQ(rewrite_messages_for_wire(codec, messages), parse_list(R"([
      {"role":"user","content":"call a:b"},
      {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"a__b","input":{}}],"x":1}])"));
}

TEST(ToolNameCodec, PrepareRequestBuildsACodecOnlyForTools) {
  std::vector<json::Value> messages = parse_list(R"([
      {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"a:b","input":{}}]}])");
  // A missing tool list and an empty one both count as "no tools".
  for (const std::optional<std::vector<json::Value>>& none :
       {std::optional<std::vector<json::Value>>(), std::optional(std::vector<json::Value>{})}) {
    Prepared p = prepare_request(Provider_kind::anthropic, messages, none);
    EXPECT_FALSE(p.codec);
    EXPECT_FALSE(p.tools);
    EXPECT_EQ(p.messages, messages);
  }
  Prepared p =
      prepare_request(Provider_kind::anthropic, messages, std::vector<json::Value>{schema("a:b")});
  ASSERT_TRUE(p.codec);
  ASSERT_TRUE(p.tools);
  EXPECT_EQ(get_schema_name((*p.tools)[0]), "a__b");
  EXPECT_EQ(
      json::to_string(p.messages[0]),
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"a__b","input":{}}]})");

  types::Chat_response wire{
      .content = parse_list(R"([{"type":"tool_use","id":"t2","name":"a__b","input":{}}])"),
      .stop_reason = types::Stop_reason::tool_use,
      .usage = {}};
  // get_schema_name is reused here to read the "name" of a content block.
  EXPECT_EQ(get_schema_name(decode_response(p.codec, wire).content[0]), "a:b");
  // Without a codec, the reply keeps its wire names.
  EXPECT_EQ(decode_response(std::nullopt, wire).content, wire.content);
}

}  // namespace
}  // namespace client::tool_name_codec
