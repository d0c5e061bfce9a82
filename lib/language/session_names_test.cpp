/*
 * Unit tests of session naming: identifier-safe rewriting, hex encoding, keys of named types,
 * canonical shapes, and the send, recv and done port names derived from message types. Each is
 * checked against a literal expected string.
 */
#include "lib/language/session_names.h"

#include <gtest/gtest.h>

namespace language::session_names {
namespace {

using namespace syntax;

// Short builders for the primitive types used in the cases.
Type_expr_ptr str() { return make_prim(Prim::string); }
Type_expr_ptr int_t() { return make_prim(Prim::int_); }
Type_expr_ptr bool_t() { return make_prim(Prim::bool_); }

TEST(SessionNames, IdentSafeAndHex) {
  EXPECT_EQ(ident_safe("[string]"), "_string_");
  EXPECT_EQ(ident_safe("a.b-c d_9"), "a_b_c_d_9");
  EXPECT_EQ(ident_safe(""), "");
  EXPECT_EQ(hex_of_string("ok"), "6f6b");
  EXPECT_EQ(hex_of_string("m.T"), "6d2e54");
  // Built with an explicit length so that the NUL byte is kept; both a byte above 0x7f and a zero
  // byte are encoded.
  EXPECT_EQ(hex_of_string(std::string("\xff\x00", 2)), "ff00");
}

TEST(SessionNames, NamedKeysKeepSafeNamesAndHexTheOthers) {
  EXPECT_EQ(named_session_key("Ticket"), "Ticket");
  // A dotted name is not identifier-safe, so it gets the named_ prefix followed by its hex.
  EXPECT_EQ(named_session_key("m.Ticket"), "named_" + hex_of_string("m.Ticket"));
  EXPECT_EQ(send_port_of_type(make_named("Ticket")), "send__Ticket");
  EXPECT_EQ(recv_port_of_type(make_named("m.Ticket")), "recv__named_6d2e5469636b6574");
}

// A sum, a stream and a record holding a sum all yield no shape.
TEST(SessionNames, ShapesOfSupportedTypes) {
  struct Case {
    std::string name;
    Type_expr_ptr type;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"unit", make_unit(), "unit"},
      {"primitive", make_prim(Prim::number), "number"},
      {"named", make_named("T"), "named(54)"},
      {"list", make_list(int_t()), "list(int)"},
      {"pair", make_product({int_t(), str()}), "pair(int,string)"},
      {"triple", make_product({int_t(), str(), bool_t()}), "product(int;string;bool)"},
      {"record", make_record({Field{"ok", bool_t(), false}, Field{"n", int_t(), true}}),
       "record{field(6f6b,req,bool);field(6e,opt,int)}"},
      {"sum", make_sum({int_t(), str()}), std::nullopt},
      {"stream", make_stream(int_t()), std::nullopt},
      {"sum inside a record", make_record({Field{"x", make_sum({int_t(), str()}), false}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(supported_record_session_shape(c.type), c.want);
  }
}

TEST(SessionNames, PortKeysOfMessageTypes) {
  auto ok = make_record({Field{"ok", bool_t(), false}});
  // The expected key is the hex of the record's shape, whose text the shape test above pins down.
  const std::string ok_key = hex_of_string("record{field(6f6b,req,bool)}");
  struct Case {
    std::string name;
    Type_expr_ptr type;
    std::string send, recv, done;
  };
  const Case cases[] = {
      {"primitive", str(), "send__string", "recv__string", "done__string"},
      {"list of string", make_list(str()), "send___string_", "recv___string_", "done___string_"},
      {"pair", make_product({int_t(), str()}), "send___int__string_", "recv___int__string_",
       "done___int__string_"},
      {"record", ok, "send__" + ok_key, "recv__" + ok_key, "done__" + ok_key},
      {"list of a name", make_list(make_named("T")),
       "send__" + hex_of_string("list(named(54))"), "recv__" + hex_of_string("list(named(54))"),
       "done__" + hex_of_string("list(named(54))")},
      // A record holding a sum has no shape: its printed form is used.
      {"record with a sum", make_record({Field{"x", make_sum({int_t(), str()}), false}}),
       "send____x__int___string__", "recv____x__int___string__", "done____x__int___string__"},
  };
  // Each message type goes through all three port builders, which share one key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send_port_of_type(c.type), c.send);
    EXPECT_EQ(recv_port_of_type(c.type), c.recv);
    EXPECT_EQ(done_step_port_of_type(c.type), c.done);
  }
}

// The plain port builders apply ident_safe to their argument; a typed port appends its type key.
TEST(SessionNames, PortsAndChannels) {
  EXPECT_EQ(send_port("a.b"), "send__a_b");
  EXPECT_EQ(recv_port("x"), "recv__x");
  EXPECT_EQ(done_step_port("x"), "done__x");
  EXPECT_EQ(port_spec_name(Port{"trigger"}), "trigger");
  EXPECT_EQ(port_spec_name(Typed_port{"send", make_list(str())}), "send___string_");
  EXPECT_EQ(channel_name("s", "recv__int"), "s__recv__int");
  EXPECT_EQ(channel_name("s", trigger_port), "s__trigger");
  EXPECT_EQ(channel_name("s", done_port), "s__done");
}

}  // namespace
}  // namespace language::session_names
