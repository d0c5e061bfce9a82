// Repair of malformed UTF-8 in text that comes from outside (HTTP bodies,
// MCP results) before it is put into JSON. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace runtime::utf8 {

// s with every well-formed character copied unchanged and every malformed
// sequence replaced by U+FFFD (EF BF BD). A malformed sequence is a maximal
// prefix of a well-formed sequence that breaks off (a truncated character is
// one replacement), or else a single byte: a stray continuation byte, a byte
// that never starts a character (C0, C1, F5..FF), or the start of an overlong
// form, a surrogate or a code point above U+10FFFF.
std::string sanitise(std::string_view s);

}  // namespace runtime::utf8
