/*
 * Pins the exact text the JSON writer produces: string escapes, number formats, and compact and
 * pretty layout. Most tests build or parse a value and compare its written form with a literal,
 * while the number tests drive a Writer directly. Several then parse the output again, since text
 * that looks right must also read back to the same value. The last test covers the error state a
 * Writer carries along while it goes on writing.
 */
#include "lib/json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/json/messages.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"

namespace quillet::json {
namespace {

std::string double_text(double d) {
  Writer w;
  w.double_value(d);
  return w.take();
}

// Floats need a path of their own: 0.1f widened to double would print as 0.10000000149011612, not
// 0.1.
std::string float_text(float f) {
  Writer w;
  w.float_value(f);
  return w.take();
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(write_compact(Value("\t\x01\xC3\xA9")), "\"\\t\\u0001\xC3\xA9\"");
  EXPECT_EQ(write_compact(Value("line\nquote\"tab\tback\\")), R"("line\nquote\"tab\tback\\")");
  // Only quotes, backslashes and characters below 0x20 are escaped, so 0x7f and "/" go out as they
  // are.
  EXPECT_EQ(write_compact(Value("\b\f\r\x1f\x7f/")), "\"\\b\\f\\r\\u001f\x7f/\"");
  // The length is given because a plain C string would end at the zero byte and be empty.
  EXPECT_EQ(write_compact(Value(std::string("\0", 1))), R"("\u0000")");
  EXPECT_EQ(write_compact(Value("\xE2\x82\xAC\xF0\x9F\x98\x80")), "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"");
}

TEST(JsonWrite, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  auto written = [](std::string_view bytes) { return write_compact(Value(bytes)); };
  auto quoted = [](std::initializer_list<std::string_view> parts) {
    std::string s = "\"";
    for (auto p : parts) s += p;
    s += '"';
    return s;
  };
  const std::string_view fffd = "\xEF\xBF\xBD";
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  EXPECT_EQ(written("a\xff" "b"), quoted({"a", fffd, "b"}));
  EXPECT_EQ(written("\xC3"), quoted({fffd}));                          // cut short
  // Each byte gets its own replacement: 0xED may not be followed by 0xA0, and neither 0xA0 nor
  // 0x80 can start a sequence.
  EXPECT_EQ(written("\xED\xA0\x80"), quoted({fffd, fffd, fffd}));     // surrogate
  EXPECT_EQ(written("\xC0\xAF"), quoted({fffd, fffd}));                // overlong
  const std::string x13(13, 'x'), y9(9, 'y');
  // The four-byte character fills bytes 13 to 16, so it crosses a 16-byte boundary and must stay
  // whole. The stray 0x80 comes later, at byte 26, with a tab to escape right after it.
  std::string long_text = x13 + "\xF0\x9F\x98\x80" + y9 + "\x80\t";
  EXPECT_EQ(written(long_text), quoted({x13, "\xF0\x9F\x98\x80", y9, fffd, "\\t"}));
  // What is written always parses back.
  EXPECT_TRUE(parse_json_value(written(long_text)).ok());
}

TEST(JsonWrite, Doubles) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789.125, "123456789.125"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  // Plain digits run from 0.00001 up to below 1e16, and an exponent is used outside that range. A
  // whole number keeps ".0", so that it reads back as a float and not as an integer. NaN and the
  // infinities have no JSON form and become null.
  for (const auto& c : cases) EXPECT_EQ(double_text(c.d), c.text) << c.text;
  // Every finite double reads back to itself.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3e200, 6.02214076e23, 9007199254740993.0, 4.9e-324}) {
    auto back = parse_json_value(double_text(d));
    ASSERT_TRUE(back.ok());
    // The comparison is with the stored double, not the source literal: 9007199254740993.0 is 2^53
    // + 1, which a double cannot hold, so d is already 9007199254740992.
    EXPECT_EQ(back->as_f64(), d) << double_text(d);
  }
}

TEST(JsonWrite, Floats) {
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(16777216.0f), "16777216.0");
  EXPECT_EQ(float_text(1e12f), "1000000000000.0");
  // Floats switch to an exponent at other points than doubles: 1e13 already has one, while 1e-6 is
  // still written out.
  EXPECT_EQ(float_text(1e13f), "1e13");
  EXPECT_EQ(float_text(1e-5f), "0.00001");
  EXPECT_EQ(float_text(1e-6f), "0.000001");
  EXPECT_EQ(float_text(1e-7f), "1e-7");
  EXPECT_EQ(float_text(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(JsonWrite, FoundFloatsShowWithoutExponent) {
  EXPECT_EQ(display_double(1.0), "1.0");
  EXPECT_EQ(display_double(1.5), "1.5");
  EXPECT_EQ(display_double(-0.0), "-0.0");
  EXPECT_EQ(display_double(1e-7), "0.0000001");
  EXPECT_EQ(display_double(1e21), "1000000000000000000000.0");
  // The largest double has 309 digits before the point: its 17 shortest round-trip digits, then
  // 292 zeros rather than the exact binary value.
  EXPECT_EQ(display_double(1.7976931348623157e308),
            "17976931348623157" + std::string(292, '0') + ".0");
}

TEST(JsonWrite, CompactAndPrettyLayout) {
  auto v = parse_json_value(
      R"({"id":"a","words":["x","y"],"empty":{},"none":[],"n":{"k":null,"t":true,"i":-3,"u":7}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_compact(*v),
            R"({"id":"a","words":["x","y"],"empty":{},"none":[],"n":{"k":null,"t":true,"i":-3,"u":7}})");
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"words\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"n\": {\n"
            "    \"k\": null,\n"
            "    \"t\": true,\n"
            "    \"i\": -3,\n"
            "    \"u\": 7\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value(Array{})), "[]");
  // An empty container stays on one line even as an element of a broken-up array.
  EXPECT_EQ(write_pretty(Value(Array{Value(Array{}), Value(1)})), "[\n  [],\n  1\n]");
  EXPECT_EQ(write_pretty(Value("s")), "\"s\"");
}

TEST(JsonWrite, ObjectsKeepInsertionOrderAndRoundTrip) {
  // The text is already in the writer's own form, with lower-case hex and no spaces, so it can be
  // compared byte for byte. The key order and the sign of -0.0 must survive as well.
  std::string text = R"({"z":1,"a":[1.5,-0.0,"\u001f"],"m":{"y":null,"b":false}})";
  auto v = parse_json_value(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_compact(*v), text);
}

TEST(JsonWrite, FailureIsRecordedOnceAndWritingGoesOn) {
  Writer w;
  w.begin_array();
  w.fail("first");
  w.fail("second");
  // A failure leaves no trace in the text: the 1 follows the bracket with no comma, and the array
  // still closes. Callers therefore have to ask ok(), as the text alone does not tell.
  w.uint_value(1);
  w.end_array();
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "first");
  EXPECT_EQ(w.str(), "[1]");
}

}  // namespace
}  // namespace quillet::json
