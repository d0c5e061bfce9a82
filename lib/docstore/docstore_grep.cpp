// Grep over the store: the translation of the store's pattern syntax into PCRE2
// syntax, and the search itself.
#include "lib/docstore/docstore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "lib/docstore/docstore_internal.h"
#include "lib/runtime/unique_fd.h"

namespace docstore {

using runtime::unique_fd::Unique_fd;

namespace {

// Appends c so that PCRE2 reads it as that byte and nothing else.
void append_literal(std::string& out, unsigned char c) {
  if (std::isalnum(c) != 0) {
    out += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7f) {
    out += '\\';
    out += static_cast<char>(c);
  } else {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
    out += buf;
  }
}

bool is_quantifier(char c) { return c == '*' || c == '+' || c == '?'; }

// Translates a bracket expression starting at pattern[i] == '['; returns the
// index after it. Inside a set every byte is literal except a leading "^", a
// "]" that closes (a "]" right after "[" or "[^" is a member), a "-" between two
// members, and a named class "[:alpha:]" (passed on for PCRE2 to check). When no
// "]" closes the set, the text is passed on unclosed and PCRE2 reports it.
size_t translate_set(std::string_view pattern, size_t i, std::string& out) {
  out += '[';
  ++i;
  if (i < pattern.size() && pattern[i] == '^') {
    out += '^';
    ++i;
  }
  bool first = true;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == ']' && !first) {
      out += ']';
      return i + 1;
    }
    first = false;
    if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out += pattern.substr(i, end + 2 - i);
        i = end + 2;
        continue;
      }
    }
    if (c == '-' && i + 1 < pattern.size() && pattern[i + 1] != ']' && out.back() != '[' &&
        out.back() != '^') {
      out += '-';
      ++i;
      continue;
    }
    append_literal(out, static_cast<unsigned char>(c));
    ++i;
  }
  return i;
}

}  // namespace

namespace internal {

std::string translate_pattern(std::string_view pattern) {
  constexpr size_t none = std::string::npos;
  std::string out;
  // Where the last repeatable item begins in out (none right after the start,
  // "\(", "\|" or an anchor), and whether it already carries a repeat.
  size_t item = none;
  bool repeated = false;
  // Where each open group begins in out.
  std::vector<size_t> groups;
  auto begin_item = [&] {
    item = out.size();
    repeated = false;
  };
  auto no_item = [&] {
    item = none;
    repeated = false;
  };
  // "^" anchors only where a line may begin: at the start, after "\(" and "\|";
  // "$" only where it may end: at the end, before "\)" and "\|". Elsewhere
  // both stand for themselves.
  bool line_start = true;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    bool was_line_start = line_start;
    line_start = false;
    if (c == '\\') {
      if (i + 1 == pattern.size()) {
        // A lone trailing backslash: PCRE2 reports it.
        out += '\\';
        break;
      }
      char n = pattern[++i];
      if (n == '(') {
        groups.push_back(out.size());
        out += '(';
        no_item();
        line_start = true;
      } else if (n == ')') {
        out += ')';
        if (groups.empty()) {
          no_item();
        } else {
          item = groups.back();
          repeated = false;
          groups.pop_back();
        }
      } else if (n == '|') {
        out += '|';
        no_item();
        line_start = true;
      } else if (n >= '1' && n <= '9') {
        begin_item();
        out += "\\g{";
        out += n;
        out += '}';
      } else if (n == 'b') {
        out += "\\b";
        no_item();
      } else {
        begin_item();
        append_literal(out, static_cast<unsigned char>(n));
      }
    } else if (is_quantifier(c)) {
      if (item == none) {
        // Nothing to repeat: the character stands for itself.
        begin_item();
        append_literal(out, static_cast<unsigned char>(c));
      } else {
        if (repeated) {
          // A repeat of a repeat: group it, so that PCRE2 does not read "*?" as
          // lazy or "*+" as possessive.
          out.insert(item, "(?:");
          out += ')';
        }
        out += c;
        repeated = true;
      }
    } else if (c == '^') {
      if (was_line_start) {
        out += '^';
        no_item();
      } else {
        begin_item();
        append_literal(out, '^');
      }
    } else if (c == '$') {
      bool at_end = i + 1 == pattern.size() || (i + 2 < pattern.size() && pattern[i + 1] == '\\' &&
                                                (pattern[i + 2] == ')' || pattern[i + 2] == '|'));
      if (at_end) {
        out += '$';
        no_item();
      } else {
        begin_item();
        append_literal(out, '$');
      }
    } else if (c == '.') {
      begin_item();
      out += '.';
    } else if (c == '[') {
      begin_item();
      i = translate_set(pattern, i, out) - 1;
    } else {
      begin_item();
      append_literal(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace internal

namespace {

struct Code_free {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct Match_data_free {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// One compiled pattern with its match buffer; used by one thread.
class Matcher {
 public:
  Matcher(std::unique_ptr<pcre2_code, Code_free> code,
          std::unique_ptr<pcre2_match_data, Match_data_free> data)
      : code_(std::move(code)), data_(std::move(data)) {}

  // True when the pattern matches somewhere in line. A match that hits PCRE2's
  // limits counts as no match.
  bool matches(std::string_view line) const {
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                         data_.get(), nullptr);
    return rc >= 0;
  }

 private:
  std::unique_ptr<pcre2_code, Code_free> code_;
  std::unique_ptr<pcre2_match_data, Match_data_free> data_;
};

Result<std::unique_ptr<Matcher>> compile(std::string_view pattern) {
  std::string translated = internal::translate_pattern(pattern);
  int code = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, Code_free> compiled(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), 0, &code,
                    &offset, nullptr));
  if (!compiled) {
    PCRE2_UCHAR message[256];
    int n = pcre2_get_error_message(code, message, sizeof message);
    if (n < 0) {
      return Invalid_pattern{"error " + std::to_string(code)};
    }
    return Invalid_pattern{
        std::string(reinterpret_cast<const char*>(message), static_cast<size_t>(n))};
  }
  std::unique_ptr<pcre2_match_data, Match_data_free> data(
      pcre2_match_data_create_from_pattern(compiled.get(), nullptr));
  if (!data) {
    throw std::bad_alloc();
  }
  return std::make_unique<Matcher>(std::move(compiled), std::move(data));
}

// The lines of text without their "\n" terminators; a final line without one
// counts, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

struct Search {
  const Matcher& matcher;
  int max_results;
  std::vector<Grep_match> results;

  // Searches the open file fd, known by rel below the root.
  void file(int fd, const std::string& rel) {
    if (static_cast<int>(results.size()) >= max_results) {
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return;
    }
    if (internal::is_binary_fd(fd) ||
        static_cast<std::uintmax_t>(st.st_size) > grep_max_file_size) {
      return;
    }
    std::string text;
    if (!internal::read_all(fd, text)) {
      return;
    }
    std::vector<std::string_view> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (static_cast<int>(results.size()) >= max_results) {
        return;
      }
      if (!matcher.matches(lines[i])) {
        continue;
      }
      Grep_match match{.file = rel,
                       .line_number = static_cast<int>(i + 1),
                       .line = std::string(lines[i]),
                       .before = {},
                       .after = {}};
      for (size_t b = i >= 2 ? i - 2 : 0; b < i; ++b) {
        match.before.emplace_back(lines[b]);
      }
      for (size_t a = i + 1; a < lines.size() && a <= i + 2; ++a) {
        match.after.emplace_back(lines[a]);
      }
      results.push_back(std::move(match));
    }
  }

  // Opens name in dir_fd without following a link and searches it.
  void entry(int dir_fd, const std::string& name, const std::string& rel) {
    if (static_cast<int>(results.size()) >= max_results) {
      return;
    }
    Unique_fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
      file(fd.get(), rel);
    }
  }
};

}  // namespace

Result<std::vector<Grep_match>> grep(const Store& store, std::string_view pattern,
                                     std::optional<std::string_view> path, int max_results) {
  auto matcher = compile(pattern);
  if (!matcher) {
    return matcher.error();
  }
  auto w = internal::walk_path(store, path.value_or(""), true);
  if (!w) {
    return w.error();
  }
  const internal::Walked& start = w.value();
  Search search{.matcher = *matcher.value(), .max_results = max_results, .results = {}};
  auto visit = [&](int dir_fd, const std::string& name, const std::string& rel) {
    search.entry(dir_fd, name, rel);
  };
  if (start.base.empty()) {
    internal::walk_tree(start.dir.get(), start.dir_rel, visit);
    return std::move(search.results);
  }
  std::string rel = start.dir_rel.empty() ? start.base : start.dir_rel + "/" + start.base;
  Unique_fd fd(::openat(start.dir.get(), start.base.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) {
      return Path_traversal{std::string(*path)};
    }
    // A file or directory that cannot be opened is skipped, as in a walk.
    return std::move(search.results);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::move(search.results);
  }
  if (S_ISREG(st.st_mode)) {
    search.file(fd.get(), rel);
  } else if (S_ISDIR(st.st_mode)) {
    internal::walk_tree(fd.get(), rel, visit);
  }
  return std::move(search.results);
}

}  // namespace docstore
