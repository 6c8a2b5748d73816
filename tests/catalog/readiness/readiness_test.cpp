/*
 * Checks how readiness is judged in two ways: one metadata set against one stock, and many catalog
 * assets against one optional rule. The stock cases run on plain values, with predicates drawn
 * from the rule set, the stock's limits or the defaults. The rule cases read what the fixture has
 * committed to a database. Both give "ok", "error" or "empty", and an empty asset stays "empty"
 * whatever its rule says. A stock result also lists the failed predicates, whose order is compared
 * too.
 */
#include "catalog/readiness/readiness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/repository/common_metadata.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/metadata_test_support.h"

namespace quillet::catalog::readiness {
namespace {

using Violations = std::vector<std::string>;

models::MetadataSetDraft set_of(std::string title, std::string description, std::vector<std::string> keywords) {
  models::MetadataSetDraft set;
  set.asset_id = "a";
  set.metadata_set = "stock";
  set.title = {true, std::move(title)};
  set.description = {true, std::move(description)};
  set.keywords = {false, std::move(keywords)};
  return set;
}

// The limits come in the order keywords, title, description and share one type, so swapped
// arguments still compile. A limit left out stays unset, which is not the same as 0.
models::StockDefinition stock_with(std::optional<std::string> rule, std::optional<int> max_keywords = std::nullopt,
                                   std::optional<int> max_title = std::nullopt,
                                   std::optional<int> max_description = std::nullopt) {
  models::StockDefinition stock;
  stock.name = "stock";
  stock.metadata_check_rule_set_raw = std::move(rule);
  stock.max_number_keywords = max_keywords;
  stock.max_number_chars_in_title = max_title;
  stock.max_number_chars_in_desc = max_description;
  return stock;
}

// The numbered texts all differ, so the count stays n even where equal keywords would fall
// together.
std::vector<std::string> keywords(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("k" + std::to_string(i));
  return out;
}

TEST(StockReadiness, PredicatesFromRuleSetLimitsOrDefaults) {
  struct Case {
    const char* name;
    models::MetadataSetDraft set;
    models::StockDefinition stock;
    std::string readiness;
    Violations violations;
  };
  // With 45 keywords the rule "<= 40" takes the place of the stock's 50, so there is one
  // violation. The strict "< 40" leaves the stock's 50 in force: 45 keywords still pass that and
  // 51 fail both. In the row with limits 0, -1 and 3, one keyword breaks 0, the title is not
  // checked, and "Text" with 4 characters breaks 3. An empty placeholder beside an unknown rule
  // adds no violation.
  const std::vector<Case> cases = {
      {"defaults", set_of("Title", "", {}), stock_with(std::nullopt), "error",
       {"len(meta.description) > 0", "len(meta.keywords) > 0"}},
      {"blank rule set is no rule", set_of("Title", "", {}), stock_with(" \n "), "error",
       {"len(meta.description) > 0", "len(meta.keywords) > 0"}},
      // Lengths count untrimmed, emptiness is judged trimmed; violations are kept.
      {"blank asset is empty", set_of(" ", "\u00a0", {}), stock_with(std::nullopt), "empty",
       {"len(meta.keywords) > 0"}},
      {"rule set bounds keywords itself", set_of("T", "D", keywords(45)), stock_with("{len(meta.keywords) <= 40}", 50),
       "error", {"len(meta.keywords) <= 40"}},
      {"strict bound does not count as a limit", set_of("T", "D", keywords(45)),
       stock_with("{len(meta.keywords) < 40}", 50), "error", {"len(meta.keywords) < 40"}},
      {"strict bound plus stock limit", set_of("T", "D", keywords(51)), stock_with("{len(meta.keywords) < 40}", 50),
       "error", {"len(meta.keywords) < 40", "len(meta.keywords) <= 50"}},
      {"a title-only rule adds no defaults", set_of("Title", "", {}), stock_with("{len(meta.title) <= 200}"), "ok", {}},
      {"limits in order, zero included, negative skipped", set_of("Title", "Text", {"k"}),
       stock_with(std::nullopt, 0, -1, 3), "error", {"len(meta.keywords) <= 0", "len(meta.description) <= 3"}},
      {"bare rule set is one predicate", set_of("Title", "D", {"k"}), stock_with("  len(meta.title) > 10 "), "error",
       {"len(meta.title) > 10"}},
      {"unknown rule is a violation", set_of("Title", "D", {"k"}), stock_with("{title is nice} {}"), "error",
       {"title is nice"}},
  };
  for (const auto& c : cases) {
    // Common metadata is empty and no file name is given, so the outcome rests on the set and the
    // stock alone.
    const AssetReadiness r = compute_stock_readiness(c.set, {}, std::nullopt, c.stock);
    EXPECT_EQ(r.readiness, c.readiness) << c.name;
    EXPECT_EQ(r.violations, c.violations) << c.name;
  }
}

TEST(StockReadiness, SetValuesReplaceCommonOnesExceptReleases) {
  // Nine Cyrillic letters and a space make 10 characters but 19 bytes in UTF-8, so a byte count
  // would show up in title_chars.
  auto set = set_of("Ёлка зимой", "D", {"a", "b"});
  set.mature = {false, false};
  set.categories = {false, {"Nature"}};
  models::CommonMetadata common;
  common.mature = true;
  common.editorial = true;
  common.categories = {"One", "Two"};
  common.releases = {json::Value("r1")};
  // The set's false flag beats the common true for mature, and editorial fails too although the
  // set never assigns it. One category in the set hides the two common ones. The single release
  // can only come from the common metadata, and "a.jpg" has 5 characters.
  const auto stock = stock_with("{meta.mature} {meta.editorial} {len(meta.categories) == 1} {len(meta.releases) == 1} "
                                "{len(meta.fileName) == 5}");
  const AssetReadiness r = compute_stock_readiness(set, common, "a.jpg", stock);
  EXPECT_EQ(r.violations, (Violations{"meta.mature", "meta.editorial"}));
  EXPECT_EQ(r.asset_id, "a");
  EXPECT_FALSE(r.keywords_auto);
  EXPECT_EQ(r.keyword_count, 2u);
  EXPECT_EQ(r.title_chars, 10u);  // characters, not bytes
  EXPECT_EQ(r.description_chars, 1u);
}

using db::testing::meta;
using db::testing::ok;

// Four stored assets, one for each outcome of interest, are asked for together with an id that is
// never added.
class RuleStatesTest : public db::testing::MetadataFixture {
 protected:
  void SetUp() override {
    MetadataFixture::SetUp();
    for (const char* id : {"full", "spaces", "blank", "mature"}) add_asset(id);
    commit(meta("full", "Red apple", "Fresh fruit", {"apple"}));
    // The description keeps this asset from being empty, while the blank title fails the built-in
    // check.
    commit(meta("spaces", "   ", "Text", {"k"}));
    commit(meta("blank", " ", " ", {}));
    commit(meta("mature", "Title", "Text", {"k"}));
    models::CommonMetadata c;
    c.mature = true;
    ASSERT_TRUE(db::upsert_common_metadata_row(db_, "mature", c).ok());
  }
  // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
  void commit(const models::AssetMetadata& m) { ASSERT_TRUE(db::write_committed_metadata(db_, m, revision_).ok()); }
  // Joins id and readiness in result order and checks on the way that each result repeats the rule
  // it was asked for.
  std::vector<std::string> states(const std::optional<std::string>& rule) {
    std::vector<std::string> out;
    for (const auto& s : ok(compute_asset_rule_states(pool(), ids_, rule))) {
      out.push_back(s.asset_id + "=" + s.readiness);
      EXPECT_EQ(s.readiness_rule, rule);
    }
    return out;
  }
  // "full" is asked for twice and "ghost" does not exist. Five results are expected from these six
  // ids: the repeat is dropped and the unknown id is reported as "empty".
  std::vector<std::string> ids_ = {"full", "spaces", "blank", "mature", "ghost", "full"};
  db::CommittedKeywordsRevision revision_;
};

TEST_F(RuleStatesTest, BuiltInCheckStoredRuleAndBlankRule) {
  using V = std::vector<std::string>;
  EXPECT_EQ(states(std::nullopt), (V{"full=ok", "spaces=error", "blank=empty", "mature=ok", "ghost=empty"}));
  // "mature" is the one asset with a common metadata row, so the flag fails for the other two
  // assets that have text.
  EXPECT_EQ(states("{meta.mature}"), (V{"full=error", "spaces=error", "blank=empty", "mature=ok", "ghost=empty"}));
  // A blank rule holds for every asset that is not empty, a blank title included.
  EXPECT_EQ(states(" "), (V{"full=ok", "spaces=ok", "blank=empty", "mature=ok", "ghost=empty"}));
  // Even a rule it would pass leaves an empty asset "empty".
  EXPECT_EQ(states("{len(meta.keywords) == 0}"),
            (V{"full=error", "spaces=error", "blank=empty", "mature=error", "ghost=empty"}));
}

TEST_F(RuleStatesTest, DraftsAndFileNamesCount) {
  // The committed text has one keyword and the draft two, so "== 2" holds only if the draft takes
  // precedence.
  ok(db::store_metadata_draft(pool(), meta("full", "Red apple", "Fresh fruit", {"apple", "fruit"})));
  const auto states = ok(compute_asset_rule_states(pool(), {"full"}, "{len(meta.keywords) == 2} {len(meta.fileName) == 4}"));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].readiness, "ok");
}

}  // namespace
}  // namespace quillet::catalog::readiness
