/*
 * Folds the effective metadata of several assets into one record per editor panel and defines the
 * JSON form of those records. The get functions load from the catalog and hand plain vectors to
 * the compute functions, which touch no database. For common fields the loader builds two lists,
 * the whole selection and its videos, because some flags are judged over videos alone. Metadata
 * sets go slot by slot through one template, and their keyword statistics come from a shared model
 * helper.
 */
#include "metadata/metadata_editing/selection_summaries.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/common_metadata.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/json/record.h"
#include "lib/text.h"

namespace quillet::metadata::metadata_editing {

// Both instances of the template carry the same record name, as do the four slot selections
// further down.
QUILLET_JSON_RECORD_DEFINE_WITH(MixedText, record_options().named("MixedValue"),
                                field<&Self::value>("value"), field<&Self::mixed>("mixed"));
QUILLET_JSON_RECORD_DEFINE_WITH(MixedFlag, record_options().named("MixedValue"),
                                field<&Self::value>("value"), field<&Self::mixed>("mixed"));

QUILLET_JSON_RECORD_DEFINE(CategoryCount, field<&Self::code>("code"), field<&Self::count>("count"));

QUILLET_JSON_RECORD_DEFINE(ReleaseReferenceCount,
    field<&Self::asset_id>("assetId"),
    field<&Self::title>("title"),
    field<&Self::count>("count"));

// Each expansion brings its own trailing comma, so the flag list stands between its neighbours in
// the record without a comma after it.
#define QUILLET_COMMON_FLAG_FIELD(member, json_key, db_column) field<&Self::member>(json_key),
QUILLET_JSON_RECORD_DEFINE(CommonMetadataSelection,
    field<&Self::selected_count>("selectedCount"),
    field<&Self::country>("country"),
    field<&Self::date_taken>("dateTaken"),
    QUILLET_COMMON_FLAGS(QUILLET_COMMON_FLAG_FIELD)
    field<&Self::common_categories>("commonCategories"),
    field<&Self::category_counts>("categoryCounts"),
    field<&Self::categories_mixed>("categoriesMixed"),
    field<&Self::max_category_count>("maxCategoryCount"),
    field<&Self::release_min_count>("releaseMinCount"),
    field<&Self::release_max_count>("releaseMaxCount"),
    field<&Self::release_counts>("releaseCounts"));
#undef QUILLET_COMMON_FLAG_FIELD

#define QUILLET_SLOT_SELECTION_DEFINE(Type)                                                            \
  QUILLET_JSON_RECORD_DEFINE_WITH(Type, record_options().named("SlotSelection"),                      \
                                  field<&Self::all_auto>("allAuto"), field<&Self::mixed>("mixed"), \
                                  field<&Self::value>("value"))
QUILLET_SLOT_SELECTION_DEFINE(TextSlotSelection);
QUILLET_SLOT_SELECTION_DEFINE(ListSlotSelection);
QUILLET_SLOT_SELECTION_DEFINE(OptionalTextSlotSelection);
QUILLET_SLOT_SELECTION_DEFINE(FlagSlotSelection);
#undef QUILLET_SLOT_SELECTION_DEFINE

QUILLET_JSON_RECORD_DEFINE(MetadataSetSelection,
    field<&Self::selected_count>("selectedCount"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"),
    field<&Self::country>("country"),
    field<&Self::categories>("categories"),
    field<&Self::mature>("mature"),
    field<&Self::editorial>("editorial"),
    field<&Self::ai_generated>("aiGenerated"),
    field<&Self::render3d>("render3d"),
    field<&Self::as_illustration>("asIllustration"),
    field<&Self::date_taken>("dateTaken"),
    field<&Self::common_keywords>("commonKeywords"),
    field<&Self::keyword_union_count>("keywordUnionCount"),
    field<&Self::keyword_min_count>("keywordMinCount"),
    field<&Self::keyword_max_count>("keywordMaxCount"));

namespace {

using Records = std::vector<models::CommonMetadata>;

// Absent texts count as a value of their own: a text beside none is mixed.
MixedText mixed_text(const Records& records, std::optional<std::string> models::CommonMetadata::*member) {
  // No value with `mixed` false therefore has two causes: no records at all, or records that all
  // lack the text.
  MixedText out;
  if (records.empty()) return out;
  const std::optional<std::string>& first = records.front().*member;
  for (const models::CommonMetadata& r : records)
    if (r.*member != first) {
      out.mixed = true;
      return out;
    }
  out.value = first;
  return out;
}

// An unset flag reads as false.
MixedFlag mixed_flag(const Records& records, std::optional<bool> models::CommonMetadata::*member) {
  MixedFlag out;
  if (records.empty()) return out;
  // Unset and false count as equal, so records holding unset, false give the value false, not
  // mixed. Only an empty list leaves the value out.
  const bool first = (records.front().*member).value_or(false);
  for (const models::CommonMetadata& r : records)
    if ((r.*member).value_or(false) != first) {
      out.mixed = true;
      return out;
    }
  out.value = first;
  return out;
}

std::vector<std::string> common_categories(const Records& records) {
  std::vector<std::string> out;
  if (records.empty()) return out;
  // A category shared by all must be in the first record, so only its list is tried, and the
  // result keeps that order: a, b, c beside c, b gives b, c.
  for (const std::string& code : records.front().categories) {
    const bool everywhere = std::ranges::all_of(
        records, [&](const models::CommonMetadata& r) { return std::ranges::find(r.categories, code) != r.categories.end(); });
    if (everywhere) out.push_back(code);
  }
  return out;
}

std::vector<CategoryCount> category_counts(const Records& records) {
  std::vector<CategoryCount> out;
  // `at` maps a code to its index in `out`, which keeps the codes in order of first appearance.
  std::unordered_map<std::string, std::size_t> at;
  for (const models::CommonMetadata& r : records) {
    std::unordered_set<std::string> seen;
    for (const std::string& code : r.categories) {
      // A code repeated within one record counts once, so the count is a number of records: a, a
      // beside b, a gives a 2 and b 1.
      if (!seen.insert(code).second) continue;
      // For a new code, out.size() is the index its entry takes in the push_back that follows; for
      // a known one, emplace changes nothing and `it` points at the stored index.
      auto [it, fresh] = at.emplace(code, out.size());
      if (fresh) out.push_back({code, 0});
      ++out[it->second].count;
    }
  }
  return out;
}

// `title` when the object has that member (a null or non-text one gives none and
// `name` is not consulted), else `name`; a blank text gives none.
std::optional<std::string> release_title(const json::Value& entry) {
  const json::Value* title = entry.find("title");
  if (!title) title = entry.find("name");
  // The blank test trims, but the text is returned untrimmed.
  if (!title || !title->is_string() || trim_unicode_whitespace(title->as_string()).empty()) return std::nullopt;
  return title->as_string();
}

void count_releases(const Records& records, CommonMetadataSelection& out) {
  std::unordered_map<std::string, std::size_t> at;
  std::uint64_t min_count = std::numeric_limits<std::uint64_t>::max();
  for (const models::CommonMetadata& r : records) {
    // The minimum and maximum take the length of each list as it stands, including repeats and
    // entries without a text `assetId`. The counts per release leave those out: a record naming
    // the same release twice raises the maximum to 2 but that release's count by 1.
    min_count = std::min<std::uint64_t>(min_count, r.releases.size());
    out.release_max_count = std::max<std::uint64_t>(out.release_max_count, r.releases.size());
    std::unordered_set<std::string> seen;
    for (const json::Value& entry : r.releases) {
      if (!entry.is_object()) continue;
      const json::Value* ref = entry.find("assetId");
      if (!ref || !ref->is_string() || !seen.insert(ref->as_string()).second) continue;
      auto [it, fresh] = at.emplace(ref->as_string(), out.release_counts.size());
      if (fresh) out.release_counts.push_back({ref->as_string(), std::nullopt, 0});
      // Taken after the push_back, which may reallocate the vector and would leave an earlier
      // reference dangling.
      ReleaseReferenceCount& counted = out.release_counts[it->second];
      ++counted.count;
      // The first usable title wins; a release met without one can still get it from a later
      // record.
      if (!counted.title) counted.title = release_title(entry);
    }
  }
  // Without records the minimum would still be the largest 64-bit number it started from, so zero
  // is given instead.
  out.release_min_count = records.empty() ? 0 : min_count;
}

// Works for any slot type with `value` and `auto_`; the type of `value` picks the SlotSelection.
// Whole slots are compared with their own operator, not the values alone. `value` stays the first
// set's even when `mixed` is true, so a reader has to check `mixed` before taking it as shared.
// With no sets the defaults stand: all auto, not mixed, empty value.
template <class Slot>
auto slot_selection(const std::vector<models::MetadataSetDraft>& sets, Slot models::MetadataSetDraft::*member) {
  SlotSelection<decltype(Slot::value)> out;
  if (sets.empty()) return out;
  const Slot& first = sets.front().*member;
  out.value = first.value;
  for (const models::MetadataSetDraft& s : sets) {
    const Slot& slot = s.*member;
    if (!slot.auto_) out.all_auto = false;
    if (slot != first) out.mixed = true;
  }
  return out;
}

}  // namespace

CommonMetadataSelection compute_common_metadata_selection(const Records& selection, const Records& videos) {
  CommonMetadataSelection out;
  out.selected_count = selection.size();
  out.country = mixed_text(selection, &models::CommonMetadata::country);
  out.date_taken = mixed_text(selection, &models::CommonMetadata::date_taken);
// Video-only flags are judged over `videos`, since a photo's unset flag would read as false: a
// looped video beside a photo gives true here, where the whole selection would give mixed. With no
// videos in the selection, such a flag has no value and is not mixed.
#define QUILLET_MIXED_FLAG(member, json_key, db_column)                                  \
  out.member = mixed_flag(models::is_video_only_common_flag(json_key) ? videos : selection, \
                          &models::CommonMetadata::member);
  QUILLET_COMMON_FLAGS(QUILLET_MIXED_FLAG)
#undef QUILLET_MIXED_FLAG
  out.common_categories = common_categories(selection);
  out.category_counts = category_counts(selection);
  // Comparing neighbours is enough, because if all neighbours are equal all lists are. Order
  // counts: a, b beside b, a is mixed, though both codes are common to the two. Starting at 1
  // leaves an empty or single selection unmixed.
  for (std::size_t i = 1; i < selection.size(); ++i)
    if (selection[i].categories != selection[i - 1].categories) out.categories_mixed = true;
  for (const models::CommonMetadata& r : selection)
    out.max_category_count = std::max<std::uint64_t>(out.max_category_count, r.categories.size());
  count_releases(selection, out);
  return out;
}

MetadataSetSelection compute_metadata_set_selection(const std::vector<models::MetadataSetDraft>& sets) {
  using S = models::MetadataSetDraft;
  MetadataSetSelection out;
  out.selected_count = sets.size();
  out.title = slot_selection(sets, &S::title);
  out.description = slot_selection(sets, &S::description);
  out.keywords = slot_selection(sets, &S::keywords);
  out.country = slot_selection(sets, &S::country);
  out.categories = slot_selection(sets, &S::categories);
  out.mature = slot_selection(sets, &S::mature);
  out.editorial = slot_selection(sets, &S::editorial);
  out.ai_generated = slot_selection(sets, &S::ai_generated);
  out.render3d = slot_selection(sets, &S::render3d);
  out.as_illustration = slot_selection(sets, &S::as_illustration);
  out.date_taken = slot_selection(sets, &S::date_taken);
  std::vector<std::vector<std::string>> lists;
  lists.reserve(sets.size());
  // The keyword lists are copied out, as the helper takes bare lists without their auto marks.
  for (const S& s : sets) lists.push_back(s.keywords.value);
  models::CommonKeywordStats stats = models::common_keyword_stats(lists);
  out.common_keywords = std::move(stats.common_keywords);
  out.keyword_union_count = stats.union_count;
  out.keyword_min_count = stats.min_count;
  out.keyword_max_count = stats.max_count;
  return out;
}

Result<CommonMetadataSelection> get_common_metadata_selection(db::CatalogPool& pool,
                                                              const std::vector<std::string>& asset_ids) {
  std::unordered_set<std::string> video_ids;
  for (const models::Asset& asset : QTRY(db::load_assets_by_ids(pool, asset_ids)))
    if (asset.asset_type == models::AssetType::Video) video_ids.insert(asset.id);
  const db::CommonMetadataMap effective = QTRY(db::load_effective_common_metadata_many(pool, asset_ids));
  Records selection, videos;
  selection.reserve(asset_ids.size());
  // Walks the ids as given, so the selected count equals their number and a repeated id counts
  // again. An id missing from the map adds an empty record, which takes part like any other: it
  // leaves no common category, brings the release minimum to 0 and makes a country held by the
  // others mixed.
  for (const std::string& id : asset_ids) {
    auto it = effective.find(id);
    selection.push_back(it == effective.end() ? models::CommonMetadata{} : it->second);
    // Must follow the push_back above, since back() is then this id's record.
    if (video_ids.count(id)) videos.push_back(selection.back());
  }
  return compute_common_metadata_selection(selection, videos);
}

Result<MetadataSetSelection> get_metadata_set_selection(db::CatalogPool& pool,
                                                        const std::vector<std::string>& asset_ids,
                                                        const std::string& set_name) {
  // The selected count here is the number of sets the repository returns, not the number of ids
  // passed in.
  return compute_metadata_set_selection(QTRY(db::load_effective_metadata_sets(pool, asset_ids, set_name, true)));
}

Result<models::MetadataSummary> get_metadata_summary(db::CatalogPool& pool,
                                                     const std::vector<std::string>& asset_ids) {
  return models::summarize_common_metadata(QTRY(db::load_effective_metadata_many(pool, asset_ids)));
}

}  // namespace quillet::metadata::metadata_editing
