/*
 * Checks set names, passes set drafts on to the catalog repository, and discards drafts by asset.
 * Both saves go through the name check first, so a blank name ends the call before the repository
 * is reached. The two discards share one path: the one for all assets lists the ids that have
 * drafts and hands them to the one for given ids.
 */
#include "metadata/metadata_editing/metadata_drafts.h"

#include "db/repository/assets/asset_rows.h"
#include "db/repository/common_metadata.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/lookups.h"
#include "db/repository/metadata_sets/drafts.h"
#include "lib/errors.h"
#include "lib/text.h"

namespace quillet::metadata::metadata_editing {

Status check_metadata_set_name(std::string_view set_name, ErrorCode blank_code) {
  if (trim_unicode_whitespace(set_name).empty()) return fail_code_only(blank_code);
  return {};
}

Result<bool> save_metadata_set_draft(db::CatalogPool& pool, const models::MetadataSetDraft& draft) {
  QTRY(check_metadata_set_name(draft.metadata_set, err::primarySetUseSave));
  return db::store_metadata_set_draft(pool, draft);
}

Status save_metadata_set_drafts(db::CatalogPool& pool, const std::vector<models::MetadataSetDraft>& drafts) {
  for (const models::MetadataSetDraft& draft : drafts)
    QTRY(check_metadata_set_name(draft.metadata_set, err::primarySetUseSave));
  return db::store_metadata_set_drafts(pool, drafts);
}

Status discard_drafts_for_assets(db::CatalogPool& pool, const std::vector<std::string>& asset_ids) {
  // An empty list means no assets here, not all of them; a catalog without drafts ends here as
  // well when everything is discarded.
  if (asset_ids.empty()) return {};
  QTRY(db::delete_metadata_drafts(pool, asset_ids));
  QTRY(db::delete_common_metadata_drafts(pool, asset_ids));
  QTRY(db::delete_asset_metadata_set_drafts(pool, asset_ids));
  // Assets without the mark are skipped, so they cost no write.
  for (const models::Asset& asset : QTRY(db::load_assets_by_ids(pool, asset_ids)))
    if (asset.ims_external_conflict) QTRY(db::set_ims_external_conflict(pool, asset.id, false, std::nullopt));
  return {};
}

Status discard_all_metadata_drafts(db::CatalogPool& pool) {
  return discard_drafts_for_assets(pool, QTRY(db::list_metadata_drafts(pool)));
}

}  // namespace quillet::metadata::metadata_editing
