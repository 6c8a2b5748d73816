#pragma once
// One edit of the title, the description and the keywords applied to many assets
// at once, stored as drafts (main drafts, or the drafts of one named metadata
// set) in one transaction. Nothing is committed; no file or sidecar is touched.

#include <cstdint>
#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/metadata/keyword_lists.h"
#include "models/metadata/selection_summary.h"

namespace quillet::metadata::metadata_editing {

struct BatchUpdateResult {
  std::uint64_t updated_count = 0;  // distinct asset ids edited
  models::MetadataSummary summary;  // of the edited items

  bool operator==(const BatchUpdateResult&) const = default;
};
QUILLET_JSON_RECORD(BatchUpdateResult);

// One asset's set values before an edit or patch and the values stored as its draft.
struct MetadataSetChange {
  std::string asset_id;
  models::MetadataSetDraft before;
  models::MetadataSetDraft after;

  bool operator==(const MetadataSetChange&) const = default;
};
QUILLET_JSON_RECORD(MetadataSetChange);

Result<BatchUpdateResult> apply_batch_metadata(db::CatalogPool& pool, const models::BatchMetadataRequest& request);

// A blank set name fails with "primarySetUseBatch". Ids not in the catalog drop
// out. A slot whose edit changes its value gets that value and loses its `auto`.
Result<std::vector<MetadataSetChange>> apply_batch_metadata_set(db::CatalogPool& pool,
                                                                const std::vector<std::string>& asset_ids,
                                                                const std::string& set_name,
                                                                const models::BatchTextEdit& title,
                                                                const models::BatchTextEdit& description,
                                                                const models::BatchKeywordEdit& keywords);

}  // namespace quillet::metadata::metadata_editing
