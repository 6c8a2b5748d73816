#include "models/automation/result_rows.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet {
namespace {

using List = std::vector<std::string>;

TEST(ResultKeywords, DedupeKeepsTheFirstSpellingAndDropsTwins) {
  struct Case {
    List in;
    List out;
  };
  const Case cases[] = {
      {{"Sea", " sea ", "SEA", "Boat"}, {"Sea", "Boat"}},        // case and white space
      {{"", "  ", "\u3000"}, {}},                                 // empty keys
      {{"car", "cars"}, {"car"}},                                 // plural after singular
      {{"cars", "car"}, {"cars"}},                                // singular after plural
      {{"cat", "cats", "bus", "buss"}, {"cat", "bus", "buss"}},   // "ss" is no plural
      {{"glass", "glas"}, {"glass", "glas"}},                     // nor is "glass" one of "glas"
      {{"ox", "oxs", "ab", "abs"}, {"ox", "oxs", "ab", "abs"}},   // stems under 3 characters
      {{"ÄPFEL", "äpfels", "Öl"}, {"ÄPFEL", "Öl"}},               // Unicode lower-casing, scalar count
      {{"trees", "Tree ", "tree"}, {"trees"}},                    // kept as given, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe_result_keywords(c.in), c.out) << ::testing::PrintToString(c.in);
  EXPECT_EQ(dedupe_result_keywords({" Tree "}), List{" Tree "}) << "the kept keyword is returned unchanged";
}

TEST(ResultKeywords, RepeatedWordOnlyCountsNeighbours) {
  EXPECT_TRUE(keyword_has_repeated_word("red red car"));
  EXPECT_TRUE(keyword_has_repeated_word("  Red \u3000 RED  "));
  EXPECT_TRUE(keyword_has_repeated_word("ÉTÉ été"));
  EXPECT_FALSE(keyword_has_repeated_word("red car red"));
  EXPECT_FALSE(keyword_has_repeated_word("red"));
  EXPECT_FALSE(keyword_has_repeated_word("   "));
  EXPECT_FALSE(keyword_has_repeated_word("redred"));
}

TEST(ResultKeywords, GeminiRowIsAStrictRecord) {
  auto row = json::from_text<GeminiRow>(R"({"filename":"t1","title":"T","description":"D","keywords":["a"]})");
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(*row, (GeminiRow{"t1", "T", "D", {"a"}}));
  EXPECT_EQ(json::to_json(*row), R"({"filename":"t1","title":"T","description":"D","keywords":["a"]})");
  EXPECT_TRUE(json::from_text<GeminiRow>(R"(["t1","T","D",[]])").ok()) << "array form";
  EXPECT_FALSE(json::from_text<GeminiRow>(R"({"filename":"t1","title":"T","description":"D","keywords":[],"x":1})").ok());
  EXPECT_FALSE(json::from_text<GeminiRow>(R"({"filename":"t1","title":"T","description":"D"})").ok());
}

}  // namespace
}  // namespace quillet
