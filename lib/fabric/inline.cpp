/*
 * Runs one inline routing process: it checks the kind, works out an element type for each port
 * from the process's binding, and hands the process's PULL and PUSH sockets, looked up by port
 * name, to the matching forward_* routine. Exec processes go straight to exec::forward_exec,
 * before any port types are worked out. The shared receive helpers read framed payloads until EOF,
 * a transport error, a stop request or an early stop from the callback. Along the way they pass
 * drain markers and decoded data to callbacks, and read_inputs does the same across several inputs
 * in turn, using polling. Morphism failures are logged and then thrown as Morphism_fatal, whose
 * message is the logged "error" string when there is one.
 */
#include "lib/fabric/inline.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/fabric/exec.h"
#include "lib/fabric/inline_internal.h"
#include "lib/fabric/payload.h"
#include "lib/language/overloaded.h"

namespace fabric::inline_ {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
namespace validation = language::validation;
namespace zmq = transport::transport_zmq;
using runtime::routing::Kind;
using runtime::routing::Process;

// Takes the first "error" member whose value is a string, so the exception text matches the logged
// error; if there is no such member, the fallback is used (Morphism_fatal passes the log name).
std::string error_text(const runtime::log::Fields& fields, std::string_view fallback) {
  for (const json::Member& m : fields) {
    if (m.key == "error" && m.value.is_string()) {
      return m.value.as_string();
    }
  }
  return std::string(fallback);
}

// Where the first n UTF-8 characters of s end (s.size() when it has fewer).
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < s.size() && chars < n; ++chars) {
    ++i;
    // Skips continuation bytes (10xxxxxx) so a character is never split: for "héllo" and n = 2,
    // 'h' ends at 1 and the two-byte 'é' ends at 3, so the result is 3.
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
      ++i;
    }
  }
  return i;
}

// For example, bracketed("map", "f") gives "map[f]".
std::string bracketed(std::string_view word, std::string_view name) {
  std::string out(word);
  out += '[';
  out += name;
  out += ']';
  return out;
}

// The factors of t when it is a product (after resolving names).
std::optional<std::vector<syntax::Type_expr_ptr>> factors_of(const validation::Type_env& env,
                                                             const syntax::Type_expr_ptr& t) {
  // Resolving first means a name that stands for a product still yields its factors.
  syntax::Type_expr_ptr r = validation::resolve(env, t);
  if (const auto* prod = std::get_if<syntax::type::Product>(&r->v)) {
    return prod->factors;
  }
  return std::nullopt;
}

// The element type of each of n ports typed t: a stream !T gives T for a
// single port and, for several ports, the factors of T when T is a product
// of n factors (else T for each); a product of streams (!A, !B, ...) gives
// A, B, ...
std::vector<syntax::Type_expr_ptr> port_types(const validation::Type_env& env,
                                              const std::optional<syntax::Type_expr_ptr>& t,
                                              std::size_t n) {
  // A missing type gives no entries, and check_input and takes_any_json then treat every index as
  // unchecked.
  if (!t) {
    return {};
  }
  // A top-level product gives one entry per factor whatever n is, each with its stream wrapper
  // removed.
  if (auto factors = factors_of(env, *t)) {
    std::vector<syntax::Type_expr_ptr> out;
    for (const syntax::Type_expr_ptr& f : *factors) {
      out.push_back(validation::unwrap_stream(validation::resolve(env, f)));
    }
    return out;
  }
  syntax::Type_expr_ptr inner = validation::unwrap_stream(validation::resolve(env, *t));
  if (n > 1) {
    // Splits only when the factor count equals n: !(A, B) with n = 2 gives [A, B], but !(A, B, C)
    // with n = 2 falls through.
    if (auto factors = factors_of(env, inner); factors && factors->size() == n) {
      return *factors;
    }
  }
  // At least one entry even when n is 0; with n = 1, !(A, B) gives [(A, B)].
  return std::vector<syntax::Type_expr_ptr>(std::max<std::size_t>(n, 1), inner);
}

// Counts the factors of the input after removing one stream layer, so !(A, B, C) gives 3; a
// missing or non-product input throws, which lets check_process reject a bad barrier before any
// socket is used.
std::size_t barrier_inputs(const Process& p, const validation::Type_env& env) {
  if (p.binding.input) {
    syntax::Type_expr_ptr t = validation::resolve(env, *p.binding.input);
    if (const auto* s = std::get_if<syntax::type::Stream>(&t->v)) {
      t = s->inner;
    }
    if (auto factors = factors_of(env, t)) {
      return factors->size();
    }
  }
  throw std::invalid_argument("barrier: expected product input");
}

// These kinds read two ports (in0/in1, or label_in/in); every other kind except barrier reads one.
bool two_inputs(Kind kind) {
  return kind == Kind::merge || kind == Kind::merge_all || kind == Kind::merge_any ||
         kind == Kind::choice_tagger;
}

// kind is "PUSH" for an output, "PULL" for an input.
zmq::Socket& socket_at(std::map<std::string, zmq::Socket>& sockets, std::string_view kind,
                       const Process& p, const std::string& port) {
  auto it = sockets.find(port);
  // A missing port is reported with the process name and the port, e.g. "fabric: no PULL socket
  // for p:in1".
  if (it == sockets.end()) {
    throw std::invalid_argument("fabric: no " + std::string(kind) + " socket for " + p.name + ":" +
                                port);
  }
  return it->second;
}

// How a receive that threw e ended its stream.
Stream_end end_of(const zmq::Transport_error& e) {
  // Only a cancelled transport error counts as cancellation; every other kind of error is reported
  // as transport_closed.
  return e.kind() == zmq::Transport_error::Kind::cancelled ? Stream_end::cancelled
                                                           : Stream_end::transport_closed;
}

// Logs how a stream ended: "eof", or "cancelled" / "transport_closed" with
// the detail.
void log_end(std::string_view log_name, Stream_end end, std::string_view detail) {
  if (end == Stream_end::eof) {
    runtime::log::debug(log_name, {{"event", json::Value::string("eof")}});
    return;
  }
  runtime::log::debug(
      log_name, {{"event", json::Value::string(end == Stream_end::cancelled ? "cancelled"
                                                                            : "transport_closed")},
                 {"detail", json::Value::string(std::string(detail))}});
}

// Shared by the receive loops: receives until the stream ends or on_data
// returns Next::stop (an on_data returning nothing always reads on). One
// frame is reused for the whole stream, and on_data gets a view of the data
// inside it (valid until it returns). A single input waits in a blocking
// receive, which costs less than the poll read_inputs needs.
template <typename On_data>
Stream_end recv_until_end(std::string_view log_name, zmq::Socket& sock, const std::stop_token& stop,
                          const std::function<void(std::string_view)>& on_drain,
                          const On_data& on_data) {
  // Logs each end of the stream before returning it, so callers need not log it themselves.
  auto ended = [&](Stream_end end, std::string_view detail) {
    log_end(log_name, end, detail);
    return end;
  };
  zmq::Frame msg;
  for (;;) {
    // Checked here too: a steady stream would otherwise keep the
    // non-blocking receive below from ever noticing the request.
    if (stop.stop_requested()) {
      return ended(Stream_end::cancelled, "shutdown requested");
    }
    try {
      // Tries a non-blocking receive first and blocks, with the stop token, only when no frame is
      // waiting.
      if (!zmq::try_recv_frame(sock, msg)) {
        zmq::recv_frame(sock, msg, stop);
      }
    } catch (const zmq::Transport_error& e) {
      return ended(end_of(e), e.what());
    }
    if (payload::is_eof(msg.payload())) {
      return ended(Stream_end::eof, "");
    }
    // A drain marker goes to on_drain and the stream stays open; only an EOF payload or a
    // transport error ends it.
    if (payload::is_drain_marker(msg.payload())) {
      on_drain(payload::drain_marker_id(msg.payload()));
      continue;
    }
    payload::Decoded_received decoded = payload::decode_received(msg.payload());
    // Chosen at compile time: callbacks that return void can never stop the loop early.
    if constexpr (std::is_void_v<decltype(on_data(decoded.trace, decoded.data))>) {
      on_data(decoded.trace, decoded.data);
    } else if (on_data(decoded.trace, decoded.data) == Next::stop) {
      // An early stop from on_data is returned as cancelled and, unlike every other end, is not
      // logged.
      return Stream_end::cancelled;
    }
  }
}

}  // namespace

json::Value parse_or_fatal(std::string_view log_name, std::string_view data) {
  try {
    return json::parse(data);
  } catch (const json::Parse_error& e) {
    // morphism_fatal always throws, so no value is returned after the catch.
    morphism_fatal(log_name, {{"error", json::Value::string(e.what())}});
  }
}

void read_inputs(
    const std::stop_token& stop, std::span<zmq::Socket* const> ins,
    std::span<const std::string> log_names,
    const std::function<void(std::size_t, std::string_view)>& on_drain,
    const std::function<void(std::size_t, const provenance::Received&, std::string_view)>& on_data,
    const std::function<bool(std::size_t, Stream_end)>& on_end) {
  const std::size_t n = ins.size();
  // open marks inputs that can still deliver and remaining counts them; the loop runs until
  // remaining reaches 0.
  std::vector<bool> open(n, true);
  std::size_t remaining = n;
  // Marks every input that is still open as cancelled, logging each one, and sets remaining to 0
  // so the loop ends.
  auto cancel_open = [&](std::string_view detail) {
    for (std::size_t i = 0; i < n; ++i) {
      if (open[i]) {
        open[i] = false;
        log_end(log_names[i], Stream_end::cancelled, detail);
      }
    }
    remaining = 0;
  };
  // False when every input is to stop.
  auto end_input = [&](std::size_t i, Stream_end end, std::string_view detail) {
    open[i] = false;
    --remaining;
    log_end(log_names[i], end, detail);
    // A false return from on_end stops all the other inputs as well, and read_inputs then returns.
    if (!on_end(i, end)) {
      cancel_open("shutdown requested");
      return false;
    }
    return true;
  };

  zmq::Frame msg;
  std::vector<zmq::Socket*> waiting;
  // Round-robin start point, so one busy input cannot keep the others from being read.
  std::size_t next = 0;
  while (remaining > 0) {
    if (stop.stop_requested()) {
      cancel_open("shutdown requested");
      return;
    }
    std::optional<std::size_t> from;
    // Tries each open input once without blocking, starting at next, and stops at the first frame;
    // a transport error there ends only that input.
    for (std::size_t k = 0; k < n && !from && remaining > 0; ++k) {
      std::size_t i = (next + k) % n;
      if (!open[i]) {
        continue;
      }
      try {
        if (zmq::try_recv_frame(*ins[i], msg)) {
          from = i;
        }
      } catch (const zmq::Transport_error& e) {
        if (!end_input(i, end_of(e), e.what())) {
          return;
        }
      }
    }
    if (!from) {
      // Every input may have ended during the scan, leaving nothing to poll.
      if (remaining == 0) {
        return;
      }
      waiting.clear();
      for (std::size_t i = 0; i < n; ++i) {
        if (open[i]) {
          waiting.push_back(ins[i]);
        }
      }
      try {
        // Waits until any open input is readable; the next pass of the loop then takes the frame.
        zmq::poll_readable(waiting, stop);
      } catch (const zmq::Transport_error& e) {
        // A poll error is not tied to a single socket, so it ends every open input with the same
        // error.
        for (std::size_t i = 0; i < n; ++i) {
          if (open[i] && !end_input(i, end_of(e), e.what())) {
            return;
          }
        }
      }
      continue;
    }
    const std::size_t i = *from;
    // After a frame from input 1 of 3, the next scan order is 2, 0, 1.
    next = (i + 1) % n;
    // EOF ends only this input; the rest keep being read.
    if (payload::is_eof(msg.payload())) {
      if (!end_input(i, Stream_end::eof, "")) {
        return;
      }
      continue;
    }
    if (payload::is_drain_marker(msg.payload())) {
      on_drain(i, payload::drain_marker_id(msg.payload()));
      continue;
    }
    payload::Decoded_received decoded = payload::decode_received(msg.payload());
    // The data view points into msg and is valid only until the next receive.
    on_data(i, decoded.trace, decoded.data);
  }
}

// what() is the "error" field when it holds a string, otherwise the log name.
Morphism_fatal::Morphism_fatal(std::string log_name, runtime::log::Fields fields)
    : std::runtime_error(error_text(fields, log_name)),
      log_name_(std::move(log_name)),
      fields_(std::move(fields)) {}

json::Value truncate_json(const json::Value& v, std::size_t max_string, std::size_t max_items) {
  switch (v.kind()) {
    case json::Kind::string: {
      const std::string& s = v.as_string();
      // max_string counts UTF-8 characters, not bytes.
      std::size_t cut = prefix_bytes(s, max_string);
      if (cut == s.size()) {
        return v;
      }
      // With max_string = 3, "abcdef" becomes "abc..."; a string that already fits is returned
      // unchanged.
      return json::Value::string(s.substr(0, cut) + "...");
    }
    case json::Kind::array: {
      const std::vector<json::Value>& items = v.items();
      std::vector<json::Value> out;
      // The limit applies at every nesting level: with max_items = 2, a five-item array keeps two
      // truncated items and ends with "...(3 more)".
      std::size_t kept = std::min(items.size(), max_items);
      out.reserve(kept + 1);
      for (std::size_t i = 0; i < kept; ++i) {
        out.push_back(truncate_json(items[i], max_string, max_items));
      }
      if (items.size() > kept) {
        out.push_back(json::Value::string("...(" + std::to_string(items.size() - kept) + " more)"));
      }
      return json::Value::array(std::move(out));
    }
    case json::Kind::object: {
      std::vector<json::Member> out;
      // Objects keep every member; only the member values are truncated.
      out.reserve(v.members().size());
      for (const json::Member& m : v.members()) {
        out.push_back({m.key, truncate_json(m.value, max_string, max_items)});
      }
      return json::Value::object(std::move(out));
    }
    case json::Kind::null:
    case json::Kind::boolean:
    case json::Kind::integer:
    case json::Kind::floating:
      return v;
  }
  // Reached only if kind() returns a value that none of the cases name.
  return v;
}

void morphism_fatal(std::string_view log_name, runtime::log::Fields fields) {
  // Logs all the fields, including any "value", then throws; this function never returns.
  runtime::log::error(log_name, fields);
  throw Morphism_fatal(std::string(log_name), std::move(fields));
}

Stream_end recv_loop_traced(
    std::string_view log_name, zmq::Socket& sock, const std::stop_token& stop,
    const std::function<void(std::string_view marker_id)>& on_drain,
    const std::function<void(const provenance::Received& trace, json::Value value)>& on_message) {
  // Parses each payload as JSON; a parse failure is fatal to the morphism.
  return recv_until_end(log_name, sock, stop, on_drain,
                        [&](const provenance::Received& trace, std::string_view data) {
                          on_message(trace, parse_or_fatal(log_name, data));
                        });
}

Stream_end recv_loop_until(
    std::string_view log_name, zmq::Socket& sock, const std::stop_token& stop,
    const std::function<void(std::string_view marker_id)>& on_drain,
    const std::function<Next(const provenance::Received& trace, json::Value value)>& on_message) {
  // on_message returning Next::stop ends the stream, and the result is cancelled.
  return recv_until_end(log_name, sock, stop, on_drain,
                        [&](const provenance::Received& trace, std::string_view data) {
                          return on_message(trace, parse_or_fatal(log_name, data));
                        });
}

Stream_end recv_loop_data(
    std::string_view log_name, zmq::Socket& sock, const std::stop_token& stop,
    const std::function<void(std::string_view marker_id)>& on_drain,
    const std::function<void(const provenance::Received& trace, std::string_view data)>& on_data) {
  // Passes raw data views with no parsing, so on_data must not keep them past its return.
  return recv_until_end(log_name, sock, stop, on_drain, on_data);
}

Stream_end recv_loop(std::string_view log_name, zmq::Socket& sock, const std::stop_token& stop,
                     const std::function<void(std::string_view marker_id)>& on_drain,
                     const std::function<void(json::Value value)>& on_message) {
  // Same as recv_loop_traced except that the trace is dropped.
  return recv_until_end(log_name, sock, stop, on_drain,
                        [&](const provenance::Received&, std::string_view data) {
                          on_message(parse_or_fatal(log_name, data));
                        });
}

void send_json_traced(zmq::Socket& sock, std::string_view topic, const provenance::Trace& trace,
                      const json::Value& value, const std::stop_token& stop) {
  // Reused by every send on this thread: no allocation once it has grown.
  thread_local std::string text;
  // clear() keeps the capacity; each send function has its own thread-local buffer.
  text.clear();
  json::write(text, value);
  payload::send_with_trace(sock, topic, trace, text, stop);
}

void send_json_stamped(zmq::Socket& sock, std::string_view topic, const provenance::Step& step,
                       const provenance::Received& trace, const json::Value& value,
                       const std::stop_token& stop) {
  thread_local std::string text;
  text.clear();
  json::write(text, value);
  payload::send_stamped(sock, topic, step, trace, text, stop);
}

void send_json(zmq::Socket& sock, std::string_view topic, const json::Value& value,
               const std::stop_token& stop) {
  // A fresh string on each call, unlike the traced and stamped senders.
  std::string text;
  json::write(text, value);
  zmq::send(sock, topic, text, stop);
}

std::string log_name(const Process& process) {
  const std::string& n = process.name;
  // Most kinds use their own word, but merge_all shares "merge" and filter is labelled
  // "inline_filter"; any kind not listed here falls back to kind_word.
  switch (process.kind.kind) {
    case Kind::id:
      return bracketed("id", n);
    case Kind::copy:
      return bracketed("copy", n);
    case Kind::merge:
    case Kind::merge_all:
      return bracketed("merge", n);
    case Kind::merge_any:
      return bracketed("merge_any", n);
    case Kind::barrier:
      return bracketed("barrier", n);
    case Kind::discard:
      return bracketed("discard", n);
    case Kind::empty:
      return bracketed("empty", n);
    case Kind::format_json:
      return bracketed("format_json", n);
    case Kind::parse_json:
      return bracketed("parse_json", n);
    case Kind::map:
      return bracketed("map", n);
    case Kind::filter:
      return bracketed("inline_filter", n);
    case Kind::narrow:
      return bracketed("narrow", n);
    case Kind::project:
      return bracketed("project", n);
    case Kind::tagger:
      return bracketed("tagger", n);
    case Kind::choice_tagger:
      return bracketed("choice_tagger", n);
    case Kind::exec:
      return bracketed("exec", n);
    case Kind::log:
      return bracketed("log", n);
    case Kind::agent:
    case Kind::sluice:
    case Kind::tool:
    case Kind::lower:
    case Kind::builtin:
      break;
  }
  return bracketed(runtime::routing::kind_word(process.kind), n);
}

void check_process(const Process& process, const validation::Type_env& env) {
  // Non-inline kinds are rejected with invalid_argument, a barrier is checked by counting its
  // inputs, and every other kind is accepted as it is.
  switch (process.kind.kind) {
    case Kind::agent:
    case Kind::sluice:
    case Kind::tool:
    case Kind::lower:
    case Kind::builtin:
      throw std::invalid_argument("inline: " + process.name + " is not an inline process");
    case Kind::barrier:
      barrier_inputs(process, env);
      return;
    case Kind::id:
    case Kind::copy:
    case Kind::merge:
    case Kind::discard:
    case Kind::empty:
    case Kind::format_json:
    case Kind::parse_json:
    case Kind::merge_any:
    case Kind::merge_all:
    case Kind::exec:
    case Kind::map:
    case Kind::filter:
    case Kind::project:
    case Kind::narrow:
    case Kind::tagger:
    case Kind::choice_tagger:
    case Kind::log:
      return;
  }
}

std::optional<std::string> type_error(const validation::Type_env& env,
                                      const syntax::Type_expr_ptr& t, const json::Value& v,
                                      json::Value* normalised) {
  validation::Validation_result r;
  try {
    // Any exception from the checker becomes an error string rather than escaping.
    r = validation::check(env, t, v);
  } catch (const std::exception& e) {
    // A type the checker cannot use (a stream, an unknown name).
    return std::string(e.what());
  }
  if (!r.ok()) {
    return validation::error_string(r.errors);
  }
  // The normalised value is written only when the check passes and the caller asked for it.
  if (normalised != nullptr) {
    *normalised = std::move(r.value);
  }
  return std::nullopt;
}

bool takes_any_json(const Operator& op, std::size_t i) {
  // An index without a declared type accepts anything.
  if (i >= op.in_types.size()) {
    return true;
  }
  // Compares the declared type exactly as written, with no name resolution; a name that refers to
  // json returns false.
  const auto* prim = std::get_if<syntax::type::Prim>(&op.in_types[i]->v);
  return prim != nullptr && prim->prim == syntax::Prim::json;
}

std::string_view rewritten_or_fatal(std::string_view log_name, std::string_view data) {
  thread_local std::string text;
  text.clear();
  try {
    json::rewrite(text, data);
  } catch (const json::Parse_error& e) {
    morphism_fatal(log_name, {{"error", json::Value::string(e.what())}});
  }
  // The view points into a thread-local buffer and holds only until the next call on the same
  // thread.
  return text;
}

json::Value check_input(const Operator& op, std::string_view log_name, std::size_t i,
                        const json::Value& v) {
  // Unchecked indices pass the value through unchanged.
  if (i >= op.in_types.size()) {
    return v;
  }
  json::Value out;
  if (std::optional<std::string> err = type_error(*op.env, op.in_types[i], v, &out)) {
    // On a mismatch, logs the error together with a shortened copy of the value, then throws.
    morphism_fatal(log_name,
                   {{"error", json::Value::string(std::move(*err))}, {"value", truncate_json(v)}});
  }
  return out;
}

void send_eof_quietly(zmq::Socket& sock, std::string_view topic,
                      const std::stop_token& stop) noexcept {
  // Any exception from the send is swallowed, so ending a stream this way never throws.
  try {
    payload::send_eof(sock, topic, stop);
  } catch (const std::exception&) {
    // The reader is gone or the run is ending: nothing is waiting for it.
  }
}

void run(const std::stop_token& stop, Inline_process& ip) {
  const Process& p = ip.process;
  const validation::Type_env& env = *ip.env;
  // Runs first, so non-inline kinds and bad barriers throw invalid_argument directly, not
  // Morphism_fatal.
  check_process(p, env);
  auto in = [&](const std::string& port) -> zmq::Socket& {
    return socket_at(ip.inputs, "PULL", p, port);
  };
  auto out = [&](const std::string& port) -> zmq::Socket& {
    return socket_at(ip.outputs, "PUSH", p, port);
  };
  // Exec uses its own forwarder and never builds an Operator or port types.
  if (p.kind.kind == Kind::exec) {
    exec::forward_exec(stop, p, env, in("in"), out("out"));
    return;
  }

  Operator op{.name = p.name,
              .log_name = log_name(p),
              .process = &p,
              .env = &env,
              .in_types = {},
              .out_types = {}};
  try {
    // Input count: a barrier with (A, B, C) gives 3, merge kinds and choice_tagger give 2, and all
    // others give 1.
    std::size_t inputs = p.kind.kind == Kind::barrier ? barrier_inputs(p, env)
                         : two_inputs(p.kind.kind)    ? 2
                                                      : 1;
    op.in_types = port_types(env, p.binding.input, inputs);
    // Outputs always get one entry, so a product output type keeps its factors as one entry, or as
    // several if it is itself a product.
    op.out_types = port_types(env, p.binding.output, 1);
  } catch (const std::exception& e) {
    // Errors while working out port types are raised as Morphism_fatal under the process's log
    // name.
    morphism_fatal(op.log_name, {{"error", json::Value::string(e.what())}});
  }

  switch (p.kind.kind) {
    case Kind::id:
      return forward_id(stop, op, in("in"), out("out"));
    case Kind::copy:
      return forward_copy(stop, op, in("in"), out("out0"), out("out1"));
    case Kind::discard:
      return forward_discard(stop, op, in("in"));
    case Kind::empty:
      return forward_empty(stop, op, out("out"));
    case Kind::log: {
      // A log process may have no "out" socket; it then receives a null pointer instead of
      // throwing.
      auto it = ip.outputs.find("out");
      return forward_log(stop, op, in("in"), it == ip.outputs.end() ? nullptr : &it->second);
    }
    case Kind::format_json:
      return forward_format_json(stop, op, in("in"), out("out"));
    case Kind::parse_json:
      return forward_parse_json(stop, op, in("in"), out("out"));
    case Kind::map:
      return forward_map(stop, op, in("in"), out("out"));
    case Kind::filter:
      return forward_filter(stop, op, in("in"), out("out"));
    case Kind::narrow:
      return forward_narrow(stop, op, in("in"), out("out"));
    case Kind::project:
      return forward_project(stop, op, in("in"), out("out"));
    case Kind::tagger:
      return forward_tagger(stop, op, in("in"), out("out"));
    case Kind::merge:
      return forward_merge(stop, op, in("in0"), in("in1"), out("out"));
    case Kind::merge_all:
      return forward_merge_all(stop, op, in("in0"), in("in1"), out("out"));
    case Kind::merge_any:
      return forward_merge_any(stop, op, in("in0"), in("in1"), out("out"));
    case Kind::barrier: {
      std::vector<zmq::Socket*> inputs;
      // Barrier ports are named in0 to in(n-1), one for each factor of the input type.
      for (std::size_t i = 0, n = barrier_inputs(p, env); i < n; ++i) {
        inputs.push_back(&in("in" + std::to_string(i)));
      }
      return forward_barrier(stop, op, inputs, out("out"));
    }
    case Kind::choice_tagger:
      return forward_choice_tagger(stop, op, in("label_in"), in("in"), out("out"));
    // Not reached: exec returned above and check_process has already rejected the other kinds.
    case Kind::exec:
    case Kind::agent:
    case Kind::sluice:
    case Kind::tool:
    case Kind::lower:
    case Kind::builtin:
      return;
  }
}

}  // namespace fabric::inline_
