#pragma once
// What the folder scan reads of a root: every asset's record and, beside it,
// whether its `.ims-props` import is recorded, the cached state of its own sidecar
// and whether it has committed metadata, in one pass; and the root's logical
// identities in the order they were written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct RootIdentity {
  std::string basename_key;
  std::string asset_id;

  bool operator==(const RootIdentity&) const = default;
};

// The logical identities of the root (exactly this text), in the order their rows
// were first written: a scan writes the identities of the groups it found in the
// order it met them, as it saves their records, so this is mostly the order of
// the records beside them.
Result<std::vector<RootIdentity>> list_root_identities_in_written_order(Catalog catalog,
                                                                        std::string_view root_folder);

}  // namespace quillet::db
