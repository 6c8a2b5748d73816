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
