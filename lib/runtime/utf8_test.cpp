/*
 * A table test of sanitise: well-formed text passes unchanged, including NUL, range boundaries and
 * U+FFFD itself, and each malformed case gives its exact count of replacements.
 */
#include "lib/runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace runtime::utf8 {
namespace {

constexpr const char* r = "\xEF\xBF\xBD";

// n copies of U+FFFD, for the expected outputs of malformed cases.
std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += r;
  }
  return out;
}

TEST(Utf8, SanitiseTable) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // For "\xE2\x82z", E2 starts a three-byte sequence and 82 continues it, but z stops the count at
  // two bytes. That gives one replacement, and z is then read as ASCII. In "\xE0\x80\xAF" the
  // second byte falls outside E0's allowed range, so each of the three bytes becomes its own
  // replacement.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii with nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"edges of the ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"replacement character itself", r, r},
      {"overlong two-byte", "\xC0\xAF", rep(2)},
      {"overlong C1", "x\xC1\xBFy", "x" + rep(2) + "y"},
      {"overlong three-byte", "\xE0\x80\xAF", rep(3)},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", rep(4)},
      {"high surrogate", "\xED\xA0\x80", rep(3)},
      {"low surrogate", "\xED\xBF\xBF", rep(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", rep(4)},
      {"never a lead byte", "\xF5\xFF\xFE", rep(3)},
      {"stray continuation", "a\x80\xBF" "b", "a" + rep(2) + "b"},
      {"truncated at end", "ok\xE2\x82", "ok" + rep(1)},
      {"truncated four-byte at end", "\xF0\x9F\x98", rep(1)},
      {"truncated before ascii", "\xE2\x82z", rep(1) + "z"},
      {"truncated before a valid character", "\xC3\xC3\xA9", rep(1) + "\xC3\xA9"},
      {"lone lead at end", "\xC3", rep(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitise(c.in), c.out);
  }
}

}  // namespace
}  // namespace runtime::utf8
