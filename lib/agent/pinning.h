// Pinned tool results: the model can pin the result of an earlier tool call
// so that it survives a replacement of the agent's history (compaction). A
// pin is keyed by the tool's name and its canonical arguments, so that two
// calls that differ only in member order or in 2.0 against 2 are the same.
// This module holds the key, the table, the lookup of a result in a history,
// and the texts that carry pins into the memory and a replaced history.
// Pure functions over plain values; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/language/json.h"

namespace agent::pinning {

// A tool name with its canonical arguments (compact JSON text).
struct Pin_key {
  std::string tool;
  std::string arguments;

  friend bool operator==(const Pin_key&, const Pin_key&) = default;
};

// Negative, zero or positive as a orders before, with or after b: by tool
// name, then by arguments, both byte by byte.
int compare(const Pin_key& a, const Pin_key& b);

// The order of compare, for the pin table.
struct Key_less {
  bool operator()(const Pin_key& a, const Pin_key& b) const { return compare(a, b) < 0; }
};

// "<tool>(<arguments>)", e.g. read({"a":2,"b":1}).
std::string to_string(const Pin_key& key);

// One pin. content is empty when no result was found for the call.
struct Pin_entry {
  std::string tool;
  // The arguments as the model gave them in its pin call.
  language::json::Value arguments;
  std::string content;
  // Order of pinning: the lowest is the oldest.
  std::int64_t sequence = 0;

  friend bool operator==(const Pin_entry&, const Pin_entry&) = default;
};

// The pins in key order.
using Pin_table = std::map<Pin_key, Pin_entry, Key_less>;

// v with every object's members sorted by key (a stable sort, byte by
// byte) and every whole finite float in the 64-bit range turned into the
// integer of its value, all the way down; everything else unchanged.
language::json::Value canonicalise_json(const language::json::Value& v);

// The key of tool called with arguments (null for absent arguments).
Pin_key canonical_key(std::string_view tool, const language::json::Value& arguments);

// The most pins the table holds; a new pin beyond it evicts the oldest.
constexpr std::size_t max_pins = 20;

// The newest result in history (conversation messages, oldest first) of a
// call of tool with arguments equal to these up to canonicalisation: a user
// message's "tool_result" block whose "tool_use_id" is the id of the first
// matching "tool_use" block of the assistant message just before it.
// Nothing when there is none.
std::optional<std::string> find_tool_result(const std::vector<language::json::Value>& history,
                                            std::string_view tool,
                                            const language::json::Value& arguments);

// The pins with content, oldest first, each {"name","arguments","content"}.
std::vector<language::json::Value> serialise_pins(const Pin_table& table);

// The user message that carries the pins with content, oldest first, into a
// replaced history: a "<pinned-documents>" text with one "<pinned key=...>"
// section per pin. Nothing when no pin has content.
std::optional<language::json::Value> reinject_pins_as_message(const Pin_table& table);

// text with '"' and '\' preceded by '\', newline, tab, carriage return and
// backspace as \n, \t, \r and \b, and every other byte outside 32..126 as '\'
// and its value in three decimal digits: how a printed key is quoted.
std::string escape_key(std::string_view text);

// The tool schemas offered to the model, {"name","description",
// "input_schema"} each: "pin" and "unpin", both taking "tool" and
// "arguments".
language::json::Value pin_schema();
language::json::Value unpin_schema();

}  // namespace agent::pinning
