#include "lib/json/text_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "lib/json/codec.h"
#include "lib/json/messages.h"
#include "sample_records.h"

namespace quillet::json {
namespace {

using json_samples::BatchTextMode;
using json_samples::FieldSlot;

// A document of at least the pipelined size: `n` small elements after `pad`
// spaces, so token numbers and byte offsets are easy to tell.
std::string padded_array(const std::vector<std::string>& elements) {
  std::string text = "[" + std::string(TextReader::kPipelineFrom, ' ');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) text += ',';
    text += elements[i];
  }
  return text + "]";
}

size_t column_after(const std::string& text, std::string_view needle_end_marker, size_t from) {
  return text.find(needle_end_marker, from) + needle_end_marker.size();
}

// "... at line L column C" of a document is line L + 1 of the same document
// behind a pipelined size of spaces and a newline.
const std::string& large_pad() {
  static const std::string pad = std::string(TextReader::kPipelineFrom, ' ') + "\n";
  return pad;
}
std::string one_line_down(std::string error) {
  const size_t at = error.rfind(" at line ");
  if (at == std::string::npos) return error;
  const size_t digits = at + 9, end = error.find(' ', digits);
  return error.substr(0, digits) + std::to_string(std::stoul(error.substr(digits, end - digits)) + 1) +
         error.substr(end);
}

TEST(JsonTextReader, LargeDocumentsReadLikeSmallOnes) {
  std::vector<FieldSlot> slots;
  for (int i = 0; i < 60000; ++i) slots.push_back({i % 3 == 0, "slot \"" + std::to_string(i) + "\"\n"});
  std::string text = to_json_pretty(slots);
  ASSERT_GE(text.size(), TextReader::kPipelineFrom);
  auto back = from_text<std::vector<FieldSlot>>(text);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), slots.size());
  EXPECT_EQ(to_json_pretty(*back), text);
  auto tree = parse_json_value(text);
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(write_pretty(*tree), text);
}

TEST(JsonTextReader, ErrorsAroundChunkBoundariesCarryTheirPositions) {
  // One token per element after the opening bracket; chunks hold 1024 tokens.
  for (size_t bad : {size_t{1022}, size_t{1023}, size_t{1024}, size_t{2047}, size_t{8190},
                     size_t{8191}, size_t{8192}, size_t{16383}, size_t{40000}}) {
    std::vector<std::string> elements(bad + 10, "1");
    elements[bad] = "\"x\"";
    std::string text = padded_array(elements);
    std::string expected = "invalid type: string \"x\", expected u8 at line 1 column " +
                           std::to_string(column_after(text, "\"x\"", 0));
    EXPECT_EQ(from_text<std::vector<uint8_t>>(text).error(), expected) << bad;

    // "expected value" is placed at the token's first byte, found from the end of
    // the token before it, which may sit in the previous chunk.
    std::vector<std::string> modes(bad + 10, "\"keep\"");
    modes[bad] = "  7";
    std::string mode_text = padded_array(modes);
    size_t seven = mode_text.find("  7") + 2;
    EXPECT_EQ(from_text<std::vector<BatchTextMode>>(mode_text).error(),
              "expected value at line 1 column " + std::to_string(seven + 1))
        << bad;
  }
}

TEST(JsonTextReader, LargeDocumentErrorsEarlyLateAndDeep) {
  std::vector<std::string> elements(200000, R"({"auto":true,"value":"v"})");
  elements[2] = R"({"auto":true})";
  std::string early = padded_array(elements);
  // Reading stops at once; the tokenizer, blocked on its bounded queue, is stopped.
  EXPECT_EQ(from_text<std::vector<FieldSlot>>(early).error(),
            "missing field `value` at line 1 column " +
                std::to_string(column_after(early, R"({"auto":true})", 0)));

  elements[2] = elements[0];
  std::string late = padded_array(elements);
  late.insert(late.size() - 1, ",");
  EXPECT_EQ(from_text<std::vector<FieldSlot>>(late).error(),
            "trailing comma at line 1 column " + std::to_string(late.size()));

  std::string deep = std::string(TextReader::kPipelineFrom, ' ') + std::string(128, '[');
  EXPECT_EQ(parse_json_value(deep).error(),
            "recursion limit exceeded at line 1 column " + std::to_string(deep.size()));

  // Abandoning a reader part way is fine too.
  for (int i = 0; i < 3; ++i) {
    TextReader r(late);
    ASSERT_TRUE(r.next());
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.event(), TextReader::Event::StartObject);
  }
}

// Large documents are tokenized straight from the caller's text, small ones from a
// copy: the same documents, one line further down behind a pipelined size of
// spaces, read alike. Each text is a view with more bytes after it in memory,
// which reading must not take for part of the document.
TEST(JsonTextReader, LargeDocumentsReadFromTheCallersTextLikeSmallOnes) {
  const std::string docs[] = {
      R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€😀", ""])",
      R"(["\\", "a\\", "\\\"", "\"\"", "\"", "x\\\\", "plain", "a\u0000b"])",
      R"({"k\"ey":"v","\\":1,"x":"\u0041","":[]})",
      "1.25", "-0", "[0.1,2e-3,-7,18446744073709551615]", R"("end")", R"("a\\")",
      // Malformed, many of them at the very end of the text.
      R"("abc)", R"("abc\)", "[1.", "1.", "1e", "-", "[1,", "tru", "01", "1e400", R"({"a")",
      R"("\ud800")", R"(["ok","\udc00"])", R"("a\x")", std::string("\"a\0b\"", 5),
      "\"\xff\"", R"(["a" "b"])", "[1] x",
      // Escapes after a long plain run, at a string's start and end, and in a row.
      R"(["a plain run well past sixteen bytes \"then\" more é and \u00e9", "\n\tx\\", "x\/"])",
  };
  const std::string& pad = large_pad();
  for (const std::string& doc : docs) {
    const std::string small_buf = doc + "5\"]}";
    const std::string large_buf = pad + doc + "5\"]}";
    const std::string_view small(small_buf.data(), doc.size());
    const std::string_view large(large_buf.data(), pad.size() + doc.size());
    for (const ParseOptions options : {ParseOptions{}, ParseOptions{.numbers_as_text = true}}) {
      auto a = parse_json_value(small, options);
      auto b = parse_json_value(large, options);
      ASSERT_EQ(a.ok(), b.ok()) << doc;
      if (a.ok())
        EXPECT_EQ(write_compact(*a), write_compact(*b)) << doc;
      else
        EXPECT_EQ(one_line_down(a.error()), b.error()) << doc;
    }
    auto c = from_text<std::vector<std::string>>(small);
    auto d = from_text<std::vector<std::string>>(large);
    ASSERT_EQ(c.ok(), d.ok()) << doc;
    if (c.ok())
      EXPECT_EQ(*c, *d) << doc;
    else
      EXPECT_EQ(one_line_down(c.error()), d.error()) << doc;
  }
}

// Number texts are handed over chunk by chunk like strings, each still its own.
TEST(JsonTextReader, NumberTextsOfALargeDocument) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 5000; ++i)
    numbers.push_back(i % 3 == 0 ? std::to_string(i) + ".50" : i % 3 == 1 ? "-" + std::to_string(i) : "1e0" + std::to_string(i % 10));
  auto read = parse_json_value(padded_array(numbers), {.numbers_as_text = true});
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->as_array().size(), numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(read->as_array()[i], Value(numbers[i])) << i;
}

// A string's UTF-8 is checked as it is tokenized, so an ill-formed sequence is
// told in document order: before a later error in the same string, after an
// error before the string. Escapes are not part of the check.
TEST(JsonTextReader, IllFormedUtf8IsToldWhereItIsInTextOrder) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[\"ok\", \"a\xc3\"]", "invalid unicode code point at line 1 column 10"},   // cut short
      {"{\"k\xc3\xa9y\xff\":1}", "invalid unicode code point at line 1 column 7"},  // in a key
      {"\"\xc3\\n\xa9\"", "invalid unicode code point at line 1 column 2"},      // split by an escape
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // a surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // past U+10FFFF
      {"\"\xe2\x82\\x\"", "invalid unicode code point at line 1 column 2"},      // before a bad escape
      {"\"\xff\\u12G4\"", "invalid unicode code point at line 1 column 2"},       // before bad hex
      {"\"\xc3\xa9\xff", "invalid unicode code point at line 1 column 4"},         // before the end
      {"\"\xc3\xa9\\u00e9\xff\"", "invalid unicode code point at line 1 column 10"},
      {"\"a\\udc00\xff\"", "invalid unicode code point at line 1 column 9"},  // before the lone surrogate
      {"\"\\u00e9\xc3\"", "invalid unicode code point at line 1 column 8"},
      {"[\"a\", 1 2, \"\xff\"]", "expected `,` or `]` at line 1 column 9"},  // after a syntax error
      {"[\"\xff\", 1 2]", "invalid unicode code point at line 1 column 3"},
      {"\"\\ud800\xff\"", "unexpected end of hex escape at line 1 column 8"},
      {"[\xc3\xa9]", "expected value at line 1 column 2"},  // outside a string
      {"[\"\xc3\xa9\", \"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_value(c.text).error(), c.error) << c.text;
    EXPECT_EQ(parse_json_value(large_pad() + c.text).error(), one_line_down(c.error)) << c.text;
  }
}

// Every control character is refused in a string, wherever it falls in it and
// however the text lies in memory (RapidJSON's own 16-byte scan lets 0x1A-0x1F
// through; it is not used).
TEST(JsonTextReader, ControlCharactersInStringsAreRefusedAtEveryPlace) {
  for (unsigned char c = 1; c < 0x20; ++c) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text = "[\"" + std::string(at, 'x') + static_cast<char>(c) + "yz\"]";
      for (size_t shift = 0; shift < 2; ++shift) {
        const std::string buf = std::string(shift, ' ') + text;
        // The position is just past the character, a newline included.
        const std::string where =
            c == '\n' ? "line 2 column 0" : "line 1 column " + std::to_string(shift + at + 3);
        EXPECT_EQ(parse_json_value(buf).error(),
                  "control character (\\u0000-\\u001F) found while parsing a string at " + where)
            << int{c} << " at " << at;
      }
    }
  }
}

// Large documents are tokenized on a stack of their own: the deepest nesting
// allowed, with strings and numbers at the bottom, reads there as it does here,
// and the texts of all tokens stay valid until the reader goes, those decoded
// into blocks as they fill (a string longer than a block included) too.
TEST(JsonTextReader, LargeDocumentsNestDeepAndKeepTheirStrings) {
  std::string deep = large_pad() + std::string(125, '[') +
                     R"({"k\u00e9":["v\n", 1.5e-3, -7, "é"]})" + std::string(125, ']');
  auto tree = parse_json_value(deep);
  ASSERT_TRUE(tree.ok()) << tree.error();
  const Value* v = &*tree;
  for (int i = 0; i < 125; ++i) v = &v->as_array().at(0);
  EXPECT_EQ(write_compact(*v), R"({"ké":["v\n",0.0015,-7,"é"]})");

  // Every third string has an escape, 60 bytes of text after it: 1.2 MB of
  // decoded strings; one of 3 MB with an escape every 1000 bytes in the middle.
  const std::string tail(60, 'x');
  std::string giant, giant_text;
  for (int k = 0; k < 3000; ++k) {
    giant += std::string(999, 'g') + "\n";
    giant_text += std::string(999, 'g') + "\\n";
  }
  auto expected = [&](size_t i) {
    return i == 25000 ? giant : i % 3 ? "s" + std::to_string(i) : "e\t" + std::to_string(i) + tail;
  };
  std::vector<std::string> elements;
  for (size_t i = 0; i < 60000; ++i)
    elements.push_back(i == 25000 ? "\"" + giant_text + "\""
                       : i % 3    ? "\"s" + std::to_string(i) + "\""
                                  : "\"e\\t" + std::to_string(i) + tail + "\"");
  const std::string text = padded_array(elements);
  TextReader r(text);
  std::vector<std::string_view> seen;
  ASSERT_TRUE(r.next());
  while (r.next() && r.event() == TextReader::Event::String) seen.push_back(r.str());
  ASSERT_EQ(r.event(), TextReader::Event::EndArray);
  ASSERT_EQ(seen.size(), elements.size());
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], expected(i)) << i;
}

// Strings of every kind (plain ASCII, past ASCII, with escapes of both sorts),
// as values and as keys, at each place around chunk boundaries, where a full
// chunk sends even a plain string the long way; and an ill-formed one at those
// places, told where it is.
TEST(JsonTextReader, StringsOfEveryKindAroundChunkBoundaries) {
  auto string_of = [](size_t i) -> std::pair<std::string, std::string> {  // JSON, value
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: return {"\"p" + n + "\"", "p" + n};
      case 1: return {"\"\xc3\xa9" + n + "\"", "\xc3\xa9" + n};
      case 2: return {"\"e\\t" + n + "\"", "e\t" + n};
      default: return {"\"\\u00e9\xc3\xa9" + n + "\"", "\xc3\xa9\xc3\xa9" + n};
    }
  };
  for (size_t shift = 0; shift < 4; ++shift) {
    std::vector<std::string> elements, expected;
    // Keys and values take a token each: every kind of key and of value lands on
    // every place of a chunk.
    std::string object = "{" + std::string(TextReader::kPipelineFrom, ' ');
    std::map<std::string, std::string> members;
    for (size_t i = 0; i < 3000; ++i) {
      auto [json, value] = string_of(i + shift);
      elements.push_back(json);
      expected.push_back(value);
      auto [key_json, key] = string_of(i * 2 + shift);
      object += (i ? "," : "") + key_json + ":" + json;
      members[key] = value;
    }
    object += "}";
    auto list = from_text<std::vector<std::string>>(padded_array(elements));
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(*list, expected) << shift;
    auto map = from_text<std::map<std::string, std::string>>(object);
    ASSERT_TRUE(map.ok()) << map.error();
    EXPECT_EQ(*map, members) << shift;
  }
  for (size_t bad : {size_t{1022}, size_t{1023}, size_t{1024}, size_t{2047}, size_t{2048}}) {
    for (const char* ill : {"\"a\xff\"", "\"\\na\xff\""}) {
      std::vector<std::string> elements(bad + 10, "\"ok\"");
      elements[bad] = ill;
      const std::string text = padded_array(elements);
      EXPECT_EQ(from_text<std::vector<std::string>>(text).error(),
                "invalid unicode code point at line 1 column " + std::to_string(text.find('\xff') + 1))
          << bad;
    }
  }
}

TEST(JsonTextReader, CountsOfContainers) {
  TextReader r(R"({"a":[1,2,3],"b":{}})");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.count(), 2u);
  ASSERT_TRUE(r.next() && r.next());
  EXPECT_EQ(r.event(), TextReader::Event::StartArray);
  EXPECT_EQ(r.count(), 3u);
}

}  // namespace
}  // namespace quillet::json
