/*
 * Turns stored drafts into committed metadata, one function for the common fields and one for the
 * named sets. Each lists its drafts, indexes their assets, notes the ids in the journal, and then
 * saves draft by draft. A failure before the loop ends the call with an error; one inside it
 * becomes a line in the result, and the remaining drafts still go on. Each save is handed the
 * draft that was read, which ties the removal to that draft.
 */
#include "metadata/metadata_editing/draft_commits.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/lookups.h"
#include "db/repository/metadata_sets/drafts.h"
#include "db/repository/metadata_sets/listings.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/sidecar/stock_aliases.h"
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"

namespace quillet::metadata::metadata_editing {

namespace {

using AssetIndex = std::unordered_map<std::string, models::Asset>;

// Ids the catalog does not have get no entry, so callers must look an asset up and handle its
// absence. The id is copied because the asset is moved into the map beside it.
Result<AssetIndex> index_assets(db::CatalogPool& pool, const std::vector<std::string>& ids) {
  AssetIndex out;
  for (models::Asset& asset : QTRY(db::load_assets_by_ids(pool, ids))) {
    std::string id = asset.id;
    out.emplace(std::move(id), std::move(asset));
  }
  return out;
}

// The lookup runs against the pool for the ids the model asks about. The given record stays as it
// is and the resolved one is returned.
Result<models::CommonMetadata> resolve_releases(db::CatalogPool& pool, const models::CommonMetadata& common) {
  return models::resolve_release_asset_ids(
      common, [&](std::string_view ims_id) { return db::find_asset_by_imstocker_id(pool, ims_id); });
}

// Subject "a.jpg" and error "disk full" give "a.jpg: disk full".
std::string message(std::string_view subject, std::string_view error) {
  std::string out(subject);
  out.append(": ").append(error);
  return out;
}

// Must run after the last id is added, since the count is taken from the list.
void finish(models::DraftCommitResult& result) { result.success_count = result.committed_ids.size(); }

// The committed record with the draft's country, date, categories and flags,
// unset values included.
Result<models::CommonMetadata> committed_values(db::CatalogPool& pool, const db::StampedCommonMetadataDraft& taken) {
  // An asset without a committed record starts from an empty one, so its first commit takes the
  // same path as later ones.
  const std::optional<models::CommonMetadata> committed = QTRY(db::load_common_metadata(pool, taken.draft.asset_id));
  return db::overlay_common_metadata_draft(committed.value_or(models::CommonMetadata{}), taken.draft);
}

}  // namespace

// An empty id list means every stored draft. The drafts are read once, up front, and
// `after_loaded` runs between that read and the first save, so a draft changed in that gap is not
// the one being committed.
Result<models::DraftCommitResult> commit_common_metadata_drafts(const file_changes::FileMutation&,
                                                                sidecars::quillet_sidecar::SidecarContext& ctx,
                                                                const std::vector<std::string>& asset_ids,
                                                                const AfterDraftsLoaded& after_loaded) {
  db::CatalogPool& pool = ctx.pool;
  const std::vector<std::string> ids = asset_ids.empty() ? QTRY(db::list_metadata_drafts(pool)) : asset_ids;
  models::DraftCommitResult result;
  const std::vector<db::StampedCommonMetadataDraft> drafts =
      QTRY(db::load_stamped_common_metadata_drafts_many(pool, ids));
  // With no drafts the call ends before anything is noted in the journal.
  if (drafts.empty()) return result;
  std::vector<std::string> draft_ids;
  draft_ids.reserve(drafts.size());
  for (const db::StampedCommonMetadataDraft& d : drafts) draft_ids.push_back(d.draft.asset_id);
  const AssetIndex assets = QTRY(index_assets(pool, draft_ids));
  if (after_loaded) after_loaded();
  // One journal note for the batch; each save below is covered by it.
  sidecars::quillet_sidecar::PendingRepublish noted = QTRY(sidecars::quillet_sidecar::PendingRepublish::note(ctx.journal, draft_ids));

  for (const db::StampedCommonMetadataDraft& taken : drafts) {
    const std::string& id = taken.draft.asset_id;
    auto found = assets.find(id);
    if (found == assets.end()) {
      // Without an asset there is no file name to show, so the id stands in for it.
      result.errors.push_back(message(id, "asset not found"));
      continue;
    }
    const models::Asset& asset = found->second;
    Result<models::CommonMetadata> values = committed_values(pool, taken);
    if (!values) {
      result.errors.push_back(message(asset.file_name, values.error()));
      continue;
    }
    Result<models::CommonMetadata> resolved = resolve_releases(pool, *values);
    if (!resolved) {
      result.errors.push_back(message(asset.file_name, resolved.error()));
      continue;
    }
    // Removes only the draft taken above, in the transaction of the save.
    Status saved = sidecars::quillet_sidecar::save_common_metadata_and_publish(ctx, id, *resolved, &taken);
    if (!saved) {
      result.errors.push_back(message(asset.file_name, ".quillet: " + saved.error()));
      continue;
    }
    // This runs after the save, so a failure here is listed as an error, and the id left out of
    // the committed ones, although the metadata itself has been saved.
    Status dated = db::set_asset_captured_at(pool, {{id, resolved->date_taken}});
    if (!dated) {
      result.errors.push_back(message(asset.file_name, "captured-date cache: " + dated.error()));
      continue;
    }
    result.committed_ids.push_back(id);
  }
  (void)noted.settle();
  finish(result);
  return result;
}

// Works on pairs of asset and set name, so an asset with drafts in two sets is handled twice. When
// both succeed, its id appears twice in committed_ids and counts as 2 successes.
Result<models::DraftCommitResult> commit_metadata_set_drafts(const file_changes::FileMutation&,
                                                             sidecars::quillet_sidecar::SidecarContext& ctx,
                                                             const std::vector<std::string>& asset_ids,
                                                             const AfterDraftsLoaded& after_taken) {
  db::CatalogPool& pool = ctx.pool;
  models::DraftCommitResult result;
  const auto keys = QTRY(db::list_metadata_set_draft_keys(pool, asset_ids));
  if (keys.empty()) return result;
  std::vector<std::string> key_ids;
  key_ids.reserve(keys.size());
  for (const auto& key : keys) key_ids.push_back(key.first);
  const AssetIndex assets = QTRY(index_assets(pool, key_ids));
  // Read once and shared by every draft of the batch.
  const std::vector<models::StockDefinition> stocks = QTRY(db::get_stock_definitions(pool));
  sidecars::quillet_sidecar::PendingRepublish noted = QTRY(sidecars::quillet_sidecar::PendingRepublish::note(ctx.journal, key_ids));

  for (const auto& key : keys) {
    // Named references rather than a structured binding: the lambda below captures
    // them, which clang accepts only from version 16 on.
    const auto& id = key.first;
    const auto& set_name = key.second;
    auto found = assets.find(id);
    if (found == assets.end()) {
      result.errors.push_back(message(id, "asset not found"));
      continue;
    }
    const std::string& file_name = found->second.file_name;
    // A lambda, so that a failing QTRY leaves only this draft and not the whole function. It gives
    // true for a committed draft, false for one that is gone, and an error for the rest.
    auto commit_one = [&]() -> Result<bool> {
      const std::optional<db::TakenMetadataSetDraft> taken = QTRY(db::take_metadata_set_draft(pool, id, set_name));
      // The keys were listed earlier, so a draft may have gone since; that is neither a success
      // nor an error.
      if (!taken) return false;
      models::StoredMetadataSetDraft stored = models::read_stored_metadata_set_draft(taken->fields_json);
      if (!stored.draft) return fail(stored.error);
      // The id and set name come from the key the draft was found under and replace whatever the
      // stored fields gave.
      stored.draft->asset_id = id;
      stored.draft->metadata_set = set_name;
      // Runs once for each readable draft, between taking it and saving it, unlike the single call
      // in commit_common_metadata_drafts.
      if (after_taken) after_taken();
      // The asset's main values are loaded anew for each draft, so two sets of one asset do not
      // share a copy read before the first save.
      const models::AssetMetadata metadata = QTRY(db::load_metadata_with_draft(pool, id));
      const models::CommonMetadata effective = QTRY(db::load_common_metadata_with_draft(pool, id));
      const models::CommonMetadata common = QTRY(resolve_releases(pool, effective));
      // Removes only the draft taken above, in the transaction of the save.
      Status committed = sidecars::quillet_sidecar::commit_native_metadata_set_projection(ctx, id, set_name, metadata, common,
                                                                        *stored.draft, stocks, &*taken);
      if (!committed) return fail(".quillet: " + committed.error());
      return true;
    };
    // False falls through both branches, so a vanished draft leaves no trace in the result.
    Result<bool> done = commit_one();
    if (!done)
      result.errors.push_back(message(file_name, done.error()));
    else if (*done)
      result.committed_ids.push_back(id);
  }
  (void)noted.settle();
  finish(result);
  return result;
}

}  // namespace quillet::metadata::metadata_editing
