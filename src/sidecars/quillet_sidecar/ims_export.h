#pragma once
// Maintenance of ImStocker `.ims-props` files: carrying each asset's own sidecar
// values into the `.ims-props` file that already sits beside its media file, and
// deleting `.ims-props` files from one folder or from the trees of the recent
// folders.
//
// The export only ever updates a file that exists and never invents ImStocker's
// asset identity: a file without a usable `assetId` is refused and left as it is.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "settings/settings_store.h"

namespace quillet::sidecars::quillet_sidecar {

struct SidecarDeleteResult {
  std::uint64_t deleted_count = 0;
  std::vector<std::string> failures;
};
QUILLET_JSON_RECORD(SidecarDeleteResult);

// Per id in order (a repeated id again): skipped without an `.ims-props` file;
// otherwise the file's general set, common fields, the sets the sidecar holds or
// the catalog knows by name, the markers and `updatedAt` are rewritten from the
// asset's own sidecar (loaded, or built from the catalog when there is none), and
// the file replaced atomically. Keys the program does not own keep their values.
// Failure texts: "Asset not found: <id>", "Existing ImStocker sidecar root must be
// an object", "Existing .ims-props has no valid assetId; refusing to invent one",
// "quillet:imsPropsTypeUnsupported", and those of the reader, the composer and the
// writer.
SidecarBatchResult merge_ims_props(SidecarContext& ctx, const std::vector<std::string>& asset_ids);

// A copy of `common` whose release objects naming a catalog asset by UUID name it
// as ImStocker does: the asset's ImStocker id, else the UUID followed by ":" and
// the account part (when there is one). Other values stay.
Result<models::CommonMetadata> map_release_asset_ids(db::CatalogPool& pool, const models::CommonMetadata& common,
                                                     std::string_view account_part);

// Deletes the files whose name ends in ".ims-props" (ASCII letter case ignored)
// directly in `folder`, or in its whole tree; links are not followed and no folder
// named ".quillet-backup" (letter case ignored) is entered. A folder that is not
// one: "<folder>: folder not found". Never fails as a whole.
SidecarDeleteResult delete_ims_props_in_folder(const std::filesystem::path& folder, bool whole_tree);

// The whole trees of the settings' recent folders, each distinct folder once.
// Fails only when the settings cannot be read.
Result<SidecarDeleteResult> delete_all_ims_props(const SettingsStore& settings);

}  // namespace quillet::sidecars::quillet_sidecar
