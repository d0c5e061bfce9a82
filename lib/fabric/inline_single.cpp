// The operators with one input: id, copy, discard, empty, log, format_json,
// parse_json, map, filter, narrow, project and tagger.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/fabric/inline.h"
#include "lib/fabric/inline_internal.h"
#include "lib/fabric/payload.h"
#include "lib/language/expr_eval.h"

namespace fabric::inline_ {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
namespace zmq = transport::transport_zmq;
using provenance::Received;

using Message_handler = std::function<void(const Received& trace, json::Value value)>;
using Data_handler = std::function<void(const Received& trace, std::string_view data)>;

// The loop every one-input operator shares: drain markers are forwarded to
// every output (a failure is ignored), and an input that ends with EOF ends
// every output. With a Data_handler the data is not parsed.
template <typename Handler>
void one_input(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
               std::initializer_list<zmq::Socket*> outs, const Handler& on_message) {
  // Each output gets its own try block, so a Transport_error on the first output still lets the
  // marker reach the second. With an empty output list, as in discard, drain markers go nowhere.
  auto on_drain = [&](std::string_view id) {
    for (zmq::Socket* out : outs) {
      try {
        payload::send_drain_marker(*out, op.name, id, stop);
      } catch (const zmq::Transport_error&) {
        // A probe that cannot travel on only delays the loop's end.
      }
    }
  };
  // Both branches overwrite this value.
  Stream_end end = Stream_end::eof;
  // The choice is made at compile time. The raw, unparsed loop is used only when the handler's
  // type is exactly Data_handler. That is why forward_id and forward_copy wrap their string_view
  // lambdas explicitly; any other callable is wrapped in a Message_handler and gets parsed values.
  if constexpr (std::is_same_v<Handler, Data_handler>) {
    end = recv_loop_data(op.log_name, in, stop, on_drain, on_message);
  } else {
    end = recv_loop_traced(op.log_name, in, stop, on_drain, Message_handler(on_message));
  }
  // Outputs are sent EOF only when the input itself ended with EOF. Any other Stream_end leaves
  // them without one.
  if (end == Stream_end::eof) {
    for (zmq::Socket* out : outs) {
      send_eof_quietly(*out, op.name, stop);
    }
  }
}

// std::get throws std::bad_variant_access if the operator's binding holds a different impl
// alternative, so each forward_* must be paired with its own impl type.
template <typename T>
const T& impl_of(const Operator& op) {
  return std::get<T>(op.process->binding.impl);
}

// Never returns. The offending value is logged through truncate_json next to the message, so a
// large input does not flood the log.
[[noreturn]] void fatal_with_value(const Operator& op, std::string message, const json::Value& v) {
  morphism_fatal(op.log_name,
                 {{"error", json::Value::string(std::move(message))}, {"value", truncate_json(v)}});
}

}  // namespace

// The output carries the input values stamped with an "id" step. The only change is either compact
// rewriting or normalisation by check_input.
void forward_id(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                zmq::Socket& out) {
  // Built once per operator run and shared by every message this loop sends.
  const provenance::Step stamped_by(op.name, "id");
  // When input port 0 takes any JSON, the text is never parsed into a json::Value.
  // rewritten_or_fatal either yields compact text or ends the operator.
  if (takes_any_json(op, 0)) {
    // Nothing to check: the value is only rewritten in compact form.
    one_input(stop, op, in, {&out}, Data_handler([&](const Received& trace, std::string_view data) {
                payload::send_stamped(out, op.name, stamped_by, trace,
                                      rewritten_or_fatal(op.log_name, data), stop);
              }));
    return;
  }
  // Typed input goes through check_input, and the checked form, not the raw value, is what is
  // sent.
  one_input(stop, op, in, {&out}, [&](const Received& trace, json::Value v) {
    json::Value checked = check_input(op, op.log_name, 0, v);
    send_json_stamped(out, op.name, stamped_by, trace, checked, stop);
  });
}

// Every input value is duplicated onto both outputs with the same trace and step.
void forward_copy(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                  zmq::Socket& out0, zmq::Socket& out1) {
  const provenance::Step stamped_by(op.name, "copy");
  // Both outputs carry the same text: written once.
  auto send_both = [&](const Received& trace, std::string_view text) {
    // Each output is paired with the debug event logged when sending to it fails.
    std::pair<zmq::Socket*, const char*> outs[] = {{&out0, "output0_closed"},
                                                   {&out1, "output1_closed"}};
    // A send failure on one output is only logged, so a closed out0 does not stop out1 from
    // receiving.
    for (auto [out, event] : outs) {
      try {
        payload::send_stamped(*out, op.name, stamped_by, trace, text, stop);
      } catch (const zmq::Transport_error& e) {
        runtime::log::debug(op.log_name, {{"event", json::Value::string(event)},
                                          {"detail", json::Value::string(e.what())}});
      }
    }
  };
  if (takes_any_json(op, 0)) {
    one_input(stop, op, in, {&out0, &out1},
              Data_handler([&](const Received& trace, std::string_view data) {
                send_both(trace, rewritten_or_fatal(op.log_name, data));
              }));
    return;
  }
  one_input(stop, op, in, {&out0, &out1},
            Message_handler([&](const Received& trace, json::Value v) {
              json::Value checked = check_input(op, op.log_name, 0, v);
              // A per-thread buffer is reused across messages. Clearing it first keeps the
              // previous message's text out of this one.
              thread_local std::string text;
              text.clear();
              json::write(text, checked);
              send_both(trace, text);
            }));
}

// Values are checked, which can still be fatal, and then dropped. With no outputs, neither drain
// markers nor EOF go anywhere.
void forward_discard(const std::stop_token& stop, const Operator& op, zmq::Socket& in) {
  one_input(stop, op, in, {},
            [&](const Received&, json::Value v) { check_input(op, op.log_name, 0, v); });
}

// Reads nothing and sends only EOF, bracketed by a start and a done log line.
void forward_empty(const std::stop_token& stop, const Operator& op, zmq::Socket& out) {
  runtime::log::Fields fields = {{"event", json::Value::string("eof_send_start")},
                                 {"name", json::Value::string(op.name)}};
  runtime::log::info("empty", fields);
  send_eof_quietly(out, op.name, stop);
  // The same fields are reused and only the event text changes, so both log lines carry the same
  // name.
  fields[0].value = json::Value::string("eof_send_done");
  runtime::log::info("empty", fields);
}

// Uses recv_loop without traces. Drain markers are swallowed, and values are only logged under the
// impl's label, never forwarded. The out socket is optional.
void forward_log(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                 zmq::Socket* out) {
  const std::string& label = impl_of<syntax::impl::Log>(op).label;
  auto on_drain = [](std::string_view) {};
  Stream_end end = recv_loop(op.log_name, in, stop, on_drain, [&](json::Value v) {
    json::Value checked = check_input(op, op.log_name, 0, v);
    runtime::log::info(label, {{"value", truncate_json(checked)}});
  });
  // With no output socket, EOF has nowhere to go.
  if (end == Stream_end::eof && out != nullptr) {
    send_eof_quietly(*out, op.name, stop);
  }
}

// Replaces each value with a JSON string holding its serialised text. For example, the array [1,2]
// becomes a string whose content is that array's JSON text.
void forward_format_json(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                         zmq::Socket& out) {
  const provenance::Step stamped_by(op.name, "format_json");
  one_input(stop, op, in, {&out}, [&](const Received& trace, json::Value v) {
    json::Value checked = check_input(op, op.log_name, 0, v);
    send_json_stamped(out, op.name, stamped_by, trace,
                      json::Value::string(json::to_string(checked)), stop);
  });
}

// The inverse of format_json. A non-string input or unparsable text is fatal.
void forward_parse_json(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                        zmq::Socket& out) {
  const provenance::Step stamped_by(op.name, "parse_json");
  one_input(stop, op, in, {&out}, [&](const Received& trace, json::Value v) {
    json::Value checked = check_input(op, op.log_name, 0, v);
    if (!checked.is_string()) {
      fatal_with_value(op, "expected JSON string", checked);
    }
    json::Value parsed;
    try {
      parsed = json::parse(checked.as_string());
    } catch (const json::Parse_error& e) {
      // Only the parser's message is logged here, not the input string.
      morphism_fatal(op.log_name, {{"error", json::Value::string(e.what())}});
    }
    send_json_stamped(out, op.name, stamped_by, trace, parsed, stop);
  });
}

// Input and output types are handled asymmetrically. An input mismatch is only warned about and
// the raw value is evaluated, while an output mismatch is fatal.
void forward_map(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                 zmq::Socket& out) {
  const provenance::Step stamped_by(op.name, "map");
  const syntax::Expr& expr = *impl_of<syntax::impl::Map>(op).expr;
  one_input(stop, op, in, {&out}, [&](const Received& trace, json::Value v) {
    // With no declared input type, the value goes to the expression unchecked.
    if (!op.in_types.empty()) {
      json::Value normalised;
      // type_error returns an error message on mismatch. Only on success is normalised filled in
      // and used in place of v.
      if (auto err = type_error(*op.env, op.in_types[0], v, &normalised)) {
        runtime::log::warn(op.log_name, {{"event", json::Value::string("input_type_mismatch")},
                                         {"error", json::Value::string(std::move(*err))},
                                         {"value", truncate_json(v)}});
      } else {
        v = std::move(normalised);
      }
    }
    json::Value result;
    try {
      result = language::expr_eval::eval(v, expr);
    } catch (const language::expr_eval::Eval_error& e) {
      fatal_with_value(op, e.what(), v);
    }
    // With a declared output type, the normalised result is sent instead of the raw evaluation
    // result.
    if (!op.out_types.empty()) {
      json::Value normalised;
      if (auto err = type_error(*op.env, op.out_types[0], result, &normalised)) {
        fatal_with_value(op, std::move(*err), result);
      }
      result = std::move(normalised);
    }
    send_json_stamped(out, op.name, stamped_by, trace, result, stop);
  });
}

// Sends a checked value unchanged when the expression's result converts to true, and sends nothing
// otherwise. An evaluation error is fatal.
void forward_filter(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                    zmq::Socket& out) {
  const provenance::Step stamped_by(op.name, "filter");
  const syntax::Expr& expr = *impl_of<syntax::impl::Filter>(op).expr;
  one_input(stop, op, in, {&out}, [&](const Received& trace, json::Value v) {
    json::Value checked = check_input(op, op.log_name, 0, v);
    bool keep = false;
    try {
      keep = language::expr_eval::to_bool(language::expr_eval::eval(checked, expr));
    } catch (const language::expr_eval::Eval_error& e) {
      fatal_with_value(op, e.what(), checked);
    }
    if (keep) {
      send_json_stamped(out, op.name, stamped_by, trace, checked, stop);
    }
  });
}

// Values that do not fit the target type are dropped silently, with no log line. Those that fit
// are sent in their normalised form.
void forward_narrow(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                    zmq::Socket& out) {
  const provenance::Step stamped_by(op.name, "narrow");
  const syntax::Type_expr_ptr& target = impl_of<syntax::impl::Narrow>(op).target;
  one_input(stop, op, in, {&out}, [&](const Received& trace, json::Value v) {
    json::Value checked = check_input(op, op.log_name, 0, v);
    json::Value narrowed;
    if (!type_error(*op.env, target, checked, &narrowed)) {
      send_json_stamped(out, op.name, stamped_by, trace, narrowed, stop);
    }
  });
}

// Picks one element of each input array by the index fixed in the process kind. For example, with
// index 2, input [a,b] is fatal with "index 2 out of bounds (length 2)".
void forward_project(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                     zmq::Socket& out) {
  const provenance::Step stamped_by(op.name, "project");
  std::int64_t index = op.process->kind.index;
  one_input(stop, op, in, {&out}, [&](const Received& trace, json::Value v) {
    json::Value checked = check_input(op, op.log_name, 0, v);
    if (!checked.is_array()) {
      morphism_fatal(op.log_name, {{"error", json::Value::string("expected JSON array")}});
    }
    const std::vector<json::Value>& items = checked.items();
    // The negative case is tested first because casting -1 to uint64_t gives a huge value. After
    // this check the index lies in [0, size).
    if (index < 0 || static_cast<std::uint64_t>(index) >= items.size()) {
      morphism_fatal(op.log_name,
                     {{"error", json::Value::string("index " + std::to_string(index) +
                                                    " out of bounds (length " +
                                                    std::to_string(items.size()) + ")")}});
    }
    send_json_stamped(out, op.name, stamped_by, trace, items[static_cast<std::size_t>(index)],
                      stop);
  });
}

// Wraps each value in an object with an optional __label, a __step and the value under payload.
void forward_tagger(const std::stop_token& stop, const Operator& op, zmq::Socket& in,
                    zmq::Socket& out) {
  const provenance::Step stamped_by(op.name, "tagger");
  const syntax::impl::Tagger& tagger = impl_of<syntax::impl::Tagger>(op);
  // The counter persists across all messages of this run and starts at 0.
  std::int64_t counter = 0;
  one_input(stop, op, in, {&out}, [&](const Received& trace, json::Value v) {
    json::Value checked = check_input(op, op.log_name, 0, v);
    std::int64_t step = counter;
    // With indices [5,7], counters 0, 1 and 2 give steps 5, 7 and 5. With no indices, step equals
    // the counter: 0, 1, 2.
    if (!tagger.indices.empty()) {
      step = tagger.indices[static_cast<std::size_t>(counter) % tagger.indices.size()];
    }
    ++counter;
    std::vector<json::Member> members;
    // __label appears only when the tagger has a label, and it is then placed before __step.
    if (tagger.label) {
      members.push_back({"__label", json::Value::string(*tagger.label)});
    }
    members.push_back({"__step", json::Value::integer(step)});
    members.push_back({"payload", std::move(checked)});
    send_json_stamped(out, op.name, stamped_by, trace, json::Value::object(std::move(members)),
                      stop);
  });
}

}  // namespace fabric::inline_
