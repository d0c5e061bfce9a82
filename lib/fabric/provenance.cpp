#include "lib/fabric/provenance.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "lib/language/overloaded.h"

namespace fabric::provenance {

namespace json = language::json;
using language::overloaded;

namespace {

// Appends "{"<key>":{" to out.
void open_node(std::string& out, std::string_view key) {
  out.append("{\"").append(key).append("\":{");
}

// Appends "\"<key>\":" and the JSON string value.
void string_member(std::string& out, std::string_view key, std::string_view value) {
  out.append("\"").append(key).append("\":");
  json::write_string(out, value);
}

// Allocates a node and its text in one block: every hop makes two nodes (the
// trace it received and its own step), and one allocation each instead of
// three shows in the time of a hop. allocate_shared allocates the control
// block holding the node through this allocator, which adds extra bytes after
// it and tells where they start.
template <typename T>
class Tail_allocator {
 public:
  using value_type = T;

  Tail_allocator(std::size_t extra, char** tail) : extra_(extra), tail_(tail) {}
  template <typename U>
  explicit Tail_allocator(const Tail_allocator<U>& other)
      : extra_(other.extra_), tail_(other.tail_) {}

  T* allocate(std::size_t n) {
    const std::size_t head = n * sizeof(T);
    char* block = static_cast<char*>(::operator new(head + extra_));
    *tail_ = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(static_cast<void*>(p)); }

  template <typename U>
  bool operator==(const Tail_allocator<U>&) const {
    return true;
  }

 private:
  template <typename>
  friend class Tail_allocator;
  std::size_t extra_;
  char** tail_;
};

// The node's text, read when the node is constructed: after the allocation,
// once the tail's address is known.
struct Tail_text {
  char* const* tail;
  std::size_t size;
  operator std::string_view() const { return {*tail, size}; }  // NOLINT: implicit on purpose
};

// A node whose text is the concatenation of pieces, stored in the node's own
// allocation.
template <typename V>
Trace make_node(V v, std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) {
    size += piece.size();
  }
  char* tail = nullptr;
  Trace node = std::allocate_shared<const Trace_node>(
      Tail_allocator<Trace_node>(size, &tail), std::move(v), std::shared_ptr<const std::string>(),
      Tail_text{&tail, size});
  for (std::string_view piece : pieces) {
    std::memcpy(tail, piece.data(), piece.size());
    tail += piece.size();
  }
  return node;
}

template <typename V>
Trace make_node(V v, std::string_view text) {
  return make_node(std::move(v), {text});
}

Trace make(trace::Empty e) { return make_node(e, R"({"empty":{}})"); }

[[noreturn]] void fail(std::string message) { throw Provenance_error(std::move(message)); }

// The string member key of node, or fail with "<what>: missing <key>".
std::string required_string(const json::Value& node, const char* what, const char* key) {
  const json::Value* v = node.find(key);
  if (v == nullptr || !v->is_string()) {
    fail(std::string(what) + ": missing " + key);
  }
  return v->as_string();
}

const json::Value& required(const json::Value& node, const char* what, const char* key,
                            json::Kind kind) {
  const json::Value* v = node.find(key);
  if (v == nullptr || v->kind() != kind) {
    fail(std::string(what) + ": missing " + key);
  }
  return *v;
}

// Reads text in exactly the form the make functions write. Any difference
// (spacing, member order, extra members, escapes, non-ASCII, deep nesting)
// makes it give up, and the caller takes the general path, which decides
// what such text means. Without a buffer it only checks the form (and
// returns the empty trace for text in it); with one it builds the nodes,
// which then slice that buffer.
class Canonical_reader {
 public:
  Canonical_reader(std::shared_ptr<const void> buffer, std::string_view text)
      : buffer_(std::move(buffer)), text_(text) {}

  // The whole text as one trace, or null.
  Trace read() {
    Trace t = node(0);
    return t && pos_ == text_.size() ? t : nullptr;
  }

 private:
  static constexpr int max_depth = 200;

  bool building() const { return buffer_ != nullptr; }

  // What a check returns for text in the written form: a pointer that owns
  // nothing, so passing it up the levels costs no reference counting.
  static Trace checked() {
    static const Trace_node node{.v = trace::Empty{}, .buffer = nullptr, .text = {}};
    return Trace(Trace(), &node);
  }

  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) {
      return false;
    }
    pos_ += s.size();
    return true;
  }

  // A JSON string with nothing to unescape: printable ASCII only.
  std::optional<std::string_view> string() {
    if (!literal("\"")) {
      return std::nullopt;
    }
    const std::size_t start = pos_;
    for (; pos_ < text_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return text_.substr(start, pos_ - 1 - start);
      }
      if (c == '\\' || c < 0x20 || c > 0x7e) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  template <typename V>
  Trace finish(std::size_t start, V v) {
    if (!literal("}}")) {
      return nullptr;
    }
    if (!building()) {
      return checked();
    }
    return std::make_shared<const Trace_node>(Trace_node{
        .v = std::move(v), .buffer = buffer_, .text = text_.substr(start, pos_ - start)});
  }

  Trace node(int depth) {
    if (depth > max_depth) {
      return nullptr;
    }
    const std::size_t start = pos_;
    if (literal(R"({"empty":{}})")) {
      return building() ? empty() : checked();
    }
    if (literal(R"({"step":{"name":)")) {
      std::optional<std::string_view> name = string();
      if (!name || !literal(R"(,"kind":)")) {
        return nullptr;
      }
      std::optional<std::string_view> kind = string();
      if (!kind || !literal(R"(,"child":)")) {
        return nullptr;
      }
      Trace child = node(depth + 1);
      if (!child) {
        return nullptr;
      }
      if (!building()) {
        return finish(start, trace::Empty{});
      }
      return finish(start, trace::Step{.name = std::string(*name),
                                       .kind = std::string(*kind),
                                       .child = std::move(child)});
    }
    if (literal(R"({"endpoint":{"name":)")) {
      std::optional<std::string_view> name = string();
      if (!name || !literal(R"(,"msg_id":)")) {
        return nullptr;
      }
      std::optional<std::string_view> id = string();
      if (!id) {
        return nullptr;
      }
      if (!building()) {
        return finish(start, trace::Empty{});
      }
      return finish(start, trace::Endpoint{.name = std::string(*name), .msg_id = std::string(*id)});
    }
    if (literal(R"({"join":{"name":)")) {
      std::optional<std::string_view> name = string();
      if (!name || !literal(R"(,"children":[)")) {
        return nullptr;
      }
      std::vector<Trace> children;
      if (!literal("]")) {
        for (;;) {
          Trace child = node(depth + 1);
          if (!child) {
            return nullptr;
          }
          if (building()) {
            children.push_back(std::move(child));
          }
          if (literal("]")) {
            break;
          }
          if (!literal(",")) {
            return nullptr;
          }
        }
      }
      return finish(start,
                    trace::Join{.name = std::string(*name), .children = std::move(children)});
    }
    return nullptr;
  }

  // Owns the text; every node read shares it.
  std::shared_ptr<const void> buffer_;
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The nodes of t: t itself, or for a trace received as text the tree read
// from it (the text was checked when it arrived).
Trace tree(const Trace& t) {
  if (std::holds_alternative<trace::Unread>(t->v)) {
    // The nodes slice the received node's text and keep that node alive.
    if (Trace read = Canonical_reader(t, t->text).read()) {
      return read;
    }
  }
  return t;
}

void collect_names(const Trace& t_, std::vector<std::string>& out) {
  const Trace t = tree(t_);
  std::visit(overloaded{
                 [](const trace::Empty&) {},
                 [](const trace::Unread&) {},
                 [&](const trace::Endpoint& e) { out.push_back(e.name); },
                 [&](const trace::Step& s) { collect_names(s.child, out); },
                 [&](const trace::Join& j) {
                   for (const Trace& c : j.children) {
                     collect_names(c, out);
                   }
                 },
             },
             t->v);
}

// Writes the text of a step node that comes before its child's text.
void write_step_head(std::string& out, std::string_view name, std::string_view kind) {
  open_node(out, "step");
  string_member(out, "name", name);
  out.push_back(',');
  string_member(out, "kind", kind);
  out.append(",\"child\":");
}

}  // namespace

std::string fresh_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  constexpr std::uint32_t mask = (1u << 30) - 1;
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", static_cast<unsigned>(rng() & mask),
                static_cast<unsigned>(rng() & mask), static_cast<unsigned>(rng() & mask),
                static_cast<unsigned>(rng() & mask));
  return std::string(buf, 32);
}

Trace empty() {
  // One per thread: every hop copies and drops the empty trace, and a single
  // shared count would bounce between the cores on every message.
  thread_local const Trace node = make(trace::Empty{});
  return node;
}

Trace endpoint(std::string name, std::string msg_id) {
  std::string text;
  open_node(text, "endpoint");
  string_member(text, "name", name);
  text.push_back(',');
  string_member(text, "msg_id", msg_id);
  text.append("}}");
  return make_node(trace::Endpoint{.name = std::move(name), .msg_id = std::move(msg_id)},
                   std::move(text));
}

Trace stamp_endpoint(std::string name) { return endpoint(std::move(name), fresh_id()); }

Trace stamp(std::string name, std::string kind, Trace child) {
  // Built where building it allocates nothing.
  thread_local std::string head;
  head.clear();
  write_step_head(head, name, kind);
  const std::string_view child_text = child->text;
  return make_node(
      trace::Step{.name = std::move(name), .kind = std::move(kind), .child = std::move(child)},
      {head, child_text, Step::tail()});
}

Trace join(std::string name, std::vector<Trace> children) {
  std::string text;
  open_node(text, "join");
  string_member(text, "name", name);
  text.append(",\"children\":[");
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) {
      text.push_back(',');
    }
    text.append(children[i]->text);
  }
  text.append("]}}");
  return make_node(trace::Join{.name = std::move(name), .children = std::move(children)},
                   std::move(text));
}

std::vector<std::string> origin_names(const Trace& t) {
  std::vector<std::string> names;
  collect_names(t, names);
  return names;
}

std::optional<std::string> msg_id(const Trace& t) {
  return std::visit(
      overloaded{
          [](const trace::Empty&) -> std::optional<std::string> { return std::nullopt; },
          [](const trace::Unread&) -> std::optional<std::string> { return std::nullopt; },
          [](const trace::Endpoint& e) -> std::optional<std::string> { return e.msg_id; },
          [](const trace::Step& s) { return msg_id(s.child); },
          [](const trace::Join& j) -> std::optional<std::string> {
            for (const Trace& c : j.children) {
              if (std::optional<std::string> id = msg_id(c)) {
                return id;
              }
            }
            return std::nullopt;
          },
      },
      tree(t)->v);
}

bool trace_eq(const Trace& a, const Trace& b) {
  // The stored text is the whole tree, member for member.
  return a == b || a->text == b->text;
}

json::Value to_json(const Trace& t) { return json::parse(t->text); }

std::string_view to_text(const Trace& t) { return t->text; }

Trace of_json(const json::Value& value) {
  if (!value.is_object()) {
    fail("expected JSON object, got: " + json::to_string(value));
  }
  if (const json::Value* e = value.find("endpoint")) {
    std::string name = required_string(*e, "endpoint", "name");
    return endpoint(std::move(name), required_string(*e, "endpoint", "msg_id"));
  }
  if (const json::Value* s = value.find("step")) {
    std::string name = required_string(*s, "step", "name");
    std::string kind = required_string(*s, "step", "kind");
    const json::Value& child = required(*s, "step", "child", json::Kind::object);
    return stamp(std::move(name), std::move(kind), of_json(child));
  }
  if (const json::Value* j = value.find("join")) {
    std::string name = required_string(*j, "join", "name");
    const json::Value& items = required(*j, "join", "children", json::Kind::array);
    std::vector<Trace> children;
    children.reserve(items.items().size());
    for (const json::Value& item : items.items()) {
      children.push_back(of_json(item));
    }
    return join(std::move(name), std::move(children));
  }
  if (value.find("empty") != nullptr) {
    return empty();
  }
  fail("unknown node type: " + json::to_string(value));
}

Trace of_text(std::string_view text) {
  if (std::optional<Received> received = Received::written(text)) {
    return received->trace();
  }
  return of_json(json::parse(text));
}

// The empty trace's text, which trace() turns back into empty(): most
// payloads entering a pipeline carry no trace, and this costs no count.
Received::Received() : Received(View{R"({"empty":{}})"}) {}

Received::Received(Trace t) : held_(std::move(t)), text_(held_->text) {}

std::optional<Received> Received::written(std::string_view text) {
  if (!Canonical_reader(nullptr, text).read()) {
    return std::nullopt;
  }
  return Received(View{text});
}

Trace Received::trace() const {
  if (held_) {
    return held_;
  }
  // Checked when it arrived; read into nodes only if a walk needs them.
  if (text_ == to_text(empty())) {
    return empty();
  }
  return make_node(trace::Unread{}, text_);
}

Step::Step(std::string_view name, std::string_view kind) { write_step_head(head_, name, kind); }

}  // namespace fabric::provenance
