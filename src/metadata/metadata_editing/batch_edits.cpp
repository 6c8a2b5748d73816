/*
 * Applies one edit to the metadata of many assets and keeps the outcome as drafts. Both entry
 * points load the effective values, edit them in memory and store the whole list with one call. A
 * result is returned only once that store has succeeded.
 */
#include "metadata/metadata_editing/batch_edits.h"

#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "metadata/metadata_editing/metadata_drafts.h"

namespace quillet::metadata::metadata_editing {

QUILLET_JSON_RECORD_DEFINE(BatchUpdateResult,
    field<&Self::updated_count>("updatedCount"),
    field<&Self::summary>("summary"));

QUILLET_JSON_RECORD_DEFINE(MetadataSetChange,
    field<&Self::asset_id>("assetId"),
    field<&Self::before>("before"),
    field<&Self::after>("after"));

// The count and the summary come from the edited items in memory, not from a second read. The
// count is that of the items loaded, so it can differ from the number of ids in the request.
Result<BatchUpdateResult> apply_batch_metadata(db::CatalogPool& pool, const models::BatchMetadataRequest& request) {
  std::vector<models::AssetMetadata> items = QTRY(db::load_effective_metadata_many(pool, request.asset_ids));
  models::apply_batch_edit_to_items(items, request);
  QTRY(db::store_metadata_drafts(pool, items));
  BatchUpdateResult result;
  result.summary = models::summarize_common_metadata(items);
  result.updated_count = items.size();
  return result;
}

namespace {

// Compares before it assigns, so an edit without effect leaves `auto_` as it was: a slot with
// "Sea" that is edited to "Sea" keeps its flag, while "Sea at dusk" clears it.
template <class Slot, class Value>
void set_if_changed(Slot& slot, Value edited) {
  if (edited == slot.value) return;
  slot.value = std::move(edited);
  slot.auto_ = false;
}

}  // namespace

Result<std::vector<MetadataSetChange>> apply_batch_metadata_set(db::CatalogPool& pool,
                                                                const std::vector<std::string>& asset_ids,
                                                                const std::string& set_name,
                                                                const models::BatchTextEdit& title,
                                                                const models::BatchTextEdit& description,
                                                                const models::BatchKeywordEdit& keywords) {
  // The name is checked before the database is read, so a refused name changes nothing.
  QTRY(check_metadata_set_name(set_name, err::primarySetUseBatch));
  std::vector<std::string> ids;
  for (const models::Asset& asset : QTRY(db::load_assets_by_ids(pool, asset_ids))) ids.push_back(asset.id);
  std::vector<models::MetadataSetDraft> sets = QTRY(db::load_effective_metadata_sets(pool, ids, set_name, true));
  std::vector<MetadataSetChange> changes;
  std::vector<models::MetadataSetDraft> drafts;
  changes.reserve(sets.size());
  drafts.reserve(sets.size());
  for (models::MetadataSetDraft& before : sets) {
    // The copy is made before any edit, which leaves `before` as loaded for the caller to compare.
    models::MetadataSetDraft after = before;
    set_if_changed(after.title, models::apply_batch_text_edit(after.title.value, title));
    set_if_changed(after.description, models::apply_batch_text_edit(after.description.value, description));
    set_if_changed(after.keywords, models::apply_batch_keyword_edit(after.keywords.value, keywords));
    // Sets the edit did not change are stored and returned too. The draft is a copy because
    // `after` is moved into the change below.
    drafts.push_back(after);
    // The id is copied out first, since `before` is moved from in the next statement.
    std::string id = before.asset_id;
    changes.push_back({std::move(id), std::move(before), std::move(after)});
  }
  QTRY(db::store_metadata_set_drafts(pool, drafts));
  return changes;
}

}  // namespace quillet::metadata::metadata_editing
