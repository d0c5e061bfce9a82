// The conversation in chat-completions form: tool schemas as functions,
// messages with "tool_calls" and "tool" results, and usage with prompt and
// completion tokens. Used when a caller asks for the memory in the "openai"
// format. Pure functions; safe from any thread.
#pragma once

#include <vector>

#include "lib/client/types.h"
#include "lib/language/json.h"

namespace client::translate {

// {"type":"function","function":{"name","description","parameters"}} with
// "parameters" the "input_schema"; each copied unchanged, a missing one
// becomes null.
language::json::Value tool(const language::json::Value& schema);

// Each message in chat-completions form:
//  - a string content: {"role","content"};
//  - an assistant list: the "text" blocks joined with "\n" as "content"
//    (null without a text block), then "tool_calls" (only when there is one)
//    with {"id","type":"function","function":{"name","arguments"}}, the
//    arguments being the input as compact JSON text; other blocks dropped;
//  - a user list: one {"role":"tool","tool_call_id","content"} per
//    "tool_result" block, then {"role":"user","content"} with the "text"
//    blocks joined with "\n" when there was one; other blocks dropped;
//  - anything else: {"role","content"} unchanged.
std::vector<language::json::Value> messages(const std::vector<language::json::Value>& list);

// {"prompt_tokens","completion_tokens"}, then "cache_read_tokens" and
// "cache_creation_tokens" when known.
language::json::Value usage(const types::Usage& u);

}  // namespace client::translate
