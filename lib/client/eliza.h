// The offline pattern-matching responder behind the "eliza" provider: keyword
// spotting, one rule per keyword that may capture the rest of the sentence,
// pronoun reflection of the capture, and a rotating choice of canned answers.
// Everything here is a pure function over constant tables; the only state is
// the caller's counter, so the answers are deterministic and need no service.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/types.h"

namespace client::eliza {

// One way of answering a keyword. pattern is "" (always matches), a phrase
// (matches when it occurs) or a phrase followed by " *" (captures the text
// after the phrase). A template holds at most one "%s", the reflected capture.
struct Rule {
  std::string_view pattern;
  std::span<const std::string_view> templates;
};

// A keyword with its rank (higher is tried first) and its rules, in order.
struct Keyword {
  std::string_view keyword;
  int rank = 0;
  std::span<const Rule> rules;
};

// A word and the word that replaces it when a capture is turned round.
struct Reflection {
  std::string_view word;
  std::string_view replacement;
};

// The keyword table, in table order (which breaks ties between equal ranks).
extern const std::span<const Keyword> keyword_table;

// The answers given, in rotation, when no rule matches.
extern const std::span<const std::string_view> fallback_answers;

// The pronoun reflections, keyed by lower-case word.
extern const std::span<const Reflection> reflection_table;

// text with every byte that is not an ASCII letter, digit, space or
// apostrophe turned into a space, runs of spaces collapsed to one, and
// leading and trailing spaces removed. Case is kept.
std::string normalise(std::string_view text);

// The reflection of word (looked up in lower case), or word unchanged when
// the table has no entry for it.
std::string reflect(std::string_view word);

// text with each word between single spaces replaced through reflect; the
// spaces themselves are kept as they are.
std::string reflect_phrase(std::string_view text);

// The (unreflected) capture when rule matches the lower-case normalised text
// lower, nothing otherwise. A "" pattern or a phrase without "*" captures "".
std::optional<std::string> try_rule(const Rule& rule, std::string_view lower);

// The answer to text. counter picks among a rule's templates or the fallback
// answers and is advanced by one for every answer; the caller keeps it between
// calls, starting at 0.
std::string respond(int& counter, std::string_view text);

// A rough token count: four tokens for every three space-separated words,
// never less than 1.
int estimate_tokens(std::string_view text);

// One call of the "eliza" provider: the answer to the last user text, as one
// text block holding the answer printed as a JSON string (so an agent that
// expects JSON output gets a valid string value), stop reason end_turn, and
// token estimates: the system texts plus, per message, its last user text (1
// for a message that is not the user's) in; the answer out. Only the system
// prompt and the messages are read.
types::Chat_response chat(int& counter, const types::Chat_request& request);

// The "eliza" provider: chat with a counter of its own, starting at 0.
types::Provider_ptr make();

}  // namespace client::eliza
