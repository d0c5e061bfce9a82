/*
 * Answers chat messages with a keyword-and-template responder that needs no network. respond
 * normalises and lowercases the user text, collects every table keyword found in it, and orders
 * them by rank. The first rule that matches produces a capture, which is reflected word by word
 * and filled into a template chosen by a counter the caller owns. When nothing matches, a fallback
 * line is chosen the same way. chat wraps the reply into a provider response with word-based token
 * estimates, and Eliza_provider keeps one counter per instance.
 */
#include "lib/client/eliza.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace client::eliza {
namespace {

// Templates and rules of each keyword, in table order. The arrays have static
// storage, so the spans in the tables below never dangle.
constexpr std::string_view sorry_templates[] = {
    "Please don't apologise.",
    "Apologies are not necessary.",
    "What feelings do you have when you apologise?",
};
constexpr Rule sorry_rules[] = {{.pattern = "", .templates = sorry_templates}};

constexpr std::string_view remember_capture_templates[] = {
    "Do you often think of %s?",
    "Does thinking of %s bring anything else to mind?",
    "What else do you remember?",
    "Why do you remember %s just now?",
};
constexpr std::string_view remember_templates[] = {
    "What else do you recall?",
    "Why do you bring up memories now?",
};
// Tried in order: the capture rule applies only when the text contains i remember, so input like
// do you remember falls through to the empty pattern and gets an answer without a capture.
constexpr Rule remember_rules[] = {
    {.pattern = "i remember *", .templates = remember_capture_templates},
    {.pattern = "", .templates = remember_templates},
};

constexpr std::string_view if_templates[] = {
    "Do you think it's likely that %s?",
    "Do you wish that %s?",
    "What do you think about %s?",
};
constexpr Rule if_rules[] = {{.pattern = "", .templates = if_templates}};

constexpr std::string_view dream_templates[] = {
    "What does that dream suggest to you?",
    "Do you dream often?",
    "What persons appear in your dreams?",
    "Don't you believe that dream has something to do with your problem?",
};
constexpr Rule dream_rules[] = {{.pattern = "", .templates = dream_templates}};

constexpr std::string_view perhaps_templates[] = {
    "You don't seem quite certain.",
    "Why the uncertain tone?",
    "Can't you be more positive?",
    "You aren't sure?",
};
constexpr Rule perhaps_rules[] = {{.pattern = "", .templates = perhaps_templates}};

constexpr std::string_view hello_templates[] = {
    "How do you do.  Please tell me your problem.",
    "Hello.  How are you feeling today?",
};
constexpr Rule hello_rules[] = {{.pattern = "", .templates = hello_templates}};

constexpr std::string_view computer_templates[] = {
    "Do computers worry you?",
    "Why do you mention computers?",
    "What do you think machines have to do with your problem?",
    "Don't you think computers can help people?",
};
constexpr Rule computer_rules[] = {{.pattern = "", .templates = computer_templates}};

constexpr std::string_view name_templates[] = {
    "I am not interested in names.",
    "Names don't interest me.  Please continue.",
};
constexpr Rule name_rules[] = {{.pattern = "", .templates = name_templates}};

constexpr std::string_view no_templates[] = {
    "You are being a bit negative.",
    "Are you saying no just to be negative?",
    "Why not?",
    "Why \"no\"?",
};
constexpr Rule no_rules[] = {{.pattern = "", .templates = no_templates}};

constexpr std::string_view yes_templates[] = {
    "You seem quite positive.",
    "You are sure?",
    "I see.",
    "I understand.",
};
constexpr Rule yes_rules[] = {{.pattern = "", .templates = yes_templates}};

constexpr std::string_view can_you_templates[] = {
    "You believe I can %s, don't you?",
    "Perhaps you would like to be able to %s yourself?",
    "You want me to be able to %s?",
};
constexpr Rule can_you_rules[] = {{.pattern = "can you *", .templates = can_you_templates}};

constexpr std::string_view can_i_templates[] = {
    "Perhaps you don't want to %s.",
    "If you could %s, would you?",
};
constexpr Rule can_i_rules[] = {{.pattern = "can i *", .templates = can_i_templates}};

constexpr std::string_view you_are_templates[] = {
    "What makes you think I am %s?",
    "Does it please you to believe I am %s?",
    "Perhaps you would like to be %s.",
};
constexpr Rule you_are_rules[] = {{.pattern = "you are *", .templates = you_are_templates}};

constexpr std::string_view i_dont_templates[] = {
    "Don't you really %s?",
    "Why don't you %s?",
    "Do you wish to be able to %s?",
    "Does that trouble you?",
};
constexpr Rule i_dont_rules[] = {{.pattern = "i don't *", .templates = i_dont_templates}};

constexpr std::string_view i_feel_templates[] = {
    "Tell me more about such feelings.",
    "Do you often feel %s?",
    "Do you enjoy feeling %s?",
    "Of what does feeling %s remind you?",
};
constexpr Rule i_feel_rules[] = {{.pattern = "i feel *", .templates = i_feel_templates}};

constexpr std::string_view why_dont_you_templates[] = {
    "Do you really believe I don't %s?",
    "Perhaps in good time I will %s.",
    "Should you %s yourself?",
};
constexpr Rule why_dont_you_rules[] = {
    {.pattern = "why don't you *", .templates = why_dont_you_templates}};

constexpr std::string_view why_cant_i_templates[] = {
    "Do you think you should be able to %s?",
    "Do you want to be able to %s?",
    "Do you believe this will help you to %s?",
};
constexpr Rule why_cant_i_rules[] = {
    {.pattern = "why can't i *", .templates = why_cant_i_templates}};

constexpr std::string_view everyone_templates[] = {
    "Really, everyone?",
    "Surely not everyone.",
    "Can you think of anyone in particular?",
    "Who, for example?",
};
constexpr Rule everyone_rules[] = {{.pattern = "", .templates = everyone_templates}};

constexpr std::string_view always_templates[] = {
    "Can you think of a specific example?",
    "When?",
    "What incident are you thinking of?",
    "Really, always?",
};
constexpr Rule always_rules[] = {{.pattern = "", .templates = always_templates}};

constexpr std::string_view because_templates[] = {
    "Is that the real reason?",
    "Don't any other reasons come to mind?",
    "Does that reason seem to explain anything else?",
    "What other reasons might there be?",
};
constexpr Rule because_rules[] = {{.pattern = "", .templates = because_templates}};

constexpr std::string_view i_want_templates[] = {
    "What would it mean to you if you got %s?",
    "Why do you want %s?",
    "Suppose you got %s soon \u2014 what then?",
    "What if you never got %s?",
};
constexpr Rule i_want_rules[] = {{.pattern = "i want *", .templates = i_want_templates}};

constexpr std::string_view i_am_templates[] = {
    "Is it because you are %s that you came to me?",
    "How long have you been %s?",
    "How do you feel about being %s?",
    "Do you believe it is normal to be %s?",
    "Do you enjoy being %s?",
};
constexpr Rule i_am_rules[] = {{.pattern = "i am *", .templates = i_am_templates}};

constexpr std::string_view mother_templates[] = {
    "Tell me more about your family.",
    "Who else in your family %s?",
    "Your mother?",
    "Does she influence you strongly?",
};
constexpr Rule mother_rules[] = {{.pattern = "", .templates = mother_templates}};

constexpr std::string_view father_templates[] = {
    "Tell me more about your father.",
    "How did your father make you feel?",
    "Does your relationship with your father relate to your feelings today?",
};
constexpr Rule father_rules[] = {{.pattern = "", .templates = father_templates}};

constexpr std::string_view what_templates[] = {
    "Why do you ask?",
    "Does that question interest you?",
    "What is it you really want to know?",
    "Are such questions much on your mind?",
};
constexpr Rule what_rules[] = {{.pattern = "", .templates = what_templates}};

constexpr std::string_view how_templates[] = {
    "How do you suppose?",
    "Perhaps you can answer your own question.",
    "What is it you're really asking?",
};
constexpr Rule how_rules[] = {{.pattern = "", .templates = how_templates}};

// Rank decides which found keyword answers: higher first, and ties in the order listed here. Each
// keyword's rules end in one that matches whenever the keyword was found. That rule has either an
// empty pattern or a pattern whose text before the star is the keyword itself, so with these rows
// the top-ranked found keyword always answers. Keywords are matched as substrings of the lowered
// text, so short ones such as no or if also fire inside longer words.
constexpr Keyword keyword_data[] = {
    {.keyword = "sorry", .rank = 10, .rules = sorry_rules},
    {.keyword = "remember", .rank = 5, .rules = remember_rules},
    {.keyword = "if", .rank = 3, .rules = if_rules},
    {.keyword = "dream", .rank = 4, .rules = dream_rules},
    {.keyword = "perhaps", .rank = 2, .rules = perhaps_rules},
    {.keyword = "hello", .rank = 10, .rules = hello_rules},
    {.keyword = "computer", .rank = 5, .rules = computer_rules},
    {.keyword = "name", .rank = 5, .rules = name_rules},
    {.keyword = "no", .rank = 1, .rules = no_rules},
    {.keyword = "yes", .rank = 1, .rules = yes_rules},
    {.keyword = "can you", .rank = 6, .rules = can_you_rules},
    {.keyword = "can i", .rank = 6, .rules = can_i_rules},
    {.keyword = "you are", .rank = 6, .rules = you_are_rules},
    {.keyword = "i don't", .rank = 6, .rules = i_dont_rules},
    {.keyword = "i feel", .rank = 5, .rules = i_feel_rules},
    {.keyword = "why don't you", .rank = 7, .rules = why_dont_you_rules},
    {.keyword = "why can't i", .rank = 7, .rules = why_cant_i_rules},
    {.keyword = "everyone", .rank = 2, .rules = everyone_rules},
    {.keyword = "always", .rank = 2, .rules = always_rules},
    {.keyword = "because", .rank = 3, .rules = because_rules},
    {.keyword = "i want", .rank = 5, .rules = i_want_rules},
    {.keyword = "i am", .rank = 5, .rules = i_am_rules},
    {.keyword = "mother", .rank = 5, .rules = mother_rules},
    {.keyword = "father", .rank = 5, .rules = father_rules},
    {.keyword = "what", .rank = 1, .rules = what_rules},
    {.keyword = "how", .rank = 1, .rules = how_rules},
};

// Used when no keyword is found. The same counter chooses these as chooses templates, so
// successive unmatched inputs step through this list.
constexpr std::string_view fallback_data[] = {
    "Please go on.",
    "Tell me more about that.",
    "I see.",
    "Very interesting.",
    "I'm not sure I understand you fully.",
    "Can you elaborate on that?",
    "That is quite interesting.",
    "How does that make you feel?",
    "Please tell me more.",
    "Let's change the subject.  Tell me about your family.",
    "Does that suggest anything else to you?",
    "I appreciate you sharing that.",
};

// Looked up by exact lowercased word, and the first match wins. Mappings run both ways (i to you,
// you to I), which swaps the speaker in a capture: my dog hates me becomes your dog hates you.
// Replacements for the you-forms start with a capital I, while the rest of a reflected capture
// stays lowercase.
constexpr Reflection reflection_data[] = {
    {.word = "i", .replacement = "you"},           {.word = "me", .replacement = "you"},
    {.word = "my", .replacement = "your"},         {.word = "mine", .replacement = "yours"},
    {.word = "am", .replacement = "are"},          {.word = "was", .replacement = "were"},
    {.word = "i'm", .replacement = "you're"},      {.word = "i'd", .replacement = "you'd"},
    {.word = "i've", .replacement = "you've"},     {.word = "i'll", .replacement = "you'll"},
    {.word = "you", .replacement = "I"},           {.word = "your", .replacement = "my"},
    {.word = "yours", .replacement = "mine"},      {.word = "you're", .replacement = "I'm"},
    {.word = "you'd", .replacement = "I'd"},       {.word = "you've", .replacement = "I've"},
    {.word = "you'll", .replacement = "I'll"},     {.word = "are", .replacement = "am"},
    {.word = "were", .replacement = "was"},        {.word = "myself", .replacement = "yourself"},
    {.word = "yourself", .replacement = "myself"}, {.word = "we", .replacement = "you"},
    {.word = "our", .replacement = "your"},        {.word = "ours", .replacement = "yours"},
};

// Letters, digits, the space and the ASCII apostrophe survive normalise. Anything else acts as a
// word separator, including every byte of a multi-byte UTF-8 character, so can't keeps its
// apostrophe but a typographic apostrophe splits the word.
bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '\'';
}

// ASCII only: the text has been normalised to ASCII before it is lowered, and
// std::tolower would depend on the process locale.
std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Returns an empty view for empty or all-space input, and otherwise a view into s, so s must
// outlive the result.
std::string_view trim_spaces(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// counter is kept by the caller; a negative value must still select an
// existing entry rather than index before the start of the array.
std::size_t pick(int counter, std::size_t count) {
  // Example: counter 5 and count 4 give 1, and counter -1 and count 4 give (-1 + 4) % 4 = 3. count
  // must be nonzero, which holds for every template and fallback array here.
  const auto n = static_cast<long long>(count);
  return static_cast<std::size_t>(((static_cast<long long>(counter) % n) + n) % n);
}

// Only the first %s is replaced. A template without one comes back unchanged and the capture is
// dropped. Example: Why do you want %s? with a new car gives Why do you want a new car?
std::string fill_template(std::string_view templ, std::string_view capture) {
  std::string out(templ);
  const auto at = out.find("%s");
  if (at != std::string::npos) {
    out.replace(at, 2, capture);
  }
  return out;
}

}  // namespace

// respond, reflect and the fallback path read the tables only through these spans.
const std::span<const Keyword> keyword_table = keyword_data;
const std::span<const std::string_view> fallback_answers = fallback_data;
const std::span<const Reflection> reflection_table = reflection_data;

// Case is kept here and respond lowers afterwards. Example: "  Hi,  there! " gives "Hi there". The
// comma and the spaces set pending_space, the first t writes one space, and the final ! and space
// leave a pending space that nothing writes.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A pending space is written only when a kept character follows it, which
  // both collapses runs and drops leading and trailing spaces.
  bool pending_space = false;
  for (char c : text) {
    // Dropped characters count as spaces so the words on either side stay apart: a,b becomes a b.
    if (!is_kept(c) || c == ' ') {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) {
      out.push_back(' ');
    }
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Compares case-insensitively. It returns the replacement as written in the table, or else the
// word unchanged in its original case.
std::string reflect(std::string_view word) {
  const std::string lower = to_lower(word);
  for (const Reflection& r : reflection_table) {
    if (r.word == lower) {
      return std::string(r.replacement);
    }
  }
  return std::string(word);
}

// Splits on single spaces, reflects each piece and writes one space back for each space found, so
// the spacing is kept exactly and empty input gives an empty string. Example: i need my car gives
// you need your car.
std::string reflect_phrase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(' ', start);
    // When no space remains, npos as the length takes the rest of the text.
    out += reflect(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    out.push_back(' ');
    start = end + 1;
  }
  return out;
}

// Returns nullopt when the rule does not apply, and otherwise the capture, which is empty for a
// pattern without a star. lower must already be lowercased and normalised, because only the
// pattern is lowered here.
std::optional<std::string> try_rule(const Rule& rule, std::string_view lower) {
  if (rule.pattern.empty()) {
    return std::string();
  }
  // Only the text before the first star is matched; anything after the star in the pattern is
  // ignored.
  const auto star = rule.pattern.find('*');
  if (star == std::string_view::npos) {
    if (lower.find(rule.pattern) == std::string_view::npos) {
      return std::nullopt;
    }
    return std::string();
  }
  const std::string phrase = to_lower(trim_spaces(rule.pattern.substr(0, star)));
  const auto at = lower.find(phrase);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  // The capture is everything after the first occurrence of the phrase, trimmed. Example: i feel *
  // on today i feel sad and tired gives sad and tired.
  return std::string(trim_spaces(lower.substr(at + phrase.size())));
}

std::string respond(int& counter, std::string_view text) {
  const std::string lower = to_lower(normalise(text));
  std::vector<const Keyword*> found;
  // Every table keyword that occurs anywhere in the lowered text is collected, each at most once.
  for (const Keyword& k : keyword_table) {
    if (lower.find(k.keyword) != std::string::npos) {
      found.push_back(&k);
    }
  }
  // Stable, so keywords of equal rank keep table order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Keyword* a, const Keyword* b) { return a->rank > b->rank; });
  // Example: hello, sorry finds both sorry and hello at rank 10, and sorry, listed first, answers.
  for (const Keyword* k : found) {
    for (const Rule& rule : k->rules) {
      const auto capture = try_rule(rule, lower);
      if (!capture) {
        continue;
      }
      const std::size_t i = pick(counter, rule.templates.size());
      counter += 1;
      return fill_template(rule.templates[i], reflect_phrase(*capture));
    }
  }
  // Reached only when no keyword was found.
  const std::size_t i = pick(counter, fallback_answers.size());
  counter += 1;
  return std::string(fallback_answers[i]);
}

// Counts words separated by spaces and skips the empty pieces left by repeated spaces. The count
// is scaled by 4/3 with integer division and never goes below 1. Example: how are you today has 4
// words, giving 16 / 3 = 5, and empty text gives 1.
int estimate_tokens(std::string_view text) {
  int words = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find(' ', start), text.size());
    if (end > start) {
      ++words;
    }
    start = end + 1;
  }
  return std::max(1, (4 * words) / 3);
}

}  // namespace client::eliza

namespace client::eliza {

namespace {

// Keeps its own counter, so each instance starts at the first entries and steps through the
// templates independently of other instances.
class Eliza_provider final : public types::Provider {
 public:
  types::Chat_response chat(const types::Chat_request& request) override {
    return eliza::chat(counter_, request);
  }

 private:
  int counter_ = 0;
};

}  // namespace

// Input tokens add up the estimates of every system block and of the text of every user message,
// plus 1 for each message whose role is missing, not a string or not user. Output tokens are
// estimated from the plain reply.
types::Chat_response chat(int& counter, const types::Chat_request& request) {
  namespace json = language::json;
  std::string reply = respond(counter, types::last_user_text(request.messages));
  std::int64_t input_tokens = 0;
  for (const types::System_block& block : request.system) {
    input_tokens += estimate_tokens(block.text);
  }
  for (const json::Value& message : request.messages) {
    const json::Value* role = message.find("role");
    if (role != nullptr && role->is_string() && role->as_string() == "user") {
      // Passing a one-element list makes last_user_text look at this message alone.
      input_tokens += estimate_tokens(types::last_user_text({message}));
    } else {
      input_tokens += 1;
    }
  }
  std::string text;
  json::write_string(text, reply);
  // The response holds a single text block and always reports end_turn.
  types::Chat_response response;
  response.content.push_back(json::Value::object(
      {{"type", json::Value::string("text")}, {"text", json::Value::string(std::move(text))}}));
  response.stop_reason = types::Stop_reason::end_turn;
  response.usage.input_tokens = input_tokens;
  response.usage.output_tokens = estimate_tokens(reply);
  return response;
}

// Each call returns a fresh provider whose counter starts at 0.
types::Provider_ptr make() { return std::make_unique<Eliza_provider>(); }

}  // namespace client::eliza
