#pragma once
// Bookkeeping beside each asset's own sidecar: the path, modification time and
// content hash of the sidecar as the program last wrote or applied it (a cache
// that tells an unchanged sidecar from an outside edit), and the durable record
// that the asset's ImStocker `.ims-props` file was imported and superseded, so a
// lost sidecar never makes that stale file count as a fresh source again.
//
// The three state texts are opaque here: stored as given, compared by callers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"

namespace quillet::db {

struct SidecarState {
  std::string sidecar_path;
  std::string modified_at_utc;
  std::string content_hash;

  bool operator==(const SidecarState&) const = default;
};

Result<std::optional<SidecarState>> load_sidecar_state(Catalog catalog, std::string_view asset_id);
// Replaces all three texts; the asset must exist (foreign key).
Status upsert_sidecar_state(Catalog catalog, std::string_view asset_id, std::string_view sidecar_path,
                            std::string_view modified_at_utc, std::string_view content_hash);
Status delete_sidecar_state(Catalog catalog, std::string_view asset_id);
// All pairs or none; an empty list takes no connection.
Status upsert_sidecar_states(Catalog catalog, const std::vector<std::pair<std::string, SidecarState>>& states);

Result<bool> has_legacy_ims_import(Catalog catalog, std::string_view asset_id);
// Records (or renews, with the time given: catalog_timestamp of the catalog's clock) the
// import of the asset's `.ims-props` file.
Status upsert_legacy_ims_import(Catalog catalog, std::string_view asset_id, std::string_view source_path,
                                std::string_view content_hash, std::string_view imported_at_utc);

}  // namespace quillet::db
