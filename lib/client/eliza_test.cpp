/*
 * Tests for the offline responder: normalisation, word and phrase reflection, rule matching with
 * captures, rank and table-order choice of keyword, rotation of templates and fallbacks through
 * one shared counter, token estimates, and the shape of the keyword table. Each table-driven test
 * wraps its case in SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "lib/client/eliza.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client::eliza {
namespace {

// The templates of the first rule of keyword, or an empty span when the table
// has no such keyword.
std::span<const std::string_view> first_rule_templates(std::string_view keyword) {
  for (const Keyword& k : keyword_table) {
    if (k.keyword == keyword) {
      // front() needs at least one rule per keyword; TableHasEveryKeywordInOrder checks that every
      // keyword has rules.
      return k.rules.front().templates;
    }
  }
  // An unknown keyword yields an empty span, so a size assertion fails cleanly instead of indexing
  // past the end.
  return {};
}

TEST(Eliza, NormaliseKeepsLettersDigitsSpacesAndApostrophes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Each non-ASCII byte becomes a space like any other punctuation, so the two bytes before " ok"
  // merge with that space into one.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"Hello, computer!", "Hello computer"},
      {"  I   don't\tknow. ", "I don't know"},
      {"a-b_c/d", "a b c d"},
      {"R2D2's 42", "R2D2's 42"},
      {"caf\xc3\xa9 ok", "caf ok"},
      {"!!!", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise(c.in), c.out);
  }
}

TEST(Eliza, ReflectTurnsPronounsRound) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"i", "you"},      {"I", "you"},           {"My", "your"},
      {"i'm", "you're"}, {"you", "I"},           {"You're", "I'm"},
      {"are", "am"},     {"myself", "yourself"}, {"yourself", "myself"},
      {"ours", "yours"}, {"mother", "mother"},   {"Happy", "Happy"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reflect(c.in), c.out);
  }
}

TEST(Eliza, ReflectPhraseReflectsEachWord) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Each word is swapped on its own, with no grammar, so the object "you" becomes "I" rather than
  // "me".
  const Case cases[] = {
      {"my mother", "your mother"},
      {"you are what i was", "I am what you were"},
      {"i told you about my dog", "you told I about your dog"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reflect_phrase(c.in), c.out);
  }
}

TEST(Eliza, TryRuleMatchesAndCaptures) {
  const std::string_view templates[] = {"%s"};
  struct Case {
    std::string_view pattern;
    std::string_view lower;
    std::optional<std::string> capture;
  };
  // A capture is the text after the first occurrence of the phrase, without the space that follows
  // it. No space or word boundary is needed around the phrase ("hi amy" leaves "y"), and a phrase
  // at the very end captures "".
  const Case cases[] = {
      {"", "anything at all", ""},
      {"", "", ""},
      {"i am *", "i am very happy", "very happy"},
      {"i am *", "well i am happy and i am sad", "happy and i am sad"},
      {"i am *", "i am", ""},
      {"i am *", "you are", std::nullopt},
      // The phrase may start inside a word, as keywords may.
      {"i am *", "hi amy", "y"},
      {"can you", "so can you help", ""},
      {"can you", "you can", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.lower));
    // The rule's span points at the local templates array, which lives for the whole loop.
    const Rule rule{.pattern = c.pattern, .templates = templates};
    EXPECT_EQ(try_rule(rule, c.lower), c.capture);
  }
}

// The template is chosen by counter modulo the number of templates: counter 0 gives the first
// template and 1 gives the second.
TEST(Eliza, IAmRuleRotatesThroughItsTemplates) {
  int counter = 0;
  EXPECT_EQ(respond(counter, "I am happy"), "Is it because you are happy that you came to me?");
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(respond(counter, "I am happy"), "How long have you been happy?");
  EXPECT_EQ(counter, 2);
  // The rule has five templates; the sixth answer comes round to the first.
  for (int i = 0; i < 3; ++i) {
    // These calls take the counter to 5, and 5 modulo 5 selects the first template again.
    respond(counter, "I am happy");
  }
  EXPECT_EQ(respond(counter, "I am happy"), "Is it because you are happy that you came to me?");
}

TEST(Eliza, RespondPicksTheHighestRankedMatchingRule) {
  struct Case {
    std::string_view in;
    int counter;
    std::string_view out;
  };
  // Each case starts from its own counter, so a case picks a given template of the winning rule
  // and then checks that the counter moved up by exactly one.
  const Case cases[] = {
      // "remember" and "mother" rank equally; table order puts "remember" first.
      {"I remember my mother", 0, "Do you often think of your mother?"},
      {"I remember my mother", 3, "Why do you remember your mother just now?"},
      // Rank 10 beats rank 5, whatever the punctuation.
      {"Hello, computer!", 0, "How do you do.  Please tell me your problem."},
      {"computer... HELLO?", 1, "Hello.  How are you feeling today?"},
      // "know" holds "no".
      {"I know", 0, "You are being a bit negative."},
      {"I know", 3, "Why \"no\"?"},
      // "you are" (6) outranks "what" (1).
      {"What, you are mean to me", 0, "What makes you think I am mean to you?"},
      {"Why don't you listen to me?", 2, "Should you listen to you yourself?"},
      {"I want my money", 3, "What if you never got your money?"},
      // Equal ranks keep table order: "i feel" comes before "i am".
      {"I feel that I am lost", 1, "Do you often feel that you are lost?"},
      // A "" rule after a capturing rule answers when the phrase is absent.
      {"Do you remember?", 1, "Why do you bring up memories now?"},
      // An empty capture fills "%s" with nothing.
      {"if only", 0, "Do you think it's likely that ?"},
      {"sorry", 2, "What feelings do you have when you apologise?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    int counter = c.counter;
    EXPECT_EQ(respond(counter, c.in), c.out);
    EXPECT_EQ(counter, c.counter + 1);
  }
}

TEST(Eliza, HelloAnswersWithAHelloTemplate) {
  const auto hello = first_rule_templates("hello");
  ASSERT_EQ(hello.size(), 2u);
  for (int start = 0; start < 2; ++start) {
    int counter = start;
    const std::string answer = respond(counter, "Hello, computer!");
    EXPECT_EQ(answer, hello[start]);
  }
}

TEST(Eliza, NoKeywordCyclesThroughTheFallbacksAndWraps) {
  // Twelve fallbacks and fourteen answers make the last two wrap round to fallbacks 0 and 1.
  ASSERT_EQ(fallback_answers.size(), 12u);
  int counter = 0;
  std::vector<std::string> answers;
  for (int i = 0; i < 14; ++i) {
    answers.push_back(respond(counter, "The sky is blue"));
  }
  EXPECT_EQ(counter, 14);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i], fallback_answers[i % 12]);
  }
  EXPECT_EQ(answers[0], "Please go on.");
  EXPECT_EQ(answers[11], "I appreciate you sharing that.");
}

// Three calls use counters 0, 1 and 2: fallback 0, the second "i am" template, then fallback 2 for
// empty input, which matches no keyword.
TEST(Eliza, KeywordAndFallbackAnswersShareOneCounter) {
  int counter = 0;
  EXPECT_EQ(respond(counter, "The sky is blue"), "Please go on.");
  EXPECT_EQ(respond(counter, "I am tired"), "How long have you been tired?");
  EXPECT_EQ(respond(counter, ""), "I see.");
}

TEST(Eliza, NegativeCounterStillPicksAnAnswer) {
  // A counter of -1 wraps to the last fallback (index 11), not to an out-of-range index, and is
  // then advanced to 0.
  int counter = -1;
  EXPECT_EQ(respond(counter, "The sky is blue"), "I appreciate you sharing that.");
  EXPECT_EQ(counter, 0);
}

TEST(Eliza, EstimateTokensCountsSpaceSeparatedWords) {
  struct Case {
    std::string_view in;
    int out;
  };
  // The counts are words times four divided by three, rounded down: 3 words give 4, 6 give 8, 2
  // give 2. Zero words give the minimum of 1. A tab is not a separator, so "tab\tjoined" is one
  // word.
  const Case cases[] = {
      {"", 1},
      {"a", 1},
      {"a b c", 4},
      {"  spaced   out  ", 2},
      {"     ", 1},
      {"one two three four five six", 8},
      {"tab\tjoined two", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(estimate_tokens(c.in), c.out);
  }
}

// Order is checked as well as membership, because table order breaks ties between keywords of
// equal rank.
TEST(Eliza, TableHasEveryKeywordInOrder) {
  const std::string_view expected[] = {
      "sorry",    "remember", "if",     "dream",         "perhaps",     "hello",
      "computer", "name",     "no",     "yes",           "can you",     "can i",
      "you are",  "i don't",  "i feel", "why don't you", "why can't i", "everyone",
      "always",   "because",  "i want", "i am",          "mother",      "father",
      "what",     "how",
  };
  ASSERT_EQ(keyword_table.size(), std::size(expected));
  for (std::size_t i = 0; i < keyword_table.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(keyword_table[i].keyword, expected[i]);
    EXPECT_FALSE(keyword_table[i].rules.empty());
    for (const Rule& rule : keyword_table[i].rules) {
      EXPECT_FALSE(rule.templates.empty());
    }
  }
}

}  // namespace
}  // namespace client::eliza
