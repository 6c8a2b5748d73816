/*
 * Pins down what parse_json_value accepts, which kind of value it makes and the exact error text
 * with line and column. Numbers get the most attention: they are checked as converted values, as
 * text under numbers_as_text, and with only the unrepresentable ones kept as text under
 * out_of_range_as_text. Results are often compared with a second parse or with write_compact, so a
 * change in the writer can show up here too. The last test covers the overload that also reports
 * whether the text merely stopped too soon.
 */
#include "lib/json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/json/write.h"

namespace quillet::json {
namespace {

// The kind follows from the spelling and the size. Integers without a sign are U64 up to 2^64-1,
// negative ones I64 down to -2^63, and one step beyond either becomes F64. A fraction or an
// exponent makes F64 even for a whole number such as 1e2.
TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"0", Kind::U64},
      {"18446744073709551615", Kind::U64},
      {"18446744073709551616", Kind::F64},
      {"-1", Kind::I64},
      {"-9223372036854775808", Kind::I64},
      {"-9223372036854775809", Kind::F64},
      {"-0", Kind::F64},
      {"1.0", Kind::F64},
      {"1e2", Kind::F64},
      {"2E-3", Kind::F64},
  };
  for (const auto& c : cases) {
    auto v = parse_json_value(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // "-0" is F64 because an integer can't hold the sign. signbit is needed because -0.0 compares
  // equal to 0.0.
  EXPECT_TRUE(std::signbit(parse_json_value("-0")->as_f64()));
  EXPECT_EQ(parse_json_value("18446744073709551615")->as_u64(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse_json_value("-9223372036854775808")->as_i64(),
            std::numeric_limits<int64_t>::min());
  // Decimal text is read with correct rounding.
  EXPECT_EQ(parse_json_value("0.1")->as_f64(), 0.1);
  EXPECT_EQ(parse_json_value("2.2250738585072011e-308")->as_f64(), 2.2250738585072011e-308);
  EXPECT_EQ(parse_json_value("1.7976931348623157e308")->as_f64(), 1.7976931348623157e308);
}

// Zeros written with many digits or a large negative exponent once read as tiny
// non-zero numbers of either sign (a fuzzer found it); long and borderline
// decimals stay correctly rounded.
TEST(JsonParse, DecimalsReadExactlyWhateverTheirDigits) {
  // Thirty zeros after the point followed by a 1 put that digit in the 31st place, hence the 1e-31
  // in the table.
  const std::string zeros(30, '0');
  struct Case {
    std::string text;
    double value;
  } cases[] = {
      {"0." + zeros, 0.0},
      {"-0." + zeros, -0.0},
      {"0e-30", 0.0},
      {"-0E-400", -0.0},
      {"0." + zeros + "e5", 0.0},
      {"0." + zeros + "1", 1e-31},
      {"1e23", 1e23},
      {"8.98846567431158e307", 8.98846567431158e307},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"9007199254740993.0", 9007199254740992.0},
      {"9007199254740995.0", 9007199254740996.0},
  };
  // Some rows sit on rounding borders. 9007199254740993 is 2^53+1, halfway between two doubles,
  // and goes to the even one, ...992; ...995 goes up to ...996 by the same rule.
  // 2.4703282292062328e-324 is just over half the smallest double and so becomes that double, not
  // zero.
  for (const auto& c : cases) {
    // The number is tried alone, before a bracket and before a space, so its end is found once at
    // the end of the text and twice by the character after it.
    for (const std::string& text : {c.text, "[" + c.text + "]", "{\"n\": " + c.text + " }"}) {
      auto v = parse_json_value(text);
      ASSERT_TRUE(v.ok()) << text << ": " << v.error();
      const Value& n = v->is_array() ? v->as_array().at(0) : v->is_object() ? *v->find("n") : *v;
      ASSERT_EQ(n.kind(), Kind::F64) << text;
      EXPECT_EQ(n.as_f64(), c.value) << text;
      // The equality above can't tell -0.0 from 0.0, so the sign is compared separately.
      EXPECT_EQ(std::signbit(n.as_f64()), std::signbit(c.value)) << text;
    }
  }
}

// Another program's numbers that are really text ("3.50", "007"-like spellings
// with exponents or trailing zeros) are kept as it printed them, wherever they
// stand; by default they are numbers as ever.
TEST(JsonParse, NumbersAsTextKeepTheirSpelling) {
  const ParseOptions as_text{.numbers_as_text = true};
  for (const char* number : {"3.50", "10.10", "1e05", "1E+3", "2e-3", "-3", "2024", "0", "-0", "0.0",
                             "18446744073709551616", "-9223372036854775809", "0.000000000000000000000000000001"}) {
    // Puts the number in a member, in an array and in a nested object, next to a string that looks
    // like a number, a boolean and a null, which have to come out unchanged.
    const std::string doc = std::string("{\"n\":") + number + ",\"a\":[\"x\"," + number + ",{\"m\":" + number +
                            "}],\"s\":\"1.50\",\"b\":true,\"z\":null}";
    for (const std::string& text : {std::string(number), doc}) {
      auto v = parse_json_value(text, as_text);
      ASSERT_TRUE(v.ok()) << text << ": " << v.error();
      if (!v->is_object()) {
        EXPECT_EQ(*v, Value(number)) << text;
        continue;
      }
      // The expected output is the same document with quotes around each number; 3.50 must come
      // back as "3.50", not as "3.5".
      const std::string quoted = std::string("\"") + number + "\"";
      EXPECT_EQ(write_compact(*v), "{\"n\":" + quoted + ",\"a\":[\"x\"," + quoted + ",{\"m\":" + quoted +
                                       "}],\"s\":\"1.50\",\"b\":true,\"z\":null}")
          << text;
    }
    // Without the option the same spelling is still a number, so the setting doesn't carry over
    // from one call to the next.
    auto parsed = parse_json_value(number);
    ASSERT_TRUE(parsed.ok()) << number;
    EXPECT_TRUE(parsed->is_number()) << number;
  }
  // A number's text ends where its grammar does, whatever follows it.
  auto tight = parse_json_value("[1.50,-2]", as_text);
  ASSERT_TRUE(tight.ok()) << tight.error();
  EXPECT_EQ(*tight, Value(Array{Value("1.50"), Value("-2")}));
  // Past the range of doubles only a number that is converted is wrong: as text it is
  // kept like any other, and a later fault is still told where it stands.
  const std::string huge(310, '9');
  // Default parsing refuses by spelling and not just by value: 0e309 is zero and still counts as
  // out of range.
  for (const std::string& number : {std::string("1e400"), std::string("-2.5E+999"), std::string("0e309"), huge,
                                    huge + ".5e-3"}) {
    auto parsed = parse_json_value(number);
    ASSERT_FALSE(parsed.ok()) << number;
    EXPECT_EQ(parsed.error(), "number out of range at line 1 column 1") << number;
    auto kept = parse_json_value("{\"t\":[\"x\"," + number + "],\"n\":" + number + ",\"s\":\"1e400\"}", as_text);
    ASSERT_TRUE(kept.ok()) << number << ": " << kept.error();
    EXPECT_EQ(write_compact(*kept), "{\"t\":[\"x\",\"" + number + "\"],\"n\":\"" + number + "\",\"s\":\"1e400\"}");
  }
  // Both numbers are too large, yet the error is about the comma: the bracket after it is the 17th
  // character, and the column counts the numbers as they were written.
  auto later = parse_json_value("[1e400,1.5e999 ,]", as_text);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "trailing comma at line 1 column 17");
  // A malformed number fails where it stands, as when converted.
  for (const std::string& text : {std::string("-e000e0000!"), std::string("[-e400]"), std::string("[1.e400]"),
                                  std::string("[01e400]"), std::string("[1e400E]"), std::string("[1e400.5]"),
                                  huge + "E", huge + "."}) {
    // The expected error is taken from a default parse of the same text, so the two modes can't
    // drift apart in wording or position.
    auto kept = parse_json_value(text, as_text);
    ASSERT_FALSE(kept.ok()) << text;
    EXPECT_EQ(kept.error(), parse_json_value(text).error()) << text;
  }
}

// Converted numbers as without options; only one past the range of doubles, which
// would fail the whole document, is kept as it stands. A long document is read in
// chunks, so one there is checked too.
TEST(JsonParse, NumbersPastTheRangeOfDoublesAsTextAndTheOthersConverted) {
  const ParseOptions options{.out_of_range_as_text = true};
  const std::string huge(310, '9');
  for (const std::string& number : {std::string("1e400"), std::string("-2.5E+999"), huge}) {
    auto kept = parse_json_value("{\"t\":[\"x\"," + number + "],\"n\":" + number + "}", options);
    ASSERT_TRUE(kept.ok()) << number << ": " << kept.error();
    EXPECT_EQ(write_compact(*kept), "{\"t\":[\"x\",\"" + number + "\"],\"n\":\"" + number + "\"}");
  }
  // Numbers spelt in range for the parser (a long one, an exponent of three digits)
  // keep their own value.
  for (const std::string& number : {std::string("1e100"), std::string("2.5E+300"), std::string("1.50"),
                                    std::string("12"), std::string("-3"), std::string("-0"), std::string(300, '9'),
                                    std::string(305, '9') + "e-10", std::string("1e-400")}) {
    // The number parsed alone is the reference. Next to 1e400, which would fail the document
    // without the option, it must still give an equal value and not turn into text.
    auto plain = parse_json_value(number);
    ASSERT_TRUE(plain.ok()) << number << ": " << plain.error();
    auto converted = parse_json_value("[" + number + ",1e400]", options);
    ASSERT_TRUE(converted.ok()) << number << ": " << converted.error();
    EXPECT_EQ(converted->as_array()[0], *plain) << number;
    EXPECT_EQ(converted->as_array()[1], Value("1e400")) << number;
  }
  // Unlike the default parse, which refuses this spelling, the option yields the number 0.0 and
  // not the text.
  auto zero = parse_json_value("[0e309]", options);
  ASSERT_TRUE(zero.ok()) << zero.error();
  EXPECT_EQ(zero->as_array()[0], Value(0.0));

  // Over a megabyte of "1.5," comes before the large number. Items 0 to 299999 are 1.5, item
  // 300000 is the text, and 1e100 and "end" follow, which makes 300003.
  std::string long_doc = "[";
  for (int i = 0; i < 300000; ++i) long_doc += "1.5,";
  long_doc += "1e400,1e100,\"end\"]";
  auto long_parsed = parse_json_value(long_doc, options);
  ASSERT_TRUE(long_parsed.ok()) << long_parsed.error();
  const Array& items = long_parsed->as_array();
  ASSERT_EQ(items.size(), 300003u);
  EXPECT_EQ(items[299999], Value(1.5));
  EXPECT_EQ(items[300000], Value("1e400"));
  EXPECT_EQ(items[300001], *parse_json_value("1e100"));
  // Finding the message at index 0 makes this a test of the beginning only; the column is left
  // open.
  EXPECT_EQ(parse_json_value(long_doc).error().rfind("number out of range at line 1 column ", 0), 0u);

  auto later = parse_json_value("[1e400,1.5e999 ,]", options);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "trailing comma at line 1 column 17");
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse_json_value(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€😀", ""])");
  ASSERT_TRUE(v.ok()) << v.error();
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "é€😀");
  EXPECT_EQ(a[2].as_string(), "é€😀");
  EXPECT_EQ(a[3].as_string(), "");
  auto nul = parse_json_value(R"("a\u0000b")");
  ASSERT_TRUE(nul.ok());
  // The explicit length keeps the zero byte and what follows it; a plain literal would end at "a".
  EXPECT_EQ(nul->as_string(), std::string("a\0b", 3));
}

// 127 levels are accepted and the 128th is refused at the bracket that opens it. Each object
// prefix has five characters, so 127 of them fill 635 columns and the 128th brace is at 636. Those
// objects are never closed, which shows that the limit is reported before the end of the text is
// reached.
TEST(JsonParse, NestingLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_value(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_json_value(deep).error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_json_value(objects).error(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonParse, MalformedTextMessagesAndPositions) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"trux", "expected ident at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"[-x]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      // One leading zero only.
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"[00]", "invalid number at line 1 column 3"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {"[10 1]", "expected `,` or `]` at line 1 column 5"},
      {"0 1", "trailing characters at line 1 column 3"},
      // A number ends where its grammar does.
      {"1.5.3", "trailing characters at line 1 column 4"},
      {"1-2", "trailing characters at line 1 column 2"},
      {"2e5e5", "trailing characters at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n  x", "trailing characters at line 2 column 3"},
      {std::string("[1]\0", 4), "trailing characters at line 1 column 4"},
      {"{\n  \"a\": [1,\n    2,,\n  ]\n}", "expected value at line 3 column 7"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
  };
  // Numbers kept as text are read by the same grammar and told wrong alike.
  for (const ParseOptions options : {ParseOptions{}, ParseOptions{.numbers_as_text = true}}) {
    for (const auto& c : cases) {
      auto r = parse_json_value(c.text, options);
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text << (options.numbers_as_text ? " (numbers as text)" : "");
    }
  }
  // A trailing surrogate alone is told just after its escape, as a leading one is.
  struct Lone {
    std::string text;
    std::string error;
  } lone[] = {
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"(["ok", "a\\udc00\ud83d\ude00\n\uDFFF"])",
       "lone leading surrogate in hex escape at line 1 column 36"},
  };
  for (const auto& c : lone) {
    auto r = parse_json_value(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Form feed, which C's isspace accepts, and the no-break space U+00A0 are both refused.
TEST(JsonParse, WhitespaceIsTheFourJsonCharactersOnly) {
  EXPECT_TRUE(parse_json_value(" \t\r\n[ 1 ,\n2 ] \n").ok());
  EXPECT_FALSE(parse_json_value("\f1").ok());
  EXPECT_FALSE(parse_json_value("\xC2\xA0" "1").ok());
}

// A document cut at a line break must be told from a wrong one: only the first
// kind may be completed by the text that follows.
TEST(JsonParse, EndedEarlyOnlyWhenTheTextStopsInsideTheValue) {
  // "tru" and "1." could still become valid with more text, so they count as ended early. "nul!"
  // and "[1,]" are wrong whatever follows, and in {"a":1}} the value was already complete.
  struct Case {
    const char* text;
    bool ended_early;
  } cases[] = {
      {"{\"a\":", true},         {"{\"a\":1", true},  {"{\"a\":1,", true}, {"[", true},
      {"[1,", true},               {"{", true},         {"{\"a\"", true},   {"\"ab", true},
      {"\"a\\", true},            {"tru", true},       {"-", true},        {"1.", true},
      {"", true},                  {"  ", true},        {"{\"a\" 1}", false}, {"[1 2", false},
      {"{\"a\":1}}", false},       {"nul!", false},     {"[1,]", false},    {"{\"a\":\"\x01\"}", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so a parse that never sets the flag fails the
    // check.
    bool ended_early = !c.ended_early;
    auto v = parse_json_value(c.text, ended_early);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(ended_early, c.ended_early) << c.text << ": " << v.error();
  }
  // Starts as true because a successful parse has to clear the flag, not just leave it alone.
  bool ended_early = true;
  EXPECT_TRUE(parse_json_value("{\"a\":[1,2]}", ended_early).ok());
  EXPECT_FALSE(ended_early);
}

}  // namespace
}  // namespace quillet::json
