#include "db/repository/scan/root_sidecar_states.h"

#include "db/repository/row_reader.h"

namespace quillet::db {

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
    if (std::optional<std::string> path = QTRY(rows::opt_text(st, 2))) {
      entry.state = SidecarState{std::move(*path), QTRY(rows::text(st, 3)), QTRY(rows::text(st, 4))};
    }
    std::string id = QTRY(rows::text(st, 0));
    entry.legacy_imported = QTRY(rows::flag(st, 1));
    out.insert_or_assign(std::move(id), std::move(entry));
  }
  return out;
}

}  // namespace quillet::db
