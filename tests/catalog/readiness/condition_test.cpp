/*
 * Pins down the small condition language that judges an asset's metadata: cutting a text into
 * placeholders, evaluating them against a context, counting words and reading an upper limit out
 * of a rule. Most tests are tables of a condition and its expected answer, run against a context
 * built at the top of the test, so a row's answer depends on the counts and flags set there.
 * Preparing a condition once and evaluating it in one go are held to the same answers.
 */
#include "catalog/readiness/condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::catalog::readiness {
namespace {

// Many expected values rest on these texts: the title has 9 characters and 2 words, the
// description 11 characters and 2 words, and there are 3 keywords. Changing one of them shifts
// rows in several tables below.
models::AssetMetadata apple() {
  return {.asset_id = "a1", .title = "Red apple", .description = "Fresh fruit", .keywords = {"apple", "fruit", "red"}};
}

TEST(ConditionSplit, TopLevelPlaceholdersOnly) {
  using V = std::vector<std::string>;
  // Inner braces belong to the outer placeholder, so the cut comes at the brace that matches the
  // first one and a single placeholder is found.
  EXPECT_EQ(split_placeholders("{len(meta.keywords[{words($) > 1}]) > 0}"), V{"len(meta.keywords[{words($) > 1}]) > 0"});
  // After "{a}" the second closing brace has no opener and is dropped, and "{b" never closes, so
  // "a" is all that is left.
  EXPECT_EQ(split_placeholders("{a}}{b"), V{"a"});
  // Contents are trimmed and text outside braces is dropped, but an empty placeholder still counts
  // as one, so "{}" and "{\t}" each give an empty string.
  EXPECT_EQ(split_placeholders(" x { a } y {} {\t}"), (V{"a", "", ""}));
  EXPECT_EQ(split_placeholders("{meta.mature"), V{});
}

struct Case {
  const char* condition;
  bool expected;
};

void expect_cases(const std::vector<Case>& cases, const ConditionContext& context) {
  // EXPECT lets the remaining rows run after a failure, and the streamed condition tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(evaluate_condition(c.condition, context), c.expected) << c.condition;
}

TEST(ConditionEvaluate, FlagsTextsAndPlaceholderCombination) {
  const auto meta = apple();
  models::CommonMetadata common;
  common.mature = true;
  // White space alone makes a text count as absent, so "{meta.country}" is false although the
  // field is set.
  common.country = "   ";
  common.date_taken = "2024-05-01";
  const ConditionContext context{meta, &common, "apple.jpg"};
  // Without a complete placeholder the whole text is one predicate and a stray outer brace does no
  // harm. With one or more, all of them must hold and the text outside is ignored:
  // "len(meta.title) > 1000 {meta.mature}" is true although the title has 9 characters. Names are
  // case-sensitive, an unknown predicate is false, and "<>" is accepted in one spelling:
  // description first, with spaces around the sign.
  expect_cases({{"", true},
                {" \u00a0", true},
                {"{}", true},
                {"{ }", true},
                {"meta.mature", true},
                {"{{meta.mature}}", true},
                {"{meta.mature", true},
                {"{meta.mature} {meta.editorial}", false},
                {"len(meta.title) > 1000 {meta.mature}", true},
                {"{META.mature}", false},
                {"{meta.Mature}", false},
                {"{meta.country}", false},
                {"{meta.dateTaken}", true},
                {"{meta.description <> meta.title}", true},
                {"{meta.description<>meta.title}", false},
                {"{meta.title <> meta.description}", false},
                {"{nonsense}", false}},
               context);

  // Without common metadata every flag and text is false and its lists count 0.
  const ConditionContext bare{meta};
  expect_cases({{"{meta.mature}", false},
                {"{meta.dateTaken}", false},
                {"{len(meta.categories) == 0}", true},
                {"{len(meta.releases) == 0}", true},
                {"{len(meta.fileName) == 0}", true}},
               bare);

  models::AssetMetadata same{.asset_id = "s", .title = " Same ", .description = "Same", .keywords = {}};
  // Both texts are trimmed before they are compared, so " Same " and "Same" do not differ.
  EXPECT_FALSE(evaluate_condition("{meta.description <> meta.title}", {same}));
}

// One prepared condition answers for many assets in turn, each by its own values.
TEST(ConditionEvaluate, APreparedConditionServesManyContexts) {
  const auto meta = apple();
  models::CommonMetadata mature_with_release;
  mature_with_release.mature = true;
  mature_with_release.releases = {json::Value("r1")};
  models::CommonMetadata mature;
  mature.mature = true;
  // The expected lists below follow this order: mature with one release, mature without releases,
  // no common metadata.
  const std::vector<ConditionContext> contexts{{meta, &mature_with_release}, {meta, &mature}, {meta}};
  const struct {
    const char* condition;
    std::vector<bool> expected;  // per context
  } cases[] = {
      {"{meta.mature} {len(meta.releases) > 0}", {true, false, false}},
      {"meta.mature}", {true, true, false}},
      {" ", {true, true, true}},
      {"{len(meta.releases) == 0} {latin(meta.title)}", {false, true, true}},
  };
  for (const auto& c : cases) {
    // Prepared once outside the inner loop, so anything kept from one context would spoil the
    // answer for the next.
    const PreparedCondition prepared(c.condition);
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      EXPECT_EQ(prepared.holds(contexts[i]), c.expected[i]) << c.condition << " #" << i;
      EXPECT_EQ(evaluate_condition(c.condition, contexts[i]), c.expected[i]) << c.condition << " #" << i;
    }
  }
}

TEST(ConditionEvaluate, MetricComparisons) {
  auto meta = apple();  // 9-character title, 3 keywords
  // The two additions bring the keywords to 5, and they are the two with more than one word, which
  // the filtered count "words($) > 1" relies on.
  meta.keywords.push_back("green apple");
  meta.keywords.push_back("sweet\u00a0fruit");  // the no-break space separates words
  models::CommonMetadata common;
  common.categories = {"Food"};
  // The file name has 10 characters but 16 bytes in UTF-8, so "len(meta.fileName) == 10" holds
  // only if characters are counted.
  const ConditionContext context{meta, &common, "яблоко.jpg"};
  // A chain needs both sides to hold, "=" means the same as "==", and a bound that is no number
  // makes the predicate false. Two metrics are not compared with each other: description against
  // title is false although 11 > 9. The row without outer braces is false because its inner braces
  // become the top-level placeholder, leaving "words($) > 1" on its own.
  expect_cases({{"{0 < len(meta.title) <= 200}", true},
                {"{9 <= len(meta.title) <= 9}", true},
                {"{9 < len(meta.title)}", false},
                {"{len(meta.keywords) = 5}", true},
                {"{len(meta.keywords) == 5.0}", true},
                {"{len(meta.keywords)==5}", true},
                {"{len(meta.keywords) >= 5}", true},
                {"{len(meta.keywords) < 5}", false},
                {"{len(meta.keywords) > 4}", true},
                {"{len(meta.keywords) != 5}", false},
                {"{5 > len(meta.keywords)}", false},
                {"{len(meta.keywords) > five}", false},
                {"{len(meta.keywords) >= }", false},
                {"{len(meta.keywords) <= <= 9}", false},
                {"{len(meta.description) > len(meta.title)}", false},
                {"{len(meta.title)}", true},
                {"{len(meta.keywords) < inf}", true},
                {"{len(meta.keywords) < +Infinity}", true},
                {"{len(meta.keywords) == nan}", false},
                {"{len(meta.keywords) >= -2}", true},
                {"{len(meta.keywords) < 1e3}", true},
                {"{.5 < len(meta.keywords)}", true},
                {"{len(meta.keywords[{words($) > 1}]) == 2}", true},
                {"{len(meta.keywords[{words($) > 2}]) > 0}", false},
                {"len(meta.keywords[{words($) > 1}]) > 0", false},
                {"{words(meta.title) == 2}", true},
                {"{words(meta.description) == 2}", true},
                {"{len(meta.fileName) == 10}", true},
                {"{len(meta.categories) == 1}", true},
                {"{len(meta.releases) == 0}", true}},
               context);
}

TEST(ConditionEvaluate, LatinScriptTest) {
  models::AssetMetadata meta{.asset_id = "a", .title = "", .description = "Fresh ф", .keywords = {"apple", "яблоко"}};
  const ConditionContext context{meta};
  // Cyrillic letters fail the test, an empty text passes, and one failing keyword fails the whole
  // list. An unknown field or a space before the parenthesis makes the predicate false.
  expect_cases({{"{latin(meta.title)}", true},
                {"{latin( meta.title )}", true},
                {"{latin(meta.description)}", false},
                {"{latin(meta.keywords)}", false},
                {"{latin(meta.foo)}", false},
                {"{latin()}", false},
                {"{latin (meta.title)}", false}},
               context);
  meta.description = "\u0510";  // Cyrillic Supplement
  EXPECT_FALSE(evaluate_predicate("latin(meta.description)", context));
  // U+0530 is the first code point after the Cyrillic Supplement block, so it passes and marks the
  // upper edge of the range. The same context is used after the change, so this holds only if the
  // context sees the new description.
  meta.description = "\u0530 Armenian";
  EXPECT_TRUE(evaluate_predicate("latin(meta.description)", context));
}

TEST(ConditionWords, UnicodeWhiteSpaceSeparates) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t\u3000 "), 0u);
  EXPECT_EQ(count_words("Red\u00a0apple"), 2u);
  // Runs of white space and white space at either end add no empty words.
  EXPECT_EQ(count_words("  one  two\u2028three "), 3u);
}

TEST(ConditionUpperLimit, OnlyFiniteNonNegativeLessOrEqualAfterTheMetric) {
  struct LimitCase {
    const char* rule;
    const char* metric;
    // No value means that the rule sets no limit, which differs from a limit of 0.
    std::optional<std::uint64_t> expected;
  };
  // A fraction is rounded down, 49.9 to 49, and 1e30 is capped at the largest 64-bit value instead
  // of overflowing. A strict "< 50" gives no limit, not 49. The first placeholder that yields a
  // limit wins, so 10 is returned ahead of the tighter 5, while a strict one before it is passed
  // over.
  const std::vector<LimitCase> cases = {
      {"{len(meta.keywords) <= 49.9}", "len(meta.keywords)", 49},
      {"{len(meta.keywords)   <=   50}", "len(meta.keywords)", 50},
      {"{len(meta.keywords)\u00a0<=\t50}", "len(meta.keywords)", 50},
      {"{0 < len(meta.keywords) <= 50}", "len(meta.keywords)", 50},
      {"{len(meta.keywords) <= -0}", "len(meta.keywords)", 0},
      {"len(meta.title) <= 70", "len(meta.title)", 70},
      {"{len(meta.keywords) <= 1e30}", "len(meta.keywords)", std::numeric_limits<std::uint64_t>::max()},
      {"{len(meta.keywords) < 50}", "len(meta.keywords)", std::nullopt},
      {"{len(meta.keywords) <= -5}", "len(meta.keywords)", std::nullopt},
      {"{len(meta.keywords) <= inf}", "len(meta.keywords)", std::nullopt},
      {"{50 >= len(meta.keywords)}", "len(meta.keywords)", std::nullopt},
      {"{len(meta.keywords) = 5}", "len(meta.keywords)", std::nullopt},
      {"{len(meta.title) <= 10} {len(meta.title) <= 5}", "len(meta.title)", 10},
      {"{len(meta.title) < 3} {len(meta.title) <= 5}", "len(meta.title)", 5},
      {"{len(meta.title) <= 10}", "len(meta.keywords)", std::nullopt},
      {"  ", "len(meta.title)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_upper_limit(c.rule, c.metric), c.expected) << c.rule;
}

}  // namespace
}  // namespace quillet::catalog::readiness
