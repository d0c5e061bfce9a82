/*
 * Checks the JSON value library from end to end. parse turns text into a Value, to_string and
 * write_string print compact text, and rewrite goes from text straight to compact text. Most tests
 * run a table of inputs under SCOPED_TRACE, and many also check that printing and then parsing
 * again gives an equal Value. Other tests cover numbers that no int64 or double holds and that are
 * kept as written, structural equality, copies and moves between inline and heap storage, refusal
 * of malformed or too deep text with Parse_error, and parsing on several threads at once.
 */
#include "lib/language/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace language::json {
namespace {

// Builds depth empty arrays, each inside the last. For example, nested(3) is "[[[]]]". The
// innermost empty array counts as a level, so nested(max_depth) must parse and nested(max_depth +
// 1) must not.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Builds depth objects, each under key "a", with a number at the centre. For example, depth 2
// gives {"a":{"a":1}}. The depth is counted around a value here, not around an empty container as
// in nested.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += "{\"a\":";
  }
  return text + "1" + std::string(depth, '}');
}

// Each text is already compact, so printing it must give back the same bytes. The cases include
// the int64 bounds, floats that keep their ".0", and an object whose repeated key must stay
// repeated.
TEST(Json, CompactTextRoundTripsUnchanged) {
  const char* cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-7",
      "9223372036854775807",
      "-9223372036854775808",
      "1.5",
      "-0.25",
      "1.0",
      "100.0",
      "1e+300",
      "5e-324",
      "1.7976931348623157e+308",
      "0.1",
      "\"\"",
      "\"plain\"",
      "[]",
      "{}",
      "[1,2.5,\"x\",null,true,[],{}]",
      "{\"uid\":12345,\"name\":\"alice\",\"score\":73.5,\"tags\":[\"a\",\"b\"],\"active\":true,"
      "\"meta\":{\"src\":\"web\",\"n\":3}}",
      "{\"z\":1,\"a\":2,\"z\":3}",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "\"a\\\"b\\\\c\\nd\\te\\rf\\bg\\fh\\u0001\\u001f\\u0000\"",
      "\"/\x7f\"",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Value v = parse(text);
    EXPECT_EQ(to_string(v), text);
    // Parsing the printed text must give a value equal to the first, so printing loses nothing
    // that equality looks at.
    EXPECT_EQ(parse(to_string(v)), v);
  }
}

// Spaces, tabs, CR and LF between tokens all vanish, and so does the space inside an empty object.
TEST(Json, WhiteSpaceIsDroppedOnOutput) {
  EXPECT_EQ(to_string(parse(" \t\n{ \"a\" : [ 1 , 2 ] ,\r\n \"b\" : { } } \n")),
            "{\"a\":[1,2],\"b\":{}}");
}

// A number's kind comes from how it is written, not from its value. "1e2" is floating and prints
// "100.0", "-0" is an integer and prints "0", and "-0.0" stays floating and keeps its sign.
TEST(Json, IntegersAndFloatsAreDistinctKinds) {
  struct Case {
    const char* text;
    Kind kind;
    const char* printed;
  };
  const Case cases[] = {
      {"1", Kind::integer, "1"},
      {"-0", Kind::integer, "0"},
      {"1.0", Kind::floating, "1.0"},
      {"1e2", Kind::floating, "100.0"},
      {"1E2", Kind::floating, "100.0"},
      {"-1e-2", Kind::floating, "-0.01"},
      {"-0.0", Kind::floating, "-0.0"},
      {"1e22", Kind::floating, "1e+22"},
      {"9223372036854775807", Kind::integer, "9223372036854775807"},
      // Integers past 64 bits stay integers, kept as written.
      {"9223372036854775808", Kind::integer, "9223372036854775808"},
      {"-9223372036854775809", Kind::integer, "-9223372036854775809"},
      {"18446744073709551616", Kind::integer, "18446744073709551616"},
      {"100000000000000000000000", Kind::integer, "100000000000000000000000"},
      {"[1,100000000000000000000000,\"100000000000000000000000\"]", Kind::array,
       "[1,100000000000000000000000,\"100000000000000000000000\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = parse(c.text);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(to_string(v), c.printed);
    EXPECT_EQ(parse(to_string(v)), v);
  }
  // An integer past the int64 range still gives a double through as_float, but is_int is false for
  // it.
  EXPECT_EQ(parse("9223372036854775808").as_float(), 9223372036854775808.0);
  EXPECT_FALSE(parse("9223372036854775808").is_int());
  // "1" and "1.0" are unequal Values because their kinds differ, yet as_number gives the same
  // number for both.
  EXPECT_NE(parse("1"), parse("1.0"));
  EXPECT_EQ(parse("1").as_number(), parse("1.0").as_number());
}

// Values built with Value::floating print with ".0" or an exponent, so they parse back as floats.
TEST(Json, BuiltFloatsPrintAsFloats) {
  struct Case {
    double d;
    const char* printed;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-3.0, "-3.0"},
      {1e15, "1e+15"},
      {123456.0, "123456.0"},
      {0.30000000000000004, "0.30000000000000004"},
      // JSON has no infinities or NaN.
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    std::string text = to_string(Value::floating(c.d));
    EXPECT_EQ(text, c.printed);
    // Only finite doubles can round-trip. Infinities and NaN print as null, which parses back as
    // null and not as a float.
    if (std::isfinite(c.d)) {
      Value back = parse(text);
      EXPECT_TRUE(back.is_float());
      EXPECT_EQ(back.as_float(), c.d);
    }
  }
}

// An object is a list of members, not a map. Order and duplicate keys are kept, the empty string
// is a valid key, and find returns the first match. On a value that is not an object, find returns
// nullptr.
TEST(Json, ObjectsKeepOrderAndDuplicatesAndFindTakesTheFirst) {
  Value v = parse("{\"b\":1,\"a\":2,\"b\":3,\"\":4}");
  ASSERT_EQ(v.members().size(), 4u);
  EXPECT_EQ(v.members()[0].key, "b");
  EXPECT_EQ(v.members()[1].key, "a");
  EXPECT_EQ(v.members()[2].key, "b");
  EXPECT_EQ(v.members()[2].value, Value::integer(3));
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->as_int(), 1);
  EXPECT_EQ(v.find("a")->as_int(), 2);
  EXPECT_EQ(v.find("")->as_int(), 4);
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(parse("[1]").find("b"), nullptr);
  EXPECT_EQ(Value::string("b").find("b"), nullptr);
}

TEST(Json, EscapesAreDecodedOnInput) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text).as_string(), c.decoded);
  }
  Value key = parse(R"({"k\u0000\n":1})");
  EXPECT_EQ(key.members()[0].key, std::string("k\0\n", 3));
  EXPECT_EQ(to_string(key), R"({"k\u0000\n":1})");
}

TEST(Json, StringsAreEscapedOnOutput) {
  struct Case {
    std::string raw;
    const char* printed;
  };
  const Case cases[] = {
      {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 would make text no reader accepts.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    std::string text = to_string(Value::string(c.raw));
    EXPECT_EQ(text, c.printed);
    EXPECT_NO_THROW(parse(text));
  }
  // write_string appends to out and does not replace it, as the leading "x" shows.
  std::string out = "x";
  write_string(out, "k\"");
  EXPECT_EQ(out, R"(x"k\"")");
}

// Every case must throw Parse_error, never crash or return a value. Some cases put a malformed
// number next to a number too large to hold, so keeping numbers as text must still check their
// neighbours. Depth one past max_depth is refused around an empty array, around a value and for
// objects.
TEST(Json, MalformedTextIsRefused) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"white space only", " \n"},
      {"truncated object", "{\"a\":1"},
      {"truncated array", "[1,2"},
      {"truncated string", "\"abc"},
      {"truncated literal", "tru"},
      {"truncated number", "-"},
      {"trailing garbage", "{} x"},
      {"two values", "1 2"},
      {"trailing comma", "[1,]"},
      {"missing colon", "{\"a\" 1}"},
      {"unquoted key", "{a:1}"},
      {"single quotes", "'a'"},
      {"bad escape", R"("\x")"},
      {"short unicode escape", R"("\u12")"},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udc00")"},
      {"raw control character", "\"a\nb\""},
      {"leading zero", "01"},
      {"leading plus", "+1"},
      {"bare fraction", ".5"},
      {"nan", "NaN"},
      // Numbers kept as text must not hide a malformed one next to them.
      {"leading zero beside a huge number", "[1e400,01]"},
      {"bare minus beside a huge integer", "[1" + std::string(30, '0') + ",-]"},
      {"huge number without exponent digits", "[1" + std::string(30, '0') + ",1e]"},
      {"invalid UTF-8 in string", "\"a\xff\""},
      {"overlong UTF-8", "\"\xc0\xaf\""},
      {"too deep", nested(max_depth + 1)},
      {"too deep around a value",
       std::string(max_depth + 1, '[') + "1" + std::string(max_depth + 1, ']')},
      {"too deep object", nested_objects(max_depth + 1)},
      {"embedded NUL", std::string("[1,\0 2]", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse(c.text), Parse_error);
  }
}

TEST(Json, NestingUpToTheLimitIsAccepted) {
  // Exactly max_depth levels parse and print back unchanged, both for arrays and for objects.
  EXPECT_EQ(to_string(parse(nested(max_depth))), nested(max_depth));
  EXPECT_EQ(to_string(parse(nested_objects(max_depth))), nested_objects(max_depth));
  // Even 100000 levels must end in Parse_error. The expected message is a fixed literal, so a
  // change to the limit or to the wording must also be made here.
  try {
    parse(nested(100000));
    FAIL() << "no Parse_error";
  } catch (const Parse_error& e) {
    EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 512 levels");
  }
}

// Acts as a small fuzz test. Any outcome other than a value or Parse_error fails it.
TEST(Json, ArbitraryBytesNeverCrash) {
  // Every prefix of valid text, and the text with each byte flipped, either
  // parses or raises Parse_error.
  std::string text =
      R"({"uid":12345,"name":"al\u00e9ce","score":-73.5e1,"tags":["a",[]],"n":null,"t":false})";
  // The loop runs n from 0 to text.size(), so the empty prefix and the full text are both tried.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    try {
      parse(text.substr(0, n));
    } catch (const Parse_error&) {
    }
  }
  // Flips each of the 8 bits of every byte, one at a time, which gives text.size() * 8 variants.
  // Any variant that still parses must round-trip through to_string.
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string t = text;
      t[i] = static_cast<char>(t[i] ^ (1 << bit));
      try {
        Value v = parse(t);
        EXPECT_EQ(parse(to_string(v)), v);
      } catch (const Parse_error&) {
      }
    }
  }
}

// rewrite must give exactly what parse then write give, and fail the same way.
TEST(Json, RewriteWritesWhatParsingAndWritingWould) {
  // Folds either the result or the Parse_error message into one string, so that success and
  // failure, including the exact message, compare in a single EXPECT_EQ.
  auto outcome_of = [](auto f) -> std::string {
    try {
      return "ok: " + f();
    } catch (const Parse_error& e) {
      return std::string("error: ") + e.what();
    }
  };
  // Compares rewrite with to_string(parse(text)) on the same input. The trace shows only the first
  // 80 characters, because some inputs are very long.
  auto check = [&](const std::string& text) {
    SCOPED_TRACE(text.substr(0, 80));
    const std::string expected = outcome_of([&] { return to_string(parse(text)); });
    std::string out;
    EXPECT_EQ(outcome_of([&] {
                out.clear();
                rewrite(out, text);
                return out;
              }),
              expected);
  };
  // The cases cover whitespace and a repeated key, the uint64 maximum, an integer below the int64
  // minimum, a 401-digit integer, escapes, the depth limit on both sides, truncated and empty
  // text, and a long run of leading whitespace.
  const std::string cases[] = {
      " { \"b\" : [ 1 , 2.50 , -0.0 , 1E2 ] , \"a\" : null , \"b\" : true } ",
      "18446744073709551615",
      "-9223372036854775809",
      "[1" + std::string(400, '0') + "]",
      R"("\u00e9\ud83d\ude00\/\u0000")",
      "\"caf\xc3\xa9\"",
      nested(max_depth),
      nested(max_depth + 1),
      nested_objects(max_depth + 1),
      "{\"a\":1",
      "",
      std::string(70000, ' ') + "[\"big\"]",
  };
  for (const std::string& text : cases) {
    check(text);
  }
  const std::string text =
      R"({"uid":12345,"name":"al\u00e9ce","score":-73.5e1,"tags":["a",[]],"n":null,"t":false})";
  // Every prefix of the sample, and every single-bit flip of it, must give the same outcome from
  // rewrite as from parse then write.
  for (std::size_t i = 0; i < text.size(); ++i) {
    check(text.substr(0, i));
    for (int bit = 0; bit < 8; ++bit) {
      std::string t = text;
      t[i] = static_cast<char>(t[i] ^ (1 << bit));
      check(t);
    }
  }
}

// Numbers no 64-bit integer or double holds pass through as written, by
// parse then write and by rewrite alike; all others print as before.
TEST(Json, NumbersPassThroughUnchanged) {
  struct Case {
    std::string text;
    // The compact form, by parse then to_string and by rewrite.
    std::string printed;
    Kind kind;
    // Whether the number (or, in an array or object, some number) keeps its
    // text.
    bool kept;
  };
  // Thirty digits, far past the uint64 range, so this number can only be kept as text.
  const std::string digits30 = "123456789012345678901234567890";
  // A number is kept when the value it reads as would not print back as the written value. For
  // example, "0.10000000000000001" reads as the double whose shortest form is "0.1", so it is
  // kept. "1.6e-323" reads as the same double as "1.5e-323", whose shortest form is "1.5e-323", so
  // only the former is kept. "0e400" and "1.0000000000000000000000" are exactly 0 and 1, so they
  // are held.
  const Case cases[] = {
      {"12345678901234567891", "12345678901234567891", Kind::integer, true},
      {"18446744073709551615", "18446744073709551615", Kind::integer, true},
      {"-9223372036854775809", "-9223372036854775809", Kind::integer, true},
      {"-10000000000000000000", "-10000000000000000000", Kind::integer, true},
      {digits30, digits30, Kind::integer, true},
      {"-" + digits30, "-" + digits30, Kind::integer, true},
      {"0.1234567890123456789", "0.1234567890123456789", Kind::floating, true},
      {"0.10000000000000001", "0.10000000000000001", Kind::floating, true},
      {"9007199254740993.0", "9007199254740993.0", Kind::floating, true},
      // Seventeen digits of pi, one more than the double's shortest form.
      {"3.1415926535897931", "3.1415926535897931", Kind::floating, true},
      {"1e-400", "1e-400", Kind::floating, true},
      {"-1e-400", "-1e-400", Kind::floating, true},
      {"4.9406564584124654e-324", "4.9406564584124654e-324", Kind::floating, true},
      {"1e400", "1e400", Kind::floating, true},
      {"-1e400", "-1e400", Kind::floating, true},
      {"1E+400", "1E+400", Kind::floating, true},
      {"1e-99999999999999999999", "1e-99999999999999999999", Kind::floating, true},
      {"1.6e-323", "1.6e-323", Kind::floating, true},
      {" 1e400 \n", "1e400", Kind::floating, true},
      // Held as before, and printed as before.
      {"9223372036854775807", "9223372036854775807", Kind::integer, false},
      {"-9223372036854775808", "-9223372036854775808", Kind::integer, false},
      {"0", "0", Kind::integer, false},
      {"-0", "0", Kind::integer, false},
      {"0.1", "0.1", Kind::floating, false},
      {"1.5", "1.5", Kind::floating, false},
      {"1e10", "1e+10", Kind::floating, false},
      {"2.5e-3", "0.0025", Kind::floating, false},
      {"1.0", "1.0", Kind::floating, false},
      {"-0.0", "-0.0", Kind::floating, false},
      {"0e400", "0.0", Kind::floating, false},
      {"5e-324", "5e-324", Kind::floating, false},
      {"1.7976931348623157e308", "1.7976931348623157e+308", Kind::floating, false},
      {"0.30000000000000004", "0.30000000000000004", Kind::floating, false},
      {"3.141592653589793", "3.141592653589793", Kind::floating, false},
      {"1.0000000000000000000000", "1.0", Kind::floating, false},
      {"9007199254740992.0", "9007199254740992.0", Kind::floating, false},
      {"123456789012345.6", "123456789012345.6", Kind::floating, false},
      {"0.12345678901234", "0.12345678901234", Kind::floating, false},
      {"1e-300", "1e-300", Kind::floating, false},
      {"1e-310", "1e-310", Kind::floating, false},
      {"1.5e-323", "1.5e-323", Kind::floating, false},
      {" 0.5\t", "0.5", Kind::floating, false},
      // Nested, next to strings, keys and numbers that hold their values.
      {"[1,12345678901234567891,{\"a\":1e400,\"b\":[0.1,1e-400]},-0.0]",
       "[1,12345678901234567891,{\"a\":1e400,\"b\":[0.1,1e-400]},-0.0]", Kind::array, true},
      {R"( [ "-12" , "x1e400" , {"1" : 0.1234567890123456789 , "2":7} , 1e-400 ] )",
       R"(["-12","x1e400",{"1":0.1234567890123456789,"2":7},1e-400])", Kind::array, true},
      {R"({"a":[1e400,0.5,7,18446744073709551615,-1e400,"1e400",2.5e-3]})",
       R"({"a":[1e400,0.5,7,18446744073709551615,-1e400,"1e400",0.0025]})", Kind::object, true},
      {"[0.1234567890123456789," + digits30 + ",5,1e10]",
       "[0.1234567890123456789," + digits30 + ",5,1e+10]", Kind::array, true},
      {"[1,-2,0.5,1e10,\"3\"]", "[1,-2,0.5,1e+10,\"3\"]", Kind::array, false},
  };
  // The lambda takes itself as a parameter so that it can recurse. It returns true if any number
  // at any depth is kept as text.
  auto some_text = [](auto& self, const Value& v) -> bool {
    if (v.is_array()) {
      for (const Value& x : v.items()) {
        if (self(self, x)) {
          return true;
        }
      }
      return false;
    }
    if (v.is_object()) {
      for (const Member& m : v.members()) {
        if (self(self, m.value)) {
          return true;
        }
      }
      return false;
    }
    return v.is_number_text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parse(c.text);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(to_string(v), c.printed);
    EXPECT_EQ(some_text(some_text, v), c.kept);
    // rewrite appends, so the "x" prefix must survive in front of the printed form.
    std::string out = "x";
    rewrite(out, c.text);
    EXPECT_EQ(out, "x" + c.printed);
    // Parsing the printed form must give a value equal to the original, so passing kept text along
    // does not change equality.
    EXPECT_EQ(parse(c.printed), v);
    if (v.is_number()) {
      // A number kept as text prints as that text.
      EXPECT_EQ(Value::number(c.printed), v);
      // A kept number is never an int, even when it is written as an integer, and every number is
      // exactly one of int or float.
      EXPECT_EQ(v.is_int(), !c.kept && c.kind == Kind::integer);
      EXPECT_EQ(v.is_float(), !v.is_int());
      if (c.kept && v.is_number_text()) {
        EXPECT_EQ(v.number_text(), c.printed);
      }
    }
  }
}

TEST(Json, NumbersKeptAsTextReadAsTheNearestDouble) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double nearest;
  };
  const Case cases[] = {
      {"12345678901234567891", 12345678901234567891.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"0.1234567890123456789", 0.1234567890123456789},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parse(c.text);
    ASSERT_TRUE(v.is_number_text());
    EXPECT_EQ(v.as_float(), c.nearest);
    EXPECT_EQ(v.as_number(), c.nearest);
  }
  EXPECT_TRUE(std::signbit(parse("-1e-400").as_float()));
}

// Value::number reads exactly one JSON number with nothing around it. Unlike parse, it refuses
// leading or trailing spaces, and it refuses a quoted string.
TEST(Json, NumberReadsOneNumberAsParseDoes) {
  EXPECT_EQ(Value::number("3"), Value::integer(3));
  EXPECT_EQ(Value::number("-3.5e0"), Value::floating(-3.5));
  // The ".0" survives because no double holds this integer part, so the number is kept as written.
  EXPECT_EQ(to_string(Value::number("12345678901234567891.0")), "12345678901234567891.0");
  const char* malformed[] = {"",   " 1",  "1 ",  "01",   "-",   "+1",  "1.",   ".5",
                             "1e", "1e+", "--1", "0x10", "NaN", "1,2", "\"1\""};
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Value::number(text), Parse_error);
  }
}

// exact_int gives the integer when a number is integral and within int64, and nullopt otherwise.
// It works on floating values too, for example "1.5e1" gives 15. Kept text is not rounded through
// a double, so "9007199254740993.0" and the int64 maximum come back exact.
TEST(Json, ExactIntIsTheIntegerOfAnIntegralNumberInRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> exact;
  };
  const Case cases[] = {
      {"3", 3},
      {"3.0", 3},
      {"-0.0", 0},
      {"1.5e1", 15},
      {"3.5", std::nullopt},
      {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808.0", std::nullopt},
      // Kept as text, so not rounded on the way.
      {"9007199254740993.0", 9007199254740993},
      {"9223372036854775807.0", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808.00000000000", std::numeric_limits<std::int64_t>::min()},
      {"1234567890123456780e-1", 123456789012345678},
      {"-9223372036854775809.0", std::nullopt},
      {"12345678901234567.5", std::nullopt},
      {"12345678901234567891", std::nullopt},
      {"1e400", std::nullopt},
      {"1e-400", std::nullopt},
      {"\"3\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text).exact_int(), c.exact);
  }
}

TEST(Json, EqualityIsStructural) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.00", true},
      {"0.0", "-0.0", true},
      {"null", "false", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"b\"", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {"{\"a\":1,\"b\":2}", "{\"a\":1,\"b\":2}", true},
      {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", false},
      {"{\"a\":1}", "{\"a\":1.0}", false},
      {"{\"a\":1}", "{\"a\":1,\"a\":1}", false},
      {"{}", "[]", false},
      // Numbers kept as text compare by value, and only with each other.
      {"1e400", "1e400", true},
      {"1e400", "10E+399", true},
      {"1e400", "1e401", false},
      {"1e400", "-1e400", false},
      {"0.1234567890123456789", "0.12345678901234567890", true},
      {"12345678901234567891", "12345678901234567892", false},
      {"12345678901234567891", "12345678901234567891.0", false},
      {"1e-400", "0.0", false},
      {"9007199254740993.0", "9007199254740992.0", false},
      {"[12345678901234567891]", "[12345678901234567891]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Each pair is checked both ways, so equality must be symmetric.
    EXPECT_EQ(parse(c.a) == parse(c.b), c.equal);
    EXPECT_EQ(parse(c.b) == parse(c.a), c.equal);
  }
}

TEST(Json, BuiltValuesMatchParsedOnes) {
  Value built = Value::object({
      {"s", Value::string("x")},
      {"l", Value::array(
                {Value::integer(1), Value::floating(2.5), Value::null(), Value::boolean(false)})},
      {"o", Value::object({})},
  });
  EXPECT_EQ(built, parse(R"({"s":"x","l":[1,2.5,null,false],"o":{}})"));
  EXPECT_EQ(to_string(built), R"({"s":"x","l":[1,2.5,null,false],"o":{}})");
  Value copy = built;
  // A copy shares its members with the original: the same address comes back, so copying does not
  // duplicate the container.
  EXPECT_EQ(&copy.members(), &built.members());
  // A default-constructed Value is null and equal to parsed "null".
  EXPECT_TRUE(Value().is_null());
  EXPECT_EQ(Value(), parse("null"));
}

TEST(Json, CopiesMovesAndAssignmentsKeepValues) {
  // Short strings live inside the value, long ones and containers on the
  // heap: every pairing of the two is assigned both ways.
  const Value samples[] = {
      Value(),
      Value::boolean(true),
      Value::integer(-5),
      Value::floating(2.5),
      Value::string("short"),
      Value::string(std::string(100, 'l')),
      parse("1e400"),
      parse("123456789012345678901234567890"),
      parse(R"([1,"x",{"k":"a long string value, well past any inline limit"}])"),
      parse(R"({"a":[true],"b":"c"})"),
  };
  for (const Value& a : samples) {
    for (const Value& b : samples) {
      SCOPED_TRACE(to_string(a) + " = " + to_string(b));
      Value copy = a;
      EXPECT_EQ(copy, a);
      copy = b;
      EXPECT_EQ(copy, b);
      Value moved = std::move(copy);
      EXPECT_EQ(moved, b);
      // A Value that has been moved from is left null.
      EXPECT_TRUE(copy.is_null());
      copy = a;
      moved = std::move(copy);
      EXPECT_EQ(moved, a);
    }
    // Self-assignment through a reference must leave the value intact.
    Value self = a;
    const Value& alias = self;
    self = alias;
    EXPECT_EQ(self, a);
  }
  // Assigning a value a part of itself must not free the part first.
  Value v = parse(R"({"inner":{"deep":["a string long enough to sit on the heap"]}})");
  // The right-hand side lives inside v, so the assignment must take it before it releases v's old
  // contents.
  v = *v.find("inner");
  EXPECT_EQ(to_string(v), R"({"deep":["a string long enough to sit on the heap"]})");
  v = v.find("deep")->items()[0];
  EXPECT_EQ(v.as_string(), "a string long enough to sit on the heap");
}

TEST(Json, BigTextAndManyThreadsParse) {
  std::string big = "[";
  for (int i = 0; i < 50000; ++i) {
    big += "{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(i % 40, 'x') + "\"},";
  }
  big += "null]";
  Value v = parse(big);
  // 50000 objects plus the closing null give 50001 items. Because the input is already compact, it
  // must print back unchanged.
  ASSERT_EQ(v.items().size(), 50001u);
  EXPECT_EQ(v.items()[49999].find("i")->as_int(), 49999);
  EXPECT_EQ(to_string(v), big);

  // Each std::jthread joins when the vector is destroyed at the end of the test, so all four
  // threads parse at the same time and finish before the test returns.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":[" + std::to_string(i) + "]}";
        EXPECT_EQ(to_string(parse(text)), text);
      }
    });
  }
}

}  // namespace
}  // namespace language::json
