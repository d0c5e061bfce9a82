/*
 * Tests the error records. A table checks, for each category, its numeric rank, its name in both
 * directions, its exit code and whether it is retryable. Other tests cover dropping reserved extra
 * keys, the order of JSON keys and the kinds of values, records built by hand, the record and
 * what() carried by raise_, and current_exception_text on three kinds of thrown value.
 */
#include "lib/runtime/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace runtime::error {
namespace {

namespace json = language::json;

TEST(Error, CategoryTable) {
  struct Case {
    Category category;
    const char* name;
    int exit_code;
    bool retryable;
  };
  const Case cases[] = {
      {Category::config, "config", 2, false},
      {Category::invalid, "invalid", 1, false},
      {Category::not_found, "not_found", 1, false},
      {Category::denied, "denied", 1, false},
      {Category::internal, "internal", 1, false},
      {Category::unavailable, "unavailable", 1, true},
  };
  int rank = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rank counts up from 0, so the enum values have to follow the table order exactly: config 0
    // up to unavailable 5.
    EXPECT_EQ(static_cast<int>(c.category), rank++);
    EXPECT_EQ(category_to_string(c.category), c.name);
    EXPECT_EQ(string_to_category(c.name), c.category);
    const Error e = make(c.category, "x_error", "d");
    EXPECT_EQ(exit_code(e), c.exit_code);
    EXPECT_EQ(retryable(e), c.retryable);
  }
}

TEST(Error, UnknownCategoryNameFailsWithPlainError) {
  try {
    // Names are case-sensitive, so this fails.
    string_to_category("Config");
    FAIL() << "expected a failure";
  } catch (const Process_error&) {
    FAIL() << "must not be a Process_error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unknown error category: Config");
  }
}

TEST(Error, JsonKeepsFixedKeyOrderAndDropsReservedExtraKeys) {
  // All three reserved keys are dropped, even "detail" with an integer value. Only "tool" remains,
  // after the fixed keys.
  const Error e = make(Category::denied, "dispatch_error", "tool refused",
                       {{"error", json::Value::string("shadow")},
                        {"tool", json::Value::string("read_file")},
                        {"category", json::Value::string("config")},
                        {"detail", json::Value::integer(3)}});
  ASSERT_EQ(e.extra.size(), 1u);
  EXPECT_EQ(e.extra[0].key, "tool");
  EXPECT_EQ(to_string(e),
            R"({"error":"dispatch_error","category":"denied","detail":"tool refused","tool":"read_file"})");
}

TEST(Error, JsonKeepsExtraOrderAndValueKinds) {
  // Extra fields keep their order and their JSON kinds: 529 prints unquoted and true prints as a
  // boolean.
  const Error e = make(Category::unavailable, "api_error", "overloaded",
                       {{"status", json::Value::integer(529)},
                        {"provider", json::Value::string("anthropic")},
                        {"retry", json::Value::boolean(true)}});
  EXPECT_EQ(
      to_string(e),
      R"({"error":"api_error","category":"unavailable","detail":"overloaded","status":529,"provider":"anthropic","retry":true})");
}

TEST(Error, HandBuiltRecordCannotShadowFixedKeys) {
  // This record bypasses make, so its extra still holds "detail". Only the filtering in to_json
  // keeps "gone" as the printed detail.
  const Error e{.error = "load_error",
                .detail = "gone",
                .category = Category::not_found,
                .extra = {{"detail", json::Value::string("other")}}};
  EXPECT_EQ(to_string(e), R"({"error":"load_error","category":"not_found","detail":"gone"})");
}

TEST(Error, RaiseThrowsProcessErrorCarryingTheRecord) {
  try {
    raise_(Category::config, "config_error", "bad flag", {{"flag", json::Value::string("--x")}});
    FAIL() << "expected Process_error";
  } catch (const Process_error& e) {
    EXPECT_EQ(e.record(), make(Category::config, "config_error", "bad flag",
                               {{"flag", json::Value::string("--x")}}));
    EXPECT_STREQ(e.what(), "bad flag");
    EXPECT_EQ(exit_code(e.record()), 2);
  }
}

TEST(Error, CurrentExceptionTextNamesWhatWasThrown) {
  // A generic lambda throws its argument by value, so the same catch (...) path is used for each
  // type of exception.
  auto text_of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return current_exception_text();
    }
  };
  EXPECT_EQ(text_of(std::runtime_error("pipe2: Too many open files")),
            "pipe2: Too many open files");
  EXPECT_EQ(text_of(Process_error(make(Category::internal, "x_error", "the detail"))),
            "the detail");
  // An int is not a std::exception, so it falls through to the catch-all text.
  EXPECT_EQ(text_of(42), "unknown exception");
}

}  // namespace
}  // namespace runtime::error
