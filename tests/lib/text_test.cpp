/*
 * Checks the text helpers: whitespace collapsing, UTF-8 counting and validation, replacement,
 * quoting, number and UUID recognition, and timestamp formatting. The tests share no state, and
 * several loop over a table of inputs and expected results. Non-ASCII input is mostly spelled as
 * byte escapes, which makes the exact encoding, broken sequences included, part of each case.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillet {
namespace {

TEST(Text, CollapseWhitespace) {
  struct Case {
    std::string bytes, collapsed;
  };
  // Literals such as "\x80" "b" are split because a hex escape swallows every hex digit after it,
  // and b and c are hex digits. In the last row each invalid byte becomes its own U+FFFD (EF BF
  // BD), so two bad bytes give two replacements.
  for (const Case& c : std::vector<Case>{
           {"  Error:   File not found\r\n", "Error: File not found"},
           {"", ""},
           {"\t\v\f \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", ""},
           {"a\xE3\x80\x80" "b\xC2\xA0\xC2\xA0" "c", "a b c"},
           {"\xE2\x80\x8B" "zero-width is no space", "\xE2\x80\x8B" "zero-width is no space"},
           {"bad\xFF\xFE bytes", "bad\xEF\xBF\xBD\xEF\xBF\xBD bytes"},
       }) {
    EXPECT_EQ(collapse_whitespace(c.bytes), c.collapsed) << c.bytes;
  }
  EXPECT_EQ(split_unicode_whitespace(" a  b\n"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(Text, ScalarCountsAndPrefixes) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xFF" "b";  // a, é, 😀, a stray byte, b
  // The text is 9 bytes long but counts as 5, since the stray byte counts as one. A prefix of 3
  // therefore ends after 1 + 2 + 4 = 7 bytes and never splits a character.
  EXPECT_EQ(utf8_scalar_count(text), 5u);
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix(text, 99), text);
  EXPECT_EQ(utf8_prefix(text, 0), "");
}

TEST(Text, ReplaceEvery) {
  // Inserted text is not scanned again, so a value holding `find` cannot loop.
  EXPECT_EQ(replace_every("a{x}b{x}", "{x}", "{x}{x}"), "a{x}{x}b{x}{x}");
  // Matches are taken left to right without overlap: "aa" is found at 0 and 2, not at 1.
  EXPECT_EQ(replace_every("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replace_every("text", "", "z"), "text");
  EXPECT_EQ(replace_every("", "x", "y"), "");
}

TEST(Text, DebugQuoted) {
  struct Case {
    std::string text, quoted;
  };
  // The second row needs its length, 12, because it contains a NUL. It also puts a backslash
  // followed by the digit 0 right before that NUL: the first must come out as \\0 and the second
  // as \0, or the two could not be told apart. The last two rows pass a combining accent and an
  // invalid byte through unchanged.
  for (const Case& c : std::vector<Case>{
           {"plain caf\xC3\xA9", "\"plain caf\xC3\xA9\""},
           {std::string("q\"b\\0\0t\tr\rn\n", 12), R"("q\"b\\0\0t\tr\rn\n")"},
           {"\x01\x7F\xC2\x85", R"("\u{1}\u{7f}\u{85}")"},
           // No-break and ideographic spaces, zero-width space, line separator, private use.
           {"\xC2\xA0\xE3\x80\x80\xE2\x80\x8B\xE2\x80\xA8\xEE\x80\x80", R"("\u{a0}\u{3000}\u{200b}\u{2028}\u{e000}")"},
           {"\xF0\x9F\x98\x80 \xCC\x81", "\"\xF0\x9F\x98\x80 \xCC\x81\""},
           {"\xFF", "\"\xFF\""},
       }) {
    EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
  }
}

TEST(Text, DecimalFloatGrammar) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The whole text must match, so surrounding spaces are refused rather than skipped. A dot needs
  // a digit on at least one side. A value too large for a double, such as 1e400, becomes an
  // infinity of the same sign instead of a failure.
  for (const Case& c : std::vector<Case>{
           {"0", 0.0}, {"12.5", 12.5}, {"+3", 3.0}, {"-0.25", -0.25}, {".5", 0.5}, {"5.", 5.0},
           {"1e3", 1000.0}, {"1E-2", 0.01}, {"2.5e+1", 25.0}, {"inf", inf}, {"-Infinity", -inf},
           {"1e400", inf}, {"-1e400", -inf}, {"", std::nullopt}, {"+", std::nullopt}, {".", std::nullopt},
           {"1e", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
           {"1,5", std::nullopt}, {"--1", std::nullopt}, {"nan(1)", std::nullopt}, {"e5", std::nullopt},
       }) {
    EXPECT_EQ(parse_decimal_f64(c.text), c.value) << c.text;
  }
  // NaN equals nothing, itself included, so it cannot be a table row. The fallback 0 makes a
  // refused parse fail here.
  EXPECT_TRUE(std::isnan(parse_decimal_f64("NaN").value_or(0)));
}

TEST(Text, UuidForms) {
  for (const char* yes : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                          "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                          "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_TRUE(is_uuid_text(yes)) << yes;
  // The text ending in a hyphen has the 36 characters and four hyphens of a valid UUID, so only
  // checking where the hyphens stand refuses it.
  for (const char* no : {"", " 67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c",
                         "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e5504410b1-426f-9247-bb680e5fe0c8-",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8", "abc"})
    EXPECT_FALSE(is_uuid_text(no)) << no;
}

TEST(Text, FirstInvalidUtf8) {
  EXPECT_EQ(first_invalid_utf8("ab\xC3\xA9"), std::nullopt);
  // The result is the offset where the bad sequence starts: the C3 at 4, not the "(" at 5 that
  // fails to continue it.
  EXPECT_EQ(first_invalid_utf8("ab\xC3\xA9\xC3("), 4u);
  EXPECT_EQ(first_invalid_utf8("\xED\xA0\x80"), 0u);  // a surrogate
  EXPECT_FALSE(is_valid_utf8("x\xFF"));
}

TEST(Text, Rfc3339WithNanoseconds) {
  using namespace std::chrono;
  EXPECT_EQ(rfc3339_utc_nanos(system_clock::time_point(seconds(1'700'000'000) + nanoseconds(5))),
            "2023-11-14T22:13:20.000000005Z");
  // One nanosecond before the epoch must round down to second -1 with fraction 999999999;
  // truncating toward zero would give second 0.
  EXPECT_EQ(rfc3339_utc_nanos(system_clock::time_point(nanoseconds(-1))), "1969-12-31T23:59:59.999999999Z");
  // From a file time's parts: the same text, and times past 2262 (beyond 64-bit
  // nanoseconds) format rather than overflow.
  EXPECT_EQ(rfc3339_utc_nanos(1, 5), "1970-01-01T00:00:01.000000005Z");
  // The fraction counts forward from the second even before the epoch: -1 s plus 999999999 ns is
  // the instant -1 ns.
  EXPECT_EQ(rfc3339_utc_nanos(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(rfc3339_utc_nanos(253'402'300'799, 1), "9999-12-31T23:59:59.000000001Z");
}

TEST(Text, CatalogTimestampFewestFractionDigitsWithOffset) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 3 / 14} + hours{8} + minutes{15} + seconds{2};
  // Fractions take 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms prints as .120, not
  // .12, and 999999000 ns as .999999.
  struct Case {
    nanoseconds frac;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2025-03-14T08:15:02+00:00"},
      {milliseconds{120}, "2025-03-14T08:15:02.120+00:00"},
      {microseconds{123456}, "2025-03-14T08:15:02.123456+00:00"},
      {nanoseconds{1}, "2025-03-14T08:15:02.000000001+00:00"},
      {nanoseconds{999999000}, "2025-03-14T08:15:02.999999+00:00"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(catalog_timestamp(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + k.frac))),
              k.text);
}

}  // namespace
}  // namespace quillet
