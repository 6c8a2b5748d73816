#pragma once
// What the editor shows for a selection of assets: the common fields (each as the
// shared value or mixed, with category and release statistics), the slots of one
// metadata set, and the main text summary. Texts are compared byte for byte.
// Read only; the computing steps are pure functions over loaded records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/common_flags.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/metadata/selection_summary.h"

namespace quillet::metadata::metadata_editing {

// One common field: the value every asset shares, none when they differ or no
// asset was given.
template <class T>
struct MixedValue {
  std::optional<T> value;
  bool mixed = false;

  bool operator==(const MixedValue&) const = default;
};
using MixedText = MixedValue<std::string>;
using MixedFlag = MixedValue<bool>;
QUILLET_JSON_RECORD(MixedText);
QUILLET_JSON_RECORD(MixedFlag);

struct CategoryCount {
  std::string code;
  std::uint64_t count = 0;

  bool operator==(const CategoryCount&) const = default;
};
QUILLET_JSON_RECORD(CategoryCount);

struct ReleaseReferenceCount {
  std::string asset_id;
  std::optional<std::string> title;
  std::uint64_t count = 0;

  bool operator==(const ReleaseReferenceCount&) const = default;
};
QUILLET_JSON_RECORD(ReleaseReferenceCount);

struct CommonMetadataSelection {
  std::uint64_t selected_count = 0;
  MixedText country;
  MixedText date_taken;
  // Each flag over the selection; looped_video and alpha_channel over its videos only.
#define QUILLET_MIXED_FLAG_MEMBER(member, json_key, db_column) MixedFlag member;
  QUILLET_COMMON_FLAGS(QUILLET_MIXED_FLAG_MEMBER)
#undef QUILLET_MIXED_FLAG_MEMBER
  std::vector<std::string> common_categories;
  std::vector<CategoryCount> category_counts;
  bool categories_mixed = false;
  std::uint64_t max_category_count = 0;
  std::uint64_t release_min_count = 0;
  std::uint64_t release_max_count = 0;
  std::vector<ReleaseReferenceCount> release_counts;

  bool operator==(const CommonMetadataSelection&) const = default;
};
QUILLET_JSON_RECORD(CommonMetadataSelection);

// One slot of a metadata set over the selection: the first asset's value.
template <class T>
struct SlotSelection {
  bool all_auto = true;
  bool mixed = false;
  T value{};

  bool operator==(const SlotSelection&) const = default;
};
using TextSlotSelection = SlotSelection<std::string>;
using ListSlotSelection = SlotSelection<std::vector<std::string>>;
using OptionalTextSlotSelection = SlotSelection<std::optional<std::string>>;
using FlagSlotSelection = SlotSelection<bool>;
QUILLET_JSON_RECORD(TextSlotSelection);
QUILLET_JSON_RECORD(ListSlotSelection);
QUILLET_JSON_RECORD(OptionalTextSlotSelection);
QUILLET_JSON_RECORD(FlagSlotSelection);

struct MetadataSetSelection {
  std::uint64_t selected_count = 0;
  TextSlotSelection title;
  TextSlotSelection description;
  ListSlotSelection keywords;
  OptionalTextSlotSelection country;
  ListSlotSelection categories;
  FlagSlotSelection mature;
  FlagSlotSelection editorial;
  FlagSlotSelection ai_generated;
  FlagSlotSelection render3d;
  FlagSlotSelection as_illustration;
  OptionalTextSlotSelection date_taken;
  std::vector<std::string> common_keywords;
  std::uint64_t keyword_union_count = 0;
  std::uint64_t keyword_min_count = 0;
  std::uint64_t keyword_max_count = 0;

  bool operator==(const MetadataSetSelection&) const = default;
};
QUILLET_JSON_RECORD(MetadataSetSelection);

// `selection`: one record per id given (the empty record for an id without
// metadata); `videos`: the records of the video assets among them.
CommonMetadataSelection compute_common_metadata_selection(const std::vector<models::CommonMetadata>& selection,
                                                          const std::vector<models::CommonMetadata>& videos);
MetadataSetSelection compute_metadata_set_selection(const std::vector<models::MetadataSetDraft>& sets);

Result<CommonMetadataSelection> get_common_metadata_selection(db::CatalogPool& pool,
                                                              const std::vector<std::string>& asset_ids);
Result<MetadataSetSelection> get_metadata_set_selection(db::CatalogPool& pool,
                                                        const std::vector<std::string>& asset_ids,
                                                        const std::string& set_name);
Result<models::MetadataSummary> get_metadata_summary(db::CatalogPool& pool,
                                                     const std::vector<std::string>& asset_ids);

}  // namespace quillet::metadata::metadata_editing
