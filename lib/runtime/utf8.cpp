#include "lib/runtime/utf8.h"

#include <cstddef>

namespace runtime::utf8 {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Lead {
  // Bytes in the whole sequence; 0 when the byte cannot start one.
  std::size_t length = 0;
  // Allowed range of the second byte; it excludes overlong forms, surrogates
  // and code points above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) {
    return {2, 0x80, 0xBF};
  }
  if (b == 0xE0) {
    return {3, 0xA0, 0xBF};
  }
  if (b == 0xED) {
    return {3, 0x80, 0x9F};
  }
  if (b >= 0xE1 && b <= 0xEF) {
    return {3, 0x80, 0xBF};
  }
  if (b == 0xF0) {
    return {4, 0x90, 0xBF};
  }
  if (b >= 0xF1 && b <= 0xF3) {
    return {4, 0x80, 0xBF};
  }
  if (b == 0xF4) {
    return {4, 0x80, 0x8F};
  }
  return {};
}

}  // namespace

std::string sanitise(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // Count how many bytes after the lead continue the sequence validly.
    std::size_t k = 1;
    while (k < lead.length && i + k < n) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned char low = k == 1 ? lead.low : 0x80;
      const unsigned char high = k == 1 ? lead.high : 0xBF;
      if (c < low || c > high) {
        break;
      }
      ++k;
    }
    if (k == lead.length) {
      out.append(s.substr(i, k));
    } else {
      out += replacement;
    }
    i += k;
  }
  return out;
}

}  // namespace runtime::utf8
