#include "lib/json/text_reader.h"

#include <gtest/gtest.h>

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
  // One token per element after the opening bracket; chunks hold 8192 tokens.
  for (size_t bad : {size_t{8190}, size_t{8191}, size_t{8192}, size_t{16383}, size_t{40000}}) {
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
  };
  const std::string pad = std::string(TextReader::kPipelineFrom, ' ') + "\n";
  // "... at line L column C" of the small document is line L + 1 of the large one.
  auto one_line_down = [](std::string error) {
    const size_t at = error.rfind(" at line ");
    if (at == std::string::npos) return error;
    const size_t digits = at + 9, end = error.find(' ', digits);
    return error.substr(0, digits) + std::to_string(std::stoul(error.substr(digits, end - digits)) + 1) +
           error.substr(end);
  };
  for (const std::string& doc : docs) {
    const std::string small_buf = doc + "5\"]}";
    const std::string large_buf = pad + doc + "5\"]}";
    const std::string_view small(small_buf.data(), doc.size());
    const std::string_view large(large_buf.data(), pad.size() + doc.size());
    auto a = parse_json_value(small);
    auto b = parse_json_value(large);
    ASSERT_EQ(a.ok(), b.ok()) << doc;
    if (a.ok())
      EXPECT_EQ(write_compact(*a), write_compact(*b)) << doc;
    else
      EXPECT_EQ(one_line_down(a.error()), b.error()) << doc;
    auto c = from_text<std::vector<std::string>>(small);
    auto d = from_text<std::vector<std::string>>(large);
    ASSERT_EQ(c.ok(), d.ok()) << doc;
    if (c.ok())
      EXPECT_EQ(*c, *d) << doc;
    else
      EXPECT_EQ(one_line_down(c.error()), d.error()) << doc;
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
