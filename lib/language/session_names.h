// Session names: the port and channel names derived from a protocol. A
// session wire `(c1, c2) <-> P as s` offers the wiring ports "send__K",
// "recv__K" and "done__K" (K a key of the message type), "trigger" and "done",
// each backed by the channel "s__<port>". The wiring lowering, the protocol
// compiler and the session wire lowering all name things through this module.
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/language/syntax.h"

namespace language::session_names {

// The port that starts a round.
inline constexpr std::string_view trigger_port = "trigger";
// The port that reports the end of a conversation (or round).
inline constexpr std::string_view done_port = "done";

// s with every byte that is not an ASCII letter, digit or "_" replaced by "_".
std::string ident_safe(std::string_view s);

// The bytes of s as lowercase two-digit hexadecimal ("%02x" per byte).
std::string hex_of_string(std::string_view s);

// n itself when it is identifier-safe, else "named_" followed by its hex.
std::string named_session_key(std::string_view n);

// A canonical text for t: "unit", a primitive's name, "named(<hex>)",
// "list(<shape>)", "pair(<a>,<b>)", "product(<a>;<b>;...)" or
// "record{field(<hex name>,req|opt,<shape>);...}". Nothing for a type that is
// or contains a stream or a sum.
std::optional<std::string> supported_record_session_shape(const syntax::Type_expr_ptr& t);

// The key of a message type in port names: named_session_key for a name; the
// identifier-safe printed type when t holds no record and no name; otherwise
// the hex of its shape (or the identifier-safe printed type when it has none).
std::string session_port_type_key(const syntax::Type_expr_ptr& t);

// "send__" + ident_safe(x), "recv__" + ident_safe(x), "done__" + ident_safe(x).
std::string send_port(std::string_view x);
std::string recv_port(std::string_view x);
std::string done_step_port(std::string_view x);

// The three ports of a message type, keyed by session_port_type_key.
std::string send_port_of_type(const syntax::Type_expr_ptr& t);
std::string recv_port_of_type(const syntax::Type_expr_ptr& t);
std::string done_step_port_of_type(const syntax::Type_expr_ptr& t);

// A plain port's name; a typed port `name(T)` gives name + "__" + the key of T.
std::string port_spec_name(const syntax::Port_spec& p);

// alias + "__" + port.
std::string channel_name(std::string_view alias, std::string_view port);

}  // namespace language::session_names
