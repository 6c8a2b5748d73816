#pragma once
// The catalog half of saving text metadata: committed records of many assets
// written in one transaction, optionally with one marker row per compound
// transaction (a metadata write spanning several files of one asset). Marker and
// rows commit or roll back together, so after a crash the marker alone tells the
// write recovery whether the catalog already holds the new state.

#include <string>
#include <string_view>
#include <vector>

#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::db {

// Writes every record, then the markers of `transaction_ids`. No records: nothing
// at all is written, markers included.
Status commit_file_metadata(Catalog catalog, CommittedKeywordsRevision& revision,
                            const std::vector<models::AssetMetadata>& records,
                            const std::vector<std::string>& transaction_ids);
// The same, and each record's asset loses its text draft (its common-field and
// metadata-set drafts stay).
Status commit_metadata_drafts_to_catalog(Catalog catalog, CommittedKeywordsRevision& revision,
                                         const std::vector<models::AssetMetadata>& records,
                                         const std::vector<std::string>& transaction_ids);

// The same, but of the drafts only those loaded for the commit go, each only while
// its row is unchanged.
Status commit_metadata_and_loaded_drafts(Catalog catalog, CommittedKeywordsRevision& revision,
                                         const std::vector<models::AssetMetadata>& records,
                                         const std::vector<LoadedMetadataDraft>& loaded_drafts,
                                         const std::vector<std::string>& transaction_ids);

// One marker per id, all with one commit time, for a caller's transaction; an id
// already present gets the new time.
Status insert_compound_commit_markers(Catalog catalog, const std::vector<std::string>& transaction_ids);
Result<bool> has_compound_commit(Catalog catalog, std::string_view transaction_id);
// Whether any marker is there: a read, which a full disk does not refuse.
Result<bool> has_any_compound_commit(Catalog catalog);
// All in one transaction; ids without a marker are no error. An empty list takes no
// connection.
Status delete_compound_commits(Catalog catalog, const std::vector<std::string>& transaction_ids);
Status clear_compound_commits(Catalog catalog);

}  // namespace quillet::db
