/*
 * Checks how the metadata of several selected records is folded into one summary for display. For
 * each field the summary says whether the records agree and which value they share; lists add
 * counts of how many records hold an entry. The common-metadata tests go from no records through
 * flags, country and categories to releases, and the last test does the same for drafts whose
 * slots also carry an auto mark.
 */
#include "metadata/metadata_editing/selection_summaries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/codec.h"
#include "lib/json/parse.h"

namespace quillet::metadata::metadata_editing {
namespace {

using models::CommonMetadata;

// The parse result is dereferenced unchecked, so the text must be a valid JSON array. Its elements
// may be of any JSON kind.
CommonMetadata with_releases(const std::string& releases_json) {
  CommonMetadata c;
  c.releases = *json::from_text<std::vector<json::Value>>(releases_json);
  return c;
}

TEST(CommonMetadataSelection, NoRecords) {
  // Comparing the whole text fixes key names and their order as well as the values. No records
  // means null and not mixed.
  EXPECT_EQ(json::to_json(compute_common_metadata_selection({}, {})),
            R"({"selectedCount":0,"country":{"value":null,"mixed":false},"dateTaken":{"value":null,"mixed":false},)"
            R"("mature":{"value":null,"mixed":false},"editorial":{"value":null,"mixed":false},)"
            R"("aiGenerated":{"value":null,"mixed":false},"aiGeneratedPeople":{"value":null,"mixed":false},)"
            R"("loopedVideo":{"value":null,"mixed":false},"alphaChannel":{"value":null,"mixed":false},)"
            R"("render3d":{"value":null,"mixed":false},"asIllustration":{"value":null,"mixed":false},)"
            R"("commonCategories":[],"categoryCounts":[],"categoriesMixed":false,"maxCategoryCount":0,)"
            R"("releaseMinCount":0,"releaseMaxCount":0,"releaseCounts":[]})");
}

TEST(CommonMetadataSelection, SharedAndMixedValues) {
  struct Case {
    const char* what;
    std::optional<bool> first, second;
    std::optional<bool> value;
    bool mixed;
  };
  // An unset flag counts as false, so unset with false is a shared false, while true with unset is
  // mixed and has no value.
  for (const Case& c : std::vector<Case>{{"unset and false read alike", std::nullopt, false, false, false},
                                          {"true and unset differ", true, std::nullopt, std::nullopt, true},
                                          {"both true", true, true, true, false}}) {
    CommonMetadata a, b;
    a.mature = c.first;
    b.mature = c.second;
    const CommonMetadataSelection s = compute_common_metadata_selection({a, b}, {});
    EXPECT_EQ(s.mature.value, c.value) << c.what;
    EXPECT_EQ(s.mature.mixed, c.mixed) << c.what;
    EXPECT_EQ(s.looped_video, MixedFlag{}) << "no videos";
  }
  CommonMetadata de, de_lower, none;
  de.country = "DE";
  de_lower.country = "de";
  // Countries compare by exact letter case, and a set one differs from an unset one. An empty
  // value is thus ambiguous alone: mixed tells disagreement from nothing set.
  EXPECT_EQ(compute_common_metadata_selection({de, de_lower}, {}).country, (MixedText{std::nullopt, true}));
  EXPECT_EQ(compute_common_metadata_selection({de, none}, {}).country, (MixedText{std::nullopt, true}));
  EXPECT_EQ(compute_common_metadata_selection({de, de}, {}).country, (MixedText{"DE", false}));
  EXPECT_EQ(compute_common_metadata_selection({none, none}, {}).country, (MixedText{std::nullopt, false}));
}

TEST(CommonMetadataSelection, Categories) {
  CommonMetadata ab, ba;
  ab.categories = {"a", "b", "a"};
  ba.categories = {"b", "a"};
  const CommonMetadataSelection s = compute_common_metadata_selection({ab, ba}, {});
  // The common list follows the first record, its repeated "a" included, whereas the counts below
  // take each category once per record.
  EXPECT_EQ(s.common_categories, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(s.category_counts, (std::vector<CategoryCount>{{"a", 2}, {"b", 2}}));
  EXPECT_TRUE(s.categories_mixed);
  // The longest list is measured with its repeat: a, b, a is 3.
  EXPECT_EQ(s.max_category_count, 3u);
  EXPECT_FALSE(compute_common_metadata_selection({ba, ba}, {}).categories_mixed);
}

TEST(CommonMetadataSelection, ReleaseReferences) {
  // A repeated reference within one record counts once and gives no title; a
  // later record's titled entry fills the title in.
  const CommonMetadata first = with_releases(R"([{"assetId":"r1"},{"assetId":"r1","title":"Late"},"junk",{"assetId":7}])");
  const CommonMetadata second = with_releases(R"([{"assetId":"r1","title":"Model"},{"assetId":"r2","title":null,"name":"N"},
                                                  {"assetId":"r3","name":"Named"},{"assetId":"r4","title":"  "}])");
  const CommonMetadataSelection s = compute_common_metadata_selection({first, second}, {});
  // A title key that is null or blank gives no title and does not fall back to the name, as r2 and
  // r4 show. The name is used only where the title key is absent, as for r3.
  EXPECT_EQ(s.release_counts, (std::vector<ReleaseReferenceCount>{
                                  {"r1", "Model", 2}, {"r2", std::nullopt, 1}, {"r3", "Named", 1}, {"r4", std::nullopt, 1}}));
  // These two count raw array entries: the first record has 4 with its repeat, the string and the
  // numeric id, although it references just r1.
  EXPECT_EQ(s.release_min_count, 4u);
  EXPECT_EQ(s.release_max_count, 4u);
  EXPECT_EQ(compute_common_metadata_selection({first}, {}).release_counts,
            (std::vector<ReleaseReferenceCount>{{"r1", std::nullopt, 1}}));
}

TEST(MetadataSetSelection, SlotsCompareAutoMarksToo) {
  models::MetadataSetDraft typed, automatic;
  typed.title = {false, "Sea"};
  automatic.title = {true, "Sea"};
  typed.keywords = {false, {"Blue sky", "x"}};
  automatic.keywords = {true, {"blue  sky"}};
  const MetadataSetSelection s = compute_metadata_set_selection({typed, automatic});
  // The texts are equal, but one is typed and one automatic, so the slot is mixed and still shows
  // "Sea".
  EXPECT_EQ(s.title, (TextSlotSelection{false, true, "Sea"}));
  EXPECT_EQ(s.keywords.value, (std::vector<std::string>{"Blue sky", "x"}));
  // Keywords match regardless of letter case and repeated spaces, and the first draft's spelling
  // is shown. The union is therefore "Blue sky" and "x", 2 entries.
  EXPECT_EQ(s.common_keywords, std::vector<std::string>{"Blue sky"});
  EXPECT_EQ(s.keyword_union_count, 2u);
  EXPECT_EQ(s.country, (OptionalTextSlotSelection{false, false, std::nullopt}));

  const MetadataSetSelection none = compute_metadata_set_selection({});
  // With no drafts the auto mark reads true, unlike the country slot above, where two untouched
  // drafts give false.
  EXPECT_EQ(none.mature, (FlagSlotSelection{true, false, false}));
  EXPECT_EQ(none.selected_count, 0u);
}

}  // namespace
}  // namespace quillet::metadata::metadata_editing
