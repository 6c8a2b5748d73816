#include "db/repository/scan/root_sidecar_states.h"

#include "db/repository/row_reader.h"

namespace quillet::db {

namespace {
// Where the root sidecar select lists its columns; the sidecar columns are null for an
// asset without a sidecar state.
namespace root_sidecar_col {
enum : int {
  kAssetId = 0,
  kLegacyImported = 1,
  kSidecarPath = 2,
  kModifiedAtUtc = 3,
  kContentHash = 4,
};
}  // namespace root_sidecar_col
}  // namespace

Result<std::unordered_map<std::string, RootSidecarEntry>> list_root_sidecar_states(Catalog catalog,
                                                                                    std::string_view root_folder) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT a.id, l.asset_id IS NOT NULL, s.sidecar_path, s.modified_at_utc, s.content_hash\n"
      "FROM assets a\n"
      "LEFT JOIN legacy_ims_props_imports l ON l.asset_id = a.id\n"
      "LEFT JOIN quillet_sidecar_state s ON s.asset_id = a.id\n"
      "WHERE a.root_folder = ?1"));
  QTRY(st.bind(1, root_folder));
  std::unordered_map<std::string, RootSidecarEntry> out;
  while (QTRY(st.step())) {
    RootSidecarEntry entry;
    if (std::optional<std::string> path = QTRY(rows::opt_text(st, root_sidecar_col::kSidecarPath))) {
      entry.state = SidecarState{std::move(*path), QTRY(rows::text(st, root_sidecar_col::kModifiedAtUtc)),
                                 QTRY(rows::text(st, root_sidecar_col::kContentHash))};
    }
    std::string id = QTRY(rows::text(st, root_sidecar_col::kAssetId));
    entry.legacy_imported = QTRY(rows::flag(st, root_sidecar_col::kLegacyImported));
    out.insert_or_assign(std::move(id), std::move(entry));
  }
  return out;
}

}  // namespace quillet::db
