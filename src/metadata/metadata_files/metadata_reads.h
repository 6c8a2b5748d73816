#pragma once
// Bringing the metadata embedded in media files back into the program: one logical
// asset read for display, many read into drafts, and the import that commits what
// it reads straight to the catalog for assets that have nothing committed or no
// capture date yet. Each also records the capture date it read in the asset row,
// the empty text when the files carry none (so a later import knows it looked).
//
// Media files are only read here. Each catalog call is a transaction of its own:
// a failure leaves what earlier calls of the same read wrote.

#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/metadata/metadata_read_results.h"
#include "services/services.h"

namespace quillet::metadata::metadata_files {

// All member files of the asset's logical asset; "quillet:assetNotInCatalog" when
// the id loads nothing. The date goes to the row of the id asked for.
Result<models::EmbeddedMetadata> read_file_metadata(Services& services, std::string_view asset_id);

// Every logical asset of the ids read from its members and stored as a draft (one
// equal to the committed record removes the draft instead); `errors` holds the
// member-conflict warnings. Ids not in the catalog are skipped.
Result<models::FileMetadataImportResult> read_metadata_to_drafts(Services& services,
                                                                 const std::vector<std::string>& asset_ids);

// The primary file of each asset lacking committed metadata or a capture date:
// the metadata of those without a committed record is committed (empty reads
// too), the date of every one recorded, and each one's sidecar republished.
Result<models::FileMetadataImportResult> import_file_metadata(Services& services,
                                                              const std::vector<std::string>& asset_ids);

Result<std::vector<models::CompoundMemberState>> get_compound_member_state(Services& services,
                                                                          const std::vector<std::string>& asset_ids);

}  // namespace quillet::metadata::metadata_files
