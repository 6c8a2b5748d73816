#pragma once
// Storing and removing metadata-set drafts (`metadata_set_drafts`, one row per
// asset and set name, the whole record as JSON text). A draft equal to the
// committed set is not kept: storing it removes the row. The committed set is
// read and compared inside the immediate transaction that writes or removes the
// row, so no commit can come between the comparison and the write.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/metadata_set_draft.h"

namespace quillet::db {

// Writes the draft as given (auto slots with the values they hold), for a
// caller's transaction, renewing its time.
Status upsert_metadata_set_draft_row(Catalog catalog, const models::MetadataSetDraft& draft);

// True when the row was written, false when the draft, exactly as given, equals
// the committed set and no row is left.
Result<bool> store_metadata_set_draft(Catalog catalog, const models::MetadataSetDraft& draft);
// All or nothing; of two drafts of one asset and set the later decides.
Status store_metadata_set_drafts(Catalog catalog, const std::vector<models::MetadataSetDraft>& drafts);
// The drafts of one set of the given assets.
Status delete_metadata_set_drafts(Catalog catalog, const std::vector<std::string>& asset_ids,
                                  std::string_view set_name);
// Every set draft of the given assets (their other drafts stay).
Status delete_asset_metadata_set_drafts(Catalog catalog, const std::vector<std::string>& asset_ids);

// A set draft as a commit took it: the stored text and the time of its last store.
// Draft saves take no lock, so the user may store a newer one while it commits.
struct TakenMetadataSetDraft {
  std::string asset_id;
  std::string metadata_set;
  std::string fields_json;
  std::string updated_at_utc;
};
Result<std::optional<TakenMetadataSetDraft>> take_metadata_set_draft(Catalog catalog, std::string_view asset_id,
                                                                     std::string_view set_name);
// Removes that draft row only while its text and time are unchanged, for a
// caller's transaction; a newer draft stays.
Status delete_metadata_set_draft_if_unchanged(Catalog catalog, const TakenMetadataSetDraft& taken);

}  // namespace quillet::db
