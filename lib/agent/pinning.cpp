/*
 * Finds, stores and re-presents pinned tool results. canonical_key turns a tool name and its JSON
 * arguments into a Pin_key, so that differently written but equal arguments give the same key; a
 * Pin_table is ordered by compare. find_tool_result walks a conversation history backwards,
 * pairing each user message of tool_result blocks with the assistant message just before it, to
 * recover a call's content. serialise_pins and reinject_pins_as_message both go through
 * kept_in_order, which drops entries without content and orders the rest by sequence. pin_schema
 * and unpin_schema describe the two tools to the model.
 */
#include "lib/agent/pinning.h"

#include <algorithm>
#include <utility>

namespace agent::pinning {

namespace {

namespace json = language::json;
using json::Member;
using json::Value;

// False when the message has no "role" member or its role is not a string, so malformed messages
// are simply never matched.
bool has_role(const Value& message, std::string_view role) {
  const Value* r = message.find("role");
  return r != nullptr && r->is_string() && r->as_string() == role;
}

// The message's content when it is a list of blocks.
const std::vector<Value>* list_content(const Value& message) {
  const Value* content = message.find("content");
  // A string content, as in a plain text message, gives nullptr, so such messages are never
  // scanned for blocks.
  return content != nullptr && content->is_array() ? &content->items() : nullptr;
}

// True only for a block whose "type" member is a string equal to type; a missing or non-string
// type never matches.
bool is_block(const Value& block, std::string_view type) {
  const Value* t = block.find("type");
  return t != nullptr && t->is_string() && t->as_string() == type;
}

// The pointer aims into v, so it stays valid only while v is alive and unchanged.
const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// A tool result's (tool_use_id, content).
struct Result_pair {
  // Both pointers aim into the history's blocks, so a Result_pair must not outlive the history it
  // was read from.
  const std::string* id;
  const std::string* content;
};

// Blocks lacking a string tool_use_id or a string content are skipped, so a result whose content
// is a list of blocks is not counted. Order and duplicate ids are kept; the caller takes the first
// result with a matching id.
std::vector<Result_pair> tool_results(const std::vector<Value>& blocks) {
  std::vector<Result_pair> out;
  for (const Value& block : blocks) {
    if (!is_block(block, "tool_result")) {
      continue;
    }
    const std::string* id = string_member(block, "tool_use_id");
    const std::string* content = string_member(block, "content");
    if (id != nullptr && content != nullptr) {
      out.push_back({.id = id, .content = content});
    }
  }
  return out;
}

// The id of the first "tool_use" block whose call has key, if any.
const std::string* matching_call(const std::vector<Value>& blocks, const Pin_key& key) {
  for (const Value& block : blocks) {
    if (!is_block(block, "tool_use")) {
      continue;
    }
    const std::string* id = string_member(block, "id");
    const std::string* name = string_member(block, "name");
    // The key is recomputed for every call block, so member order or 2.0 against 2 in the call's
    // input does not prevent a match.
    const Value* input = block.find("input");
    if (id != nullptr && name != nullptr && input != nullptr &&
        canonical_key(*name, *input) == key) {
      return id;
    }
  }
  return nullptr;
}

// The entries with content, with their keys, oldest first.
std::vector<const Pin_table::value_type*> kept_in_order(const Pin_table& table) {
  std::vector<const Pin_table::value_type*> out;
  for (const Pin_table::value_type& pin : table) {
    if (!pin.second.content.empty()) {
      out.push_back(&pin);
    }
  }
  // The pointers aim into table and are valid only until it is changed. Entries with equal
  // sequence come out in no fixed order, as std::sort is not stable.
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->second.sequence < b->second.sequence; });
  return out;
}

// Builds {"name","description","input_schema"}, where the schema requires a string "tool" and an
// object "arguments" and rejects any other property.
Value tool_schema(std::string_view name, std::string_view description,
                  std::string_view tool_description, std::string_view arguments_description) {
  auto property = [](std::string_view type, std::string_view text) {
    return Value::object({{.key = "type", .value = Value::string(std::string(type))},
                          {.key = "description", .value = Value::string(std::string(text))}});
  };
  Value input_schema = Value::object(
      {{.key = "type", .value = Value::string("object")},
       {.key = "properties",
        .value = Value::object(
            {{.key = "tool", .value = property("string", tool_description)},
             {.key = "arguments", .value = property("object", arguments_description)}})},
       {.key = "required",
        .value = Value::array({Value::string("tool"), Value::string("arguments")})},
       {.key = "additionalProperties", .value = Value::boolean(false)}});
  return Value::object({{.key = "name", .value = Value::string(std::string(name))},
                        {.key = "description", .value = Value::string(std::string(description))},
                        {.key = "input_schema", .value = std::move(input_schema)}});
}

}  // namespace

// Tool name first, so every key of "grep" sorts before every key of "read" whatever the arguments.
int compare(const Pin_key& a, const Pin_key& b) {
  // std::string compares bytes as unsigned char.
  if (int c = a.tool.compare(b.tool); c != 0) {
    return c;
  }
  return a.arguments.compare(b.arguments);
}

std::string to_string(const Pin_key& key) {
  std::string out;
  // The extra 2 is room for the parentheses around the arguments.
  out.reserve(key.tool.size() + key.arguments.size() + 2);
  out.append(key.tool).append("(").append(key.arguments).append(")");
  return out;
}

// Rebuilds v bottom-up: children are canonicalised before their parent object is sorted, so nested
// objects come out sorted too.
Value canonicalise_json(const Value& v) {
  switch (v.kind()) {
    case json::Kind::object: {
      std::vector<Member> members;
      members.reserve(v.members().size());
      for (const Member& m : v.members()) {
        members.push_back({.key = m.key, .value = canonicalise_json(m.value)});
      }
      // Stable, so duplicate keys keep their relative order, e.g. {"b":1,"a":0,"b":2} becomes
      // {"a":0,"b":1,"b":2}.
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      return Value::object(std::move(members));
    }
    case json::Kind::array: {
      std::vector<Value> items;
      items.reserve(v.items().size());
      for (const Value& item : v.items()) {
        items.push_back(canonicalise_json(item));
      }
      return Value::array(std::move(items));
    }
    case json::Kind::floating:
      // A whole float beyond the 64-bit range stays a float: there is no
      // integer to truncate it to.
      if (std::optional<std::int64_t> whole = v.exact_int()) {
        // e.g. 2.0 and 1e2 become 2 and 100; 2.5 and 1e300 fall through unchanged.
        return Value::integer(*whole);
      }
      return v;
    case json::Kind::null:
    case json::Kind::boolean:
    case json::Kind::integer:
    case json::Kind::string:
      return v;
  }
  // Reached only for a kind value outside the listed enumerators; the value is then returned as
  // is.
  return v;
}

// The arguments are printed as compact JSON after canonicalisation, so the key is plain text that
// compares byte by byte.
Pin_key canonical_key(std::string_view tool, const Value& arguments) {
  return Pin_key{.tool = std::string(tool),
                 .arguments = json::to_string(canonicalise_json(arguments))};
}

std::optional<std::string> find_tool_result(const std::vector<Value>& history,
                                            std::string_view tool, const Value& arguments) {
  const Pin_key key = canonical_key(tool, arguments);
  // i is one past the message looked at, which goes from the newest to the
  // oldest; a result message and the call message before it are passed over
  // together.
  std::size_t i = history.size();
  // For history [user text, assistant call, user results], i starts at 3: message 2 has results,
  // so message 1 is checked for the call, and then i drops to 1, where message 0 has no results
  // and i reaches 0.
  while (i > 0) {
    const Value& message = history[i - 1];
    const std::vector<Value>* blocks = has_role(message, "user") ? list_content(message) : nullptr;
    std::vector<Result_pair> results;
    if (blocks != nullptr) {
      results = tool_results(*blocks);
    }
    if (results.empty()) {
      --i;
      continue;
    }
    // A result message at the very front has no message before it to hold the call.
    if (i == 1) {
      return std::nullopt;
    }
    // Only the immediately preceding message is searched for the call; a call further back is
    // never paired with these results.
    const Value& before = history[i - 2];
    const std::vector<Value>* calls =
        has_role(before, "assistant") ? list_content(before) : nullptr;
    if (calls != nullptr) {
      // Only the first matching call is tried: if its id has no result here, a later matching call
      // in the same message is not considered.
      if (const std::string* id = matching_call(*calls, key)) {
        for (const Result_pair& r : results) {
          if (*r.id == *id) {
            return *r.content;
          }
        }
      }
    }
    // The pair is passed over even when the message before is not an assistant one, so that
    // message is never looked at as a result message of its own.
    i -= 2;
  }
  return std::nullopt;
}

// arguments is emitted as the model gave it, not in canonical form, so member order and 2.0 are
// preserved.
std::vector<Value> serialise_pins(const Pin_table& table) {
  std::vector<Value> out;
  for (const Pin_table::value_type* pin : kept_in_order(table)) {
    const Pin_entry& entry = pin->second;
    out.push_back(Value::object({{.key = "name", .value = Value::string(entry.tool)},
                                 {.key = "arguments", .value = entry.arguments},
                                 {.key = "content", .value = Value::string(entry.content)}}));
  }
  return out;
}

// Returns nothing rather than an empty pinned-documents block when no entry has content.
std::optional<Value> reinject_pins_as_message(const Pin_table& table) {
  const std::vector<const Pin_table::value_type*> pins = kept_in_order(table);
  if (pins.empty()) {
    return std::nullopt;
  }
  std::string text =
      "<pinned-documents>\nThe following tool results are pinned in your context. They survive "
      "compaction and are always available. Do not re-fetch them.\n";
  // Each key is printed as tool(arguments) and escaped so it can sit inside the double-quoted key
  // attribute; the content itself is inserted unescaped.
  for (const Pin_table::value_type* pin : pins) {
    text.append("\n<pinned key=\"")
        .append(escape_key(to_string(pin->first)))
        .append("\">\n")
        .append(pin->second.content)
        .append("\n</pinned>\n");
  }
  text.append("</pinned-documents>");
  return Value::object({{.key = "role", .value = Value::string("user")},
                        {.key = "content", .value = Value::string(std::move(text))}});
}

// Output is at least as long as the input, so text.size() is a lower bound for the reservation.
std::string escape_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\b':
        out.append("\\b");
        break;
      default:
        // A byte such as 0xC3 (195) becomes \195: hundreds, tens and units digits, always three,
        // so NUL gives \000.
        if (byte < 32 || byte > 126) {
          out.push_back('\\');
          out.push_back(static_cast<char>('0' + byte / 100));
          out.push_back(static_cast<char>('0' + byte / 10 % 10));
          out.push_back(static_cast<char>('0' + byte % 10));
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

Value pin_schema() {
  return tool_schema(
      "pin",
      "Pin a tool result so it survives context compaction. Specify the tool name and arguments "
      "of a previous tool call whose result you want to keep in context permanently. If the pin "
      "limit is reached, the oldest pin is evicted.",
      "Name of the tool whose result to pin",
      "Arguments of the tool call to pin (must match a previous call)");
}

Value unpin_schema() {
  return tool_schema("unpin",
                     "Remove a pin, allowing a previously pinned tool result to be compacted "
                     "normally on the next compaction cycle.",
                     "Name of the tool whose result to unpin",
                     "Arguments of the tool call to unpin");
}

}  // namespace agent::pinning
