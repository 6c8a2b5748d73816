#pragma once
// Chosen fields of many assets set to the same values: a patch object names only
// the fields to change. Both commands store drafts only, all in one transaction
// at the end, and answer each asset's values before and after.

#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "metadata/metadata_editing/batch_edits.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::metadata::metadata_editing {

struct CommonMetadataChange {
  std::string asset_id;
  models::CommonMetadata before;  // the effective values
  models::CommonMetadata after;

  bool operator==(const CommonMetadataChange&) const = default;
};
QUILLET_JSON_RECORD(CommonMetadataChange);

// An asset may hold at most this many categories through `categoriesAdd`.
inline constexpr std::size_t kMaxAddedCategories = 3;

// The common patch (an object) applied to one asset's values. A non-text country or date and
// a non-boolean flag clear the field; loopedVideo and alphaChannel apply to videos
// only. Fails with "commonCategoryLimit" when `categoriesAdd` would make a fourth
// category.
Status apply_common_patch(models::CommonMetadata& common, const json::Value& patch, bool is_video);
// The set patch applied to one set's values; members that are not a valid slot
// are skipped.
Status apply_metadata_set_patch_to(models::MetadataSetDraft& set, const json::Value& patch);

Result<std::vector<CommonMetadataChange>> apply_common_metadata_patch(db::CatalogPool& pool,
                                                                      const std::vector<std::string>& asset_ids,
                                                                      const json::Value& patch);
Result<std::vector<MetadataSetChange>> apply_metadata_set_patch(db::CatalogPool& pool,
                                                                const std::vector<std::string>& asset_ids,
                                                                const std::string& set_name,
                                                                const json::Value& patch);

}  // namespace quillet::metadata::metadata_editing
