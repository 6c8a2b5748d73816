#pragma once
// Text metadata drafts: the user's pending title, description and keywords of an
// asset (`metadata_drafts`, one whole record per asset) until they are committed
// or discarded, and the effective metadata: the draft where there is one, else
// the committed record.
//
// A draft equal to the committed record is never kept: storing it removes the
// row instead. The comparison and the write run in one immediate transaction, so
// no commit can slip between them.

#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::db {

// A draft's `keywords_json`: text that is no list of texts gives none.
std::vector<std::string> draft_keywords(std::string_view keywords_json);

// Titles and descriptions byte for byte; keyword lists after collapsing each
// keyword's white space and dropping blank ones, in order, case kept.
bool draft_matches_committed(const models::AssetMetadata& committed, const models::AssetMetadata& draft);

// Writes the draft row as given (keywords untouched), for a caller's transaction.
Status upsert_metadata_draft(Catalog catalog, const models::AssetMetadata& draft);

// True when a draft row was written, false when the draft equals the committed
// record and no row is left.
Result<bool> store_metadata_draft(Catalog catalog, const models::AssetMetadata& draft);
// All or nothing; of several drafts of one asset the last decides.
Status store_metadata_drafts(Catalog catalog, const std::vector<models::AssetMetadata>& drafts);
Status delete_metadata_drafts(Catalog catalog, const std::vector<std::string>& asset_ids);

// The drafts that exist, chunk by chunk; keywords that do not read give none.
Result<std::vector<models::AssetMetadata>> load_metadata_drafts_many(Catalog catalog,
                                                                     const std::vector<std::string>& asset_ids);
Result<models::AssetMetadata> load_metadata_with_draft(Catalog catalog, std::string_view asset_id);
// One record per distinct id in order of first appearance: its draft, else its
// committed record.
Result<std::vector<models::AssetMetadata>> load_effective_metadata_many(Catalog catalog,
                                                                        const std::vector<std::string>& asset_ids);

// A draft row as a file commit loaded it. Draft saves take no lock, so the commit
// deletes the row only while it still is this one: a draft saved meanwhile stays.
struct LoadedMetadataDraft {
  models::AssetMetadata metadata;
  std::string keywords_json;
  std::string updated_at_utc;
};
Result<std::vector<LoadedMetadataDraft>> load_metadata_drafts_for_commit(Catalog catalog,
                                                                         const std::vector<std::string>& asset_ids);
// For a caller's transaction; a row that changed since it was loaded is left.
Status delete_loaded_metadata_draft(Catalog catalog, const LoadedMetadataDraft& draft);

}  // namespace quillet::db
