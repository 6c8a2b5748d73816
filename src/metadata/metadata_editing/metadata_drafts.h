#pragma once
// The editor's drafts of main text, common fields and per-stock sets: the saves
// that need more than one repository call and the discards. Drafts are stored and
// compared by the catalog repository; nothing here writes files or sidecars.

#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/error_codes.h"
#include "lib/result.h"
#include "models/catalog/metadata_set_draft.h"

namespace quillet::metadata::metadata_editing {

// The primary set (blank name) is edited through the main and common drafts only:
// a blank name fails with the code only; any other name is used untrimmed.
Status check_metadata_set_name(std::string_view set_name, ErrorCode blank_code);

Result<bool> save_metadata_set_draft(db::CatalogPool& pool, const models::MetadataSetDraft& draft);
// Every name is checked before anything is stored; one transaction.
Status save_metadata_set_drafts(db::CatalogPool& pool, const std::vector<models::MetadataSetDraft>& drafts);

// Main, common and set drafts of the ids go (one transaction each, in that order),
// then every listed asset loses its ImStocker external-conflict mark. The first
// failure ends the call; what earlier steps removed stays removed.
Status discard_drafts_for_assets(db::CatalogPool& pool, const std::vector<std::string>& asset_ids);
// The same for every asset that has any draft.
Status discard_all_metadata_drafts(db::CatalogPool& pool);

}  // namespace quillet::metadata::metadata_editing
