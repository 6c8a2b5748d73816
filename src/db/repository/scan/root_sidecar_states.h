#pragma once
// What the folder scan needs to know of a root in one read: every asset's record
// and, beside it, whether its `.ims-props` import is recorded, the cached state of
// its own sidecar and whether it has committed metadata.

#include <functional>
#include <optional>
#include <string_view>

#include "db/repository/assets/sidecar_state.h"
#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::db {

struct RootSidecarEntry {
  bool legacy_imported = false;
  std::optional<SidecarState> state;

  bool operator==(const RootSidecarEntry&) const = default;
};

struct RootAssetExtras {
  RootSidecarEntry sidecar;
  bool has_metadata = false;  // an `asset_metadata` row
};

// Every asset whose root folder is exactly this text (letter case and separators
// count), in no particular order, each record with its extras handed to `visit` as
// it is read: one pass over the root's rows, for a caller that files them away
// itself. The records map as AssetColumns maps them; the first failing step, row
// or visit ends the read.
Status for_each_root_asset(Catalog catalog, std::string_view root_folder,
                           const std::function<Status(models::Asset&, RootAssetExtras&)>& visit);

}  // namespace quillet::db
