#include "catalog/catalog_browse/keyword_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/metadata_test_support.h"

namespace quillet::catalog::catalog_browse {
namespace {

using Lists = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Words = std::vector<std::string>;

KeywordSuggestionQuery query(std::string q, std::uint64_t limit = 10, Words current = {}, Words exclude = {},
                             std::optional<std::string> exclude_asset = std::nullopt) {
  return {std::move(q), std::move(current), std::move(exclude), std::move(exclude_asset), limit};
}

TEST(KeywordIndex, BuildCountsEachAssetOnceAndKeepsTheFirstSpelling) {
  const KeywordIndex index = build_keyword_index(
      {{"a", {"Sunset", " sea ", "sunset", ""}}, {"b", {" sunset", "  "}}, {"c", {" ", ""}}});
  ASSERT_EQ(index.assets.size(), 2u);  // c has no keyword left
  Words first;
  for (std::uint32_t k : index.assets[0].keywords) first.push_back(index.entries[k].key);
  EXPECT_EQ(first, (Words{"sunset", "sea"}));
  ASSERT_NE(index.find("sunset"), nullptr);
  EXPECT_EQ(index.find("sunset")->display, "Sunset");
  EXPECT_EQ(index.find("sunset")->asset_count, 2u);
  EXPECT_EQ(index.find("sea")->display, "sea");
  EXPECT_EQ(index.find("Sunset"), nullptr);
  EXPECT_EQ(normalize_keyword("\u00a0 Ÿes\u2003"), "ÿes");
}

TEST(KeywordIndex, Completions) {
  const KeywordIndex index = build_keyword_index({{"a", {"sunset", "sea"}},
                                                  {"b", {"summer beach", "sunset"}},
                                                  {"c", {"dried sunflower"}},
                                                  {"d", {"sun-dried", "Half-Sun", "SUN", "sea"}},
                                                  {"e", {"half-sun", "dried sunflower"}}});
  struct Case {
    const char* name;
    KeywordSuggestionQuery q;
    Words want;
  };
  const std::vector<Case> cases = {
      // Rank 0 (starts with) before rank 1 (a later word starts with), whatever the counts.
      {"ranked", query(" Su "), {"sunset", "summer beach", "SUN", "sun-dried", "dried sunflower", "Half-Sun"}},
      {"limit zero gives one", query("su", 0), {"sunset"}},
      {"one letter gives nothing", query(" s "), {}},
      {"query itself is not offered", query("sun"), {"sunset", "sun-dried", "dried sunflower", "Half-Sun"}},
      {"current and exclude in any case", query("sun", 10, {" SUNSET"}, {"Sun-Dried "}),
       {"dried sunflower", "Half-Sun"}},
      {"no match", query("zz"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(suggest_keywords(index, c.q), c.want) << c.name;

  Lists many;
  for (int i = 0; i < 30; ++i) many.push_back({"x" + std::to_string(i), {"kw" + std::to_string(i)}});
  EXPECT_EQ(suggest_keywords(build_keyword_index(many), query("kw", 100)).size(), 20u);
}

// Completions come from sorted runs of keys and of later words; these are the
// places where such runs could disagree with a plain scan of every keyword.
TEST(KeywordIndex, CompletionsAtTheEdgesOfTheSortedRuns) {
  const KeywordIndex index = build_keyword_index({{"a", {"Élan", "ÉLAN vital", "art-élan", "zz top"}},
                                                  {"b", {"élan", "sun-dried", "half-sun-dried", "sea-sun sunny"}},
                                                  {"c", {"sky kw1", "blue sky kw", "zzz", "a zzb", "a-"}},
                                                  {"d", {"Ωmega", "alpha ωmega", "alpha Ωmegas"}}});
  struct Case {
    const char* name;
    const char* query;
    Words want;
  };
  const std::vector<Case> cases = {
      // Case folded beyond ASCII; the first spelling is shown. Counts first (élan on a and b).
      {"unicode case", "ÉL", {"Élan", "ÉLAN vital", "art-élan"}},
      // The last key in byte order and the last later words; equal counts go by key.
      {"unicode case, end of both runs", "ΩM", {"Ωmega", "alpha ωmega", "alpha Ωmegas"}},
      {"ties by key", "zz", {"zz top", "zzz", "a zzb"}},
      // A prefix holding a hyphen or a space matches only from the start.
      {"across a hyphen", "sun-d", {"sun-dried"}},
      {"across a space", "sky k", {"sky kw1"}},
      // Two later words match: offered once.
      {"several words of one key", "su", {"sun-dried", "half-sun-dried", "sea-sun sunny"}},
      {"beyond every key", "\xF4\x8F\xBF\xBD\xF4\x8F\xBF\xBD", {}},
      {"before every key", "!!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(suggest_keywords(index, query(c.query)), c.want) << c.name;
}

TEST(KeywordIndex, CoOccurrence) {
  const KeywordIndex index = build_keyword_index({{"a", {"cat", "dog", "pet"}},
                                                  {"b", {"cat", "mouse", "mouse"}},
                                                  {"c", {"cat", "dog", "bird", "pet"}},
                                                  {"d", {"fish", "pet"}}});
  struct Case {
    const char* name;
    KeywordSuggestionQuery q;
    Words want;
  };
  const std::vector<Case> cases = {
      {"no current keyword", query(""), {}},
      // pet: 2 (a) + 2 (c); bird 2 (c); mouse 1 (b, where it is repeated).
      {"two current, one shared counts", query(" ", 10, {"Cat", "dog "}), {"pet", "bird", "mouse"}},
      // Equal scores: by asset count (cat 3, dog 2), then by text.
      {"ties", query("", 10, {"pet"}), {"cat", "dog", "bird", "fish"}},
      {"three current need two shared", query("", 10, {"cat", "dog", "fish"}), {"pet", "bird"}},
      {"excluded asset and keyword", query("", 10, {"cat", "dog"}, {"BIRD"}, "a"), {"pet", "mouse"}},
      {"single letter query gives no co-occurrence", query("c", 10, {"cat"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(suggest_keywords(index, c.q), c.want) << c.name;
}

TEST(KeywordIndex, CountMatches) {
  const KeywordIndex index =
      build_keyword_index({{"a", {"Cat", "dog"}}, {"b", {"dog"}}, {"c", {"bird"}}, {"d", {}}});
  EXPECT_EQ(count_keyword_matches(index, {"CAT", " dog"}), 2u);
  EXPECT_EQ(count_keyword_matches(index, {"bird", "fish"}), 1u);
  EXPECT_EQ(count_keyword_matches(index, {}), 0u);
  EXPECT_EQ(count_keyword_matches(index, {"", "  "}), 0u);
}

TEST(KeywordIndexCache, ServesOnlyTheSameRevisionAndCountForUnderAMinute) {
  KeywordIndexCache cache;
  const auto t0 = KeywordIndexCache::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(cache.find(1, 5, t0), nullptr);
  auto index = std::make_shared<const KeywordIndex>();
  cache.store(index, 1, 5, t0);
  EXPECT_EQ(cache.find(1, 5, t0 + std::chrono::milliseconds(59999)), index);
  EXPECT_EQ(cache.find(1, 5, t0 + std::chrono::seconds(60)), nullptr);
  EXPECT_EQ(cache.find(2, 5, t0), nullptr);
  EXPECT_EQ(cache.find(1, 4, t0), nullptr);
}

TEST(KeywordIndexCache, DataVersionStandsInForTheCountOfTheStoredIndexOnly) {
  KeywordIndexCache cache;
  const auto t0 = KeywordIndexCache::Clock::time_point{} + std::chrono::hours(1);
  auto first = std::make_shared<const KeywordIndex>();
  cache.store(first, 1, 5, t0);
  EXPECT_EQ(cache.find_unchanged(1, 7, t0), nullptr);  // stored without a version
  cache.confirm(first, 7);
  EXPECT_EQ(cache.find_unchanged(1, 7, t0), first);
  EXPECT_EQ(cache.find_unchanged(1, 8, t0), nullptr);
  EXPECT_EQ(cache.find_unchanged(2, 7, t0), nullptr);
  EXPECT_EQ(cache.find_unchanged(1, 7, t0 + std::chrono::seconds(60)), nullptr);
  // A confirmation for an index that was replaced meanwhile vouches for nothing.
  auto second = std::make_shared<const KeywordIndex>();
  cache.store(second, 1, 6, t0);
  cache.confirm(first, 9);
  EXPECT_EQ(cache.find_unchanged(1, 9, t0), nullptr);
}

class KeywordIndexLoadTest : public db::testing::MetadataFixture {
 protected:
  std::shared_ptr<const KeywordIndex> load() {
    auto index = load_keyword_index(pool(), revision_, cache_, now_);
    EXPECT_TRUE(index.ok()) << (index.ok() ? "" : index.error());
    return index.ok() ? *index : nullptr;
  }
  void commit(const std::string& id, Words keywords) {
    ASSERT_TRUE(db::write_committed_metadata(db_, db::testing::meta(id, "", "", std::move(keywords)), revision_).ok());
  }

  db::CommittedKeywordsRevision revision_;
  KeywordIndexCache cache_;
  const KeywordIndexCache::Clock::time_point now_ = KeywordIndexCache::Clock::now();
};

// Within the minute, the index must follow every change of the asset count, by
// any connection, whether or not anything else was committed in between.
TEST_F(KeywordIndexLoadTest, FollowsTheAssetCountWhoeverCommits) {
  for (const char* id : {"a", "b"}) add_asset(id);
  commit("a", {"sunset"});
  commit("b", {"sunset", "sea"});
  const auto built = load();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(load(), built);
  // A commit that leaves the count and the keywords alone keeps the index.
  db::testing::exec_ok(db_, "UPDATE assets SET file_size = 2 WHERE id = 'a'");
  EXPECT_EQ(load(), built);
  EXPECT_EQ(load(), built);

  {
    auto conn = pool().borrow();  // a connection of the same pool
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->exec("DELETE FROM assets WHERE id = 'b'").ok());
  }
  const auto after_delete = load();
  ASSERT_NE(after_delete, built);
  EXPECT_EQ(count_keyword_matches(*after_delete, {"sea"}), 0u);
  EXPECT_EQ(load(), after_delete);

  add_asset("c");  // the test's own connection
  const auto after_insert = load();
  EXPECT_NE(after_insert, after_delete);
  EXPECT_EQ(count_keyword_matches(*after_insert, {"sunset"}), 1u);
}

}  // namespace
}  // namespace quillet::catalog::catalog_browse
