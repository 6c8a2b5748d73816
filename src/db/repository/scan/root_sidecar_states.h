#pragma once
// What the folder scan needs to know of a root's sidecars in one read: per asset,
// whether its `.ims-props` import is recorded and the cached state of its own
// sidecar.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/repository/assets/sidecar_state.h"
#include "db/connection/catalog_connection.h"
#include "lib/result.h"

namespace quillet::db {

struct RootSidecarEntry {
  bool legacy_imported = false;
  std::optional<SidecarState> state;

  bool operator==(const RootSidecarEntry&) const = default;
};

// Every asset whose root folder is exactly this text (letter case and separators
// count), by asset id.
Result<std::unordered_map<std::string, RootSidecarEntry>> list_root_sidecar_states(Catalog catalog,
                                                                                    std::string_view root_folder);

}  // namespace quillet::db
