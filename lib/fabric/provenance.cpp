#include "lib/fabric/provenance.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

#include "lib/language/overloaded.h"

namespace fabric::provenance {

namespace json = language::json;
using language::overloaded;

namespace {

json::Value str(const std::string& s) { return json::Value::string(s); }

// {key: {members...}}
json::Value tagged(const char* key, std::vector<json::Member> members) {
  return json::Value::object({{key, json::Value::object(std::move(members))}});
}

Trace make(trace::Empty e) {
  return std::make_shared<const Trace_node>(Trace_node{.v = e, .json = tagged("empty", {})});
}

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

void collect_names(const Trace& t, std::vector<std::string>& out) {
  std::visit(overloaded{
                 [](const trace::Empty&) {},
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
  static const Trace node = make(trace::Empty{});
  return node;
}

Trace endpoint(std::string name, std::string msg_id) {
  json::Value j = tagged("endpoint", {{"name", str(name)}, {"msg_id", str(msg_id)}});
  return std::make_shared<const Trace_node>(
      Trace_node{.v = trace::Endpoint{.name = std::move(name), .msg_id = std::move(msg_id)},
                 .json = std::move(j)});
}

Trace stamp_endpoint(std::string name) { return endpoint(std::move(name), fresh_id()); }

Trace stamp(std::string name, std::string kind, Trace child) {
  json::Value j =
      tagged("step", {{"name", str(name)}, {"kind", str(kind)}, {"child", child->json}});
  return std::make_shared<const Trace_node>(Trace_node{
      .v = trace::Step{.name = std::move(name), .kind = std::move(kind), .child = std::move(child)},
      .json = std::move(j)});
}

Trace join(std::string name, std::vector<Trace> children) {
  std::vector<json::Value> items;
  items.reserve(children.size());
  for (const Trace& c : children) {
    items.push_back(c->json);
  }
  json::Value j =
      tagged("join", {{"name", str(name)}, {"children", json::Value::array(std::move(items))}});
  return std::make_shared<const Trace_node>(
      Trace_node{.v = trace::Join{.name = std::move(name), .children = std::move(children)},
                 .json = std::move(j)});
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
      t->v);
}

bool trace_eq(const Trace& a, const Trace& b) {
  // The stored JSON is the whole tree, member for member.
  return a == b || a->json == b->json;
}

const json::Value& to_json(const Trace& t) { return t->json; }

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

}  // namespace fabric::provenance
