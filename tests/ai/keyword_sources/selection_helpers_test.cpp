/*
 * Checks how the keywords of an answer are mapped to their stored spelling, how the answer text is
 * taken from a browser's line stream, and how the schema for that answer is written. The keyword
 * tests look words up in table() and pass in a set of keys already used. That set outlives a call,
 * so one list can rule out keywords of the next.
 */
#include "ai/keyword_sources/selection_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "lib/json/write.h"

namespace quillet::ai::keyword_sources {
namespace {

// Keys are made by known_keyword_key, so a keyword is found when it folds to the same key:
// "BICYCLE" finds "Bicycle".
KnownKeywords table() {
  KnownKeywords known;
  for (const char* stored : {"Brick Wall", "Bicycle", "Straße", "red"}) known[known_keyword_key(stored)] = stored;
  return known;
}

TEST(CanonicalizeKeywords, GivesTheStoredSpellingWhateverTheCaseOrSpacing) {
  std::unordered_set<std::string> seen;
  auto out = canonicalize_keywords({"  brick wall ", "BICYCLE", "\u3000STRASSE"}, table(), seen);
  // ICU's default lower-case mapping keeps "ß" and lowers "SS" to "ss": another key.
  ASSERT_FALSE(out.ok());
  // The refused call may have left the keys of its first two keywords behind, which would make
  // them repeats here.
  seen.clear();
  out = canonicalize_keywords({"  brick wall ", "BICYCLE", "\u3000straße\u00a0", "RED"}, table(), seen);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, (std::vector<std::string>{"Brick Wall", "Bicycle", "Straße", "red"}));
  EXPECT_EQ(seen.size(), 4u);
}

TEST(CanonicalizeKeywords, RefusesBlankUnknownAndRepeatedKeywords) {
  const struct {
    const char* label;
    std::vector<std::string> list;
  } cases[] = {
      {"blank", {"Bicycle", " \t "}},
      {"empty", {""}},
      {"unknown", {"Bicycle", "Tricycle"}},
      {"repeat in another case", {"bicycle", "Bicycle "}},
  };
  for (const auto& c : cases) {
    std::unordered_set<std::string> seen;
    auto out = canonicalize_keywords(c.list, table(), seen);
    ASSERT_FALSE(out.ok()) << c.label;
    EXPECT_EQ(out.error(), "quillet:automationResultKeywordsInvalid") << c.label;
  }
  std::unordered_set<std::string> seen;
  // A list without entries is fine, while a list holding one empty string is refused above.
  auto empty = canonicalize_keywords({}, table(), seen);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(CanonicalizeKeywords, SharesTheSeenSetBetweenTheFinalAndTheRemovedList) {
  std::unordered_set<std::string> seen;
  ASSERT_TRUE(canonicalize_keywords({"Bicycle", "red"}, table(), seen).ok());
  // "RED" folds to the key the first call left for "red", so the whole list is refused although
  // "brick wall" is new.
  auto removed = canonicalize_keywords({"brick wall", "RED"}, table(), seen);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "quillet:automationResultKeywordsInvalid");
}

TEST(BrowserAnswerText, TakesTheFirstAnswerLineOfTheStream) {
  const struct {
    const char* label;
    std::string stream;
    std::optional<std::string> expected;
  } cases[] = {
      {"progress then answer",
       "{\"type\":\"progress\",\"response\":\"no\"}\n{\"type\":\"gemini_response\",\"response\":\"{\\\"ids\\\":[1]}\"}\n",
       "{\"ids\":[1]}"},
      {"first of two answers, no final LF",
       "{\"type\":\"gemini_response\",\"response\":\" a \"}\n{\"type\":\"gemini_response\",\"response\":\"b\"}", " a "},
      {"CR LF line ends",
       "not json\r\n{\"type\":\"gemini_response\",\"response\":\"x\"}\r\n", "x"},
      {"answer line without text response skipped",
       "{\"type\":\"gemini_response\",\"response\":3}\n[1,2]\n\n{\"type\":\"gemini_response\",\"response\":\"y\"}",
       "y"},
      {"no answer line", "{\"type\":\"progress\"}\r\n{\"type\":\"Gemini_Response\",\"response\":\"z\"}\r\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The text comes back unescaped but untrimmed (" a " keeps its spaces), and the type is matched
  // by case, so "Gemini_Response" counts as no answer.
  for (const auto& c : cases) EXPECT_EQ(browser_answer_text(c.stream), c.expected) << c.label;
}

TEST(SelectionAnswerSchema, WritesItsKeysInTheirOrder) {
  EXPECT_EQ(json::write_compact(selection_answer_schema()),
            R"({"type":"object","properties":{"ids":{"type":"array","items":{"type":"integer"}}},"required":["ids"]})");
}

}  // namespace
}  // namespace quillet::ai::keyword_sources
