#pragma once
// The direct writes of title, description and keywords into every member file of
// logical assets: a given record, the catalog's committed metadata, or the
// metadata of each asset's source member so that its members agree again. They
// only choose what to write; the journaled, verified write with its catalog commit
// is write_compound_metadata, called once per call with the whole selection. The
// program's exit cuts each of them with `automationPreparationCancelled`; what it
// wrote is rolled back from its journal at the next start.

#include <string>
#include <vector>

#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/metadata/metadata_write_results.h"
#include "services/services.h"

namespace quillet::metadata::metadata_files {

// The direct write under compound_metadata_write.h: begins its own file mutation
// first (the guard's refusal is its error), writes without events or drafts, and
// names assets by file name. An error only when nothing was written.
Result<models::SuccessCountResult> write_compound_metadata(Services& services, const std::vector<models::Asset>& assets,
                                                           const std::vector<models::AssetMetadata>& requests);

// `asset_id` only selects the asset loaded; `metadata.asset_id` decides what is
// written. An id that loads nothing: `assetNotInCatalog`, nothing consulted.
Result<models::SuccessCountResult> write_file_metadata(Services& services, const std::string& asset_id,
                                                       const models::AssetMetadata& metadata);

// The committed metadata of each id (its primary metadata set without a committed
// record, else empty values) into its files. An empty list still consults the
// recovery guard.
Result<models::SuccessCountResult> write_file_metadata_many(Services& services,
                                                            const std::vector<std::string>& asset_ids);

// All members of each compound asset read in one run, then the source member's
// metadata written to every member and committed. An empty list answers at once.
Result<models::SuccessCountResult> sync_compound_members(Services& services,
                                                         const std::vector<std::string>& asset_ids);

}  // namespace quillet::metadata::metadata_files
