// Environment references in binding configurations: "${NAME}" (and, when
// bare references are on, "$NAME") inside configuration strings. Every
// function takes a context string, used only in messages: a configuration key
// or a path into a configuration value ("cfg.env.TOKEN", "args[2]").
// Lookups read the process environment at the time of the call.
//
// Failures are error::Process_error (config, "config_error"):
//   "invalid ${...} interpolation in <ctx>" for a "${" that does not start a
//     properly closed reference (there is no escape for "${");
//   "<ctx> references undefined environment variable <name>".
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "lib/language/syntax.h"

namespace runtime::config_interp {

// An ASCII letter or '_'.
bool is_ident_start(char c);
// An ASCII letter, digit or '_'.
bool is_ident_char(char c);

// Walks s once, reporting each referenced variable name to on_var and each
// literal character to on_char, in order. A '$' not followed by '{' is literal
// unless bare is on and a name follows it. Throws on a malformed "${".
void scan(bool bare, std::string_view ctx, std::string_view s,
          const std::function<void(std::string_view name)>& on_var,
          const std::function<void(char c)>& on_char);

// Checks the syntax of every reference in s and that every referenced
// variable is set (an empty value counts as set).
void validate_string(std::string_view ctx, std::string_view s, bool bare = false);

// The names referenced by s. Checks syntax only, not the environment.
std::set<std::string> vars_in_string(std::string_view ctx, std::string_view s, bool bare = false);

// s with every reference replaced by the variable's value.
std::string interpolate_string(std::string_view ctx, std::string_view s, bool bare = false);

// validate_string over a configuration value: a string with context ctx, the
// i-th element of a list with "<ctx>[i]", the value of key k of an object with
// "<ctx>.<k>"; any other value is accepted as it is.
void validate_config_value(std::string_view ctx, const language::syntax::Config_value& v,
                           bool bare = false);

// The union of vars_in_string over the strings of v, with the contexts of
// validate_config_value.
std::set<std::string> vars_in_config_value(std::string_view ctx,
                                           const language::syntax::Config_value& v,
                                           bool bare = false);

}  // namespace runtime::config_interp
