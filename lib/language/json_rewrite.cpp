// rewrite: text to compact text without building a value, for the stages
// that only pass messages on. A source of its own, so that the compiler
// weighs its walk, which runs for every value of every such message, apart
// from the rest of the JSON value.
#include <optional>
#include <string>
#include <string_view>

#include "lib/language/json.h"
#include "lib/language/json_internal.h"

namespace language::json {

namespace {

namespace dom = simdjson::dom;
using internal::Number_texts;
using internal::Shortest;

// write(out, v) for the value v that parse makes of the number e, a double
// or, past the int64 range, a uint64; printing the double at most once.
void write_number(std::string& out, dom::element e, Number_texts& numbers) {
  const std::string_view text = numbers.next();
  if (e.type() == dom::element_type::DOUBLE) {
    const double d = e.get_double().value_unsafe();
    if (internal::double_plainly_holds(text, d)) {
      internal::write_float(out, d);
      return;
    }
    std::optional<Shortest> printed;
    if (internal::double_holds_text(text, d, printed)) {
      // A double that holds a number is finite.
      if (!printed) {
        printed.emplace(d);
      }
      internal::write_shortest(out, *printed);
      return;
    }
  }
  out.append(text);
}

// write(out, v) for the value v that parse makes of e, with its depth
// errors; depth counts the arrays and objects around e.
void write_dom(std::string& out, dom::element e, int depth, Number_texts& numbers) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      // simdjson does not count an empty innermost array or object.
      if (depth == max_depth) {
        internal::fail_depth();
      }
      out.push_back('[');
      bool first = true;
      // Held here: the result that value_unsafe reads from is a temporary.
      const dom::array a = e.get_array().value_unsafe();
      for (dom::element x : a) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write_dom(out, x, depth + 1, numbers);
      }
      out.push_back(']');
      return;
    }
    case dom::element_type::OBJECT: {
      if (depth == max_depth) {
        internal::fail_depth();
      }
      out.push_back('{');
      bool first = true;
      const dom::object o = e.get_object().value_unsafe();
      for (dom::key_value_pair field : o) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write_string(out, field.key);
        out.push_back(':');
        write_dom(out, field.value, depth + 1, numbers);
      }
      out.push_back('}');
      return;
    }
    case dom::element_type::INT64:
      numbers.skip();
      internal::write_int(out, e.get_int64().value_unsafe());
      return;
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      write_number(out, e, numbers);
      return;
    case dom::element_type::STRING:
      write_string(out, e.get_string().value_unsafe());
      return;
    case dom::element_type::BOOL:
      out.append(e.get_bool().value_unsafe() ? "true" : "false");
      return;
    case dom::element_type::NULL_VALUE:
      out.append("null");
      return;
  }
}

}  // namespace

void rewrite(std::string& out, std::string_view text) {
  internal::with_parser(text.size(), [&](dom::parser& parser) {
    const dom::element root = internal::parse_dom(parser, text);
    Number_texts numbers(parser, text);
    write_dom(out, root, 0, numbers);
  });
}

}  // namespace language::json
