// Provenance traces: a small immutable tree recording which endpoints, steps
// and joins produced a message, with its JSON form. Nodes are shared through
// shared_ptr<const>, so stamping a message at each hop adds one node; each
// node keeps its compact JSON text, so writing a trace is one copy and
// stamping wraps the child's text without reading it again. Every hop reads
// and writes the trace of every message, so this is on the hot path. All
// functions are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/language/json.h"

namespace fabric::provenance {

struct Trace_node;
// Never null.
using Trace = std::shared_ptr<const Trace_node>;

namespace trace {
// No provenance.
struct Empty {};
// The message entered the pipeline at the endpoint name.
struct Endpoint {
  std::string name;
  std::string msg_id;
};
// The process name, of the given kind, transformed the message traced by child.
struct Step {
  std::string name;
  std::string kind;
  Trace child;
};
// The process name combined the messages traced by children, in order.
struct Join {
  std::string name;
  std::vector<Trace> children;
};
// A trace received as text (see of_text) and not read into nodes: its text
// is one of the forms above, which origin_names and msg_id read when asked.
struct Unread {};
}  // namespace trace

struct Trace_node {
  std::variant<trace::Empty, trace::Endpoint, trace::Step, trace::Join, trace::Unread> v;
  // For a node read out of a received trace (see trace::Unread): what owns the
  // whole text it was read from, of which its text is a slice. Null for every
  // other node, whose text is stored in its own allocation.
  std::shared_ptr<const void> buffer;
  // The compact JSON of v (see to_json); kept equal to it by the make
  // functions below, which are the only way to build a node.
  std::string_view text;
};

// Raised by of_json; what() is the message.
class Provenance_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new message identifier: 32 lowercase hexadecimal digits, four groups of
// eight each made from a random 30-bit number (so each group starts with 0-3).
std::string fresh_id();

// The empty trace (one node per thread).
Trace empty();
// An endpoint node with the given identifier.
Trace endpoint(std::string name, std::string msg_id);
// endpoint(name, fresh_id()).
Trace stamp_endpoint(std::string name);
// A step node over child.
Trace stamp(std::string name, std::string kind, Trace child);
// A join node over children.
Trace join(std::string name, std::vector<Trace> children);

// The endpoint names reachable from t, depth first, children in order.
std::vector<std::string> origin_names(const Trace& t);

// The msg_id of the first endpoint found depth first, or nothing.
std::optional<std::string> msg_id(const Trace& t);

// Structural equality.
bool trace_eq(const Trace& a, const Trace& b);

// {"empty":{}}, {"endpoint":{"name":N,"msg_id":I}},
// {"step":{"name":N,"kind":K,"child":C}}, {"join":{"name":N,"children":[...]}}.
language::json::Value to_json(const Trace& t);

// The compact text of to_json(t). O(1): the node's stored text, valid as long
// as t.
std::string_view to_text(const Trace& t);

// The inverse of to_json. An object is tried for the keys "endpoint", "step",
// "join" and "empty" in that order; other members are ignored. Throws
// Provenance_error: "expected JSON object, got: <json>", "unknown node type:
// <json>", "<node>: missing <field>" (a field of the wrong JSON kind counts as
// missing).
Trace of_json(const language::json::Value& json);

// of_json(json::parse(text)), with its errors (json::Parse_error too). Text in
// the exact form to_text writes (what every hop sends) is read directly,
// without building a JSON value.
Trace of_text(std::string_view text);

// A trace as it arrived with a message, while that message is at hand. Text
// in the exact form to_text writes (what every hop sends) is kept as a view
// and never read into nodes: a hop that only stamps it writes its step
// around that text (see Step). Other traces are held as read. Copies share
// what they view.
class Received {
 public:
  // The empty trace.
  Received();
  // t itself.
  explicit Received(Trace t);
  // text, when it is in the written form: a view, valid as long as text is.
  static std::optional<Received> written(std::string_view text);

  // The compact text of the trace (to_text of trace()).
  std::string_view text() const { return text_; }
  // The trace, owning its text (it may outlive the message).
  Trace trace() const;

 private:
  struct View {
    std::string_view text;
  };
  explicit Received(View v) : text_(v.text) {}

  // Set unless text_ is a view of received written text.
  Trace held_;
  std::string_view text_;
};

// The step a process adds at each hop, as text: the text of
// stamp(name, kind, child) is head() + child's text + tail() for any child,
// with head() written once.
class Step {
 public:
  Step(std::string_view name, std::string_view kind);

  std::string_view head() const { return head_; }
  static std::string_view tail() { return "}}"; }

 private:
  std::string head_;
};

}  // namespace fabric::provenance
