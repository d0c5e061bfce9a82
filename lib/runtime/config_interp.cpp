/*
 * Checks, collects or substitutes environment references in configuration strings. The three
 * string functions all run the one scanner, scan, and differ only in the callbacks they pass: one
 * looks each name up and discards the value, one collects names, one appends values and literal
 * characters to an output. walk_strings recurses through lists and dicts and extends the context
 * at each level, so the config-value functions apply the string functions to each string with a
 * path-shaped context. Every failure is raised through error::raise_ with category config and
 * error "config_error".
 */
#include "lib/runtime/config_interp.h"

#include <cstdlib>
#include <string>
#include <variant>

#include "lib/language/overloaded.h"
#include "lib/runtime/error.h"

namespace runtime::config_interp {

namespace syntax = language::syntax;
using error::Category;

namespace {

// Never returns; the message names only the context, not the offending text or its position.
[[noreturn]] void raise_invalid(std::string_view ctx) {
  error::raise_(Category::config, "config_error",
                "invalid ${...} interpolation in " + std::string(ctx));
}

// The variable's value; throws when it is unset.
const char* lookup(std::string_view ctx, std::string_view name) {
  // getenv needs a NUL-terminated name, hence the copy; a variable set to "" returns a non-null
  // pointer and so counts as defined.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    error::raise_(Category::config, "config_error",
                  std::string(ctx) + " references undefined environment variable " +
                      std::string(name));
  }
  return value;
}

// Calls f(ctx, s) for every string in v, with the context of its position.
void walk_strings(std::string_view ctx, const syntax::Config_value& v,
                  const std::function<void(std::string_view ctx, std::string_view s)>& f) {
  // Number, Bool and Ident alternatives do nothing, so a "${" inside an identifier is never
  // checked or reported.
  std::visit(
      language::overloaded{
          [&](const syntax::config::String& s) { f(ctx, s.text); },
          [&](const syntax::config::List& list) {
            for (std::size_t i = 0; i < list.items.size(); ++i) {
              // Context example: ctx "args" and item 2 give "args[2]"; a list nested at item 0
              // gives "args[0][1]" for its second element.
              walk_strings(std::string(ctx) + "[" + std::to_string(i) + "]", *list.items[i], f);
            }
          },
          [&](const syntax::config::Dict& dict) {
            for (const auto& [key, value] : dict.pairs) {
              // A key "TOKEN" under context "cfg.env" gives "cfg.env.TOKEN".
              walk_strings(std::string(ctx) + "." + key, *value, f);
            }
          },
          [](const syntax::config::Number&) {},
          [](const syntax::config::Bool&) {},
          [](const syntax::config::Ident&) {},
      },
      v.v);
}

}  // namespace

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

void scan(bool bare, std::string_view ctx, std::string_view s,
          const std::function<void(std::string_view name)>& on_var,
          const std::function<void(char c)>& on_char) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Each branch advances i by at least one, so the loop always ends.
  while (i < n) {
    if (s[i] != '$') {
      on_char(s[i]);
      ++i;
    } else if (i + 1 < n && s[i + 1] == '{') {
      std::size_t j = i + 2;
      if (j >= n || !is_ident_start(s[j])) {
        raise_invalid(ctx);
      }
      while (j < n && is_ident_char(s[j])) {
        ++j;
      }
      if (j >= n || s[j] != '}') {
        raise_invalid(ctx);
      }
      on_var(s.substr(i + 2, j - (i + 2)));
      i = j + 1;
    } else if (bare && i + 1 < n && is_ident_start(s[i + 1])) {
      std::size_t j = i + 2;
      while (j < n && is_ident_char(s[j])) {
        ++j;
      }
      on_var(s.substr(i + 1, j - (i + 1)));
      i = j;
    } else {
      on_char('$');
      ++i;
    }
  }
}

void validate_string(std::string_view ctx, std::string_view s, bool bare) {
  // lookup is called only for its throw; the first malformed or unset reference in text order
  // raises.
  scan(
      bare, ctx, s, [ctx](std::string_view name) { lookup(ctx, name); }, [](char) {});
}

std::set<std::string> vars_in_string(std::string_view ctx, std::string_view s, bool bare) {
  std::set<std::string> names;
  // The set drops duplicates and sorts; no environment lookup happens here.
  scan(
      bare, ctx, s, [&names](std::string_view name) { names.emplace(name); }, [](char) {});
  return names;
}

std::string interpolate_string(std::string_view ctx, std::string_view s, bool bare) {
  std::string out;
  // The reserve is only a hint; substitution may make the result longer or shorter than s.
  out.reserve(s.size());
  scan(
      bare, ctx, s, [&out, ctx](std::string_view name) { out += lookup(ctx, name); },
      [&out](char c) { out.push_back(c); });
  return out;
}

void validate_config_value(std::string_view ctx, const syntax::Config_value& v, bool bare) {
  // Stops at the first string that throws, in list-index and dict-pair order.
  walk_strings(ctx, v, [bare](std::string_view c, std::string_view s) {
    validate_string(c, s, bare);
  });
}

std::set<std::string> vars_in_config_value(std::string_view ctx, const syntax::Config_value& v,
                                           bool bare) {
  std::set<std::string> names;
  walk_strings(ctx, v, [&names, bare](std::string_view c, std::string_view s) {
    // Each string's names are merged into the running set; a name seen twice is kept once.
    names.merge(vars_in_string(c, s, bare));
  });
  return names;
}

}  // namespace runtime::config_interp
