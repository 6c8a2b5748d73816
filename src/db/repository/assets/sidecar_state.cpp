/*
 * Stores and reads two records kept by asset id: the state of the asset's own sidecar and the note
 * that its `.ims-props` file was imported. Each function leases its own connection, and writes
 * replace an existing row rather than add a second. The single and the bulk state writer share one
 * SQL text, so they treat an existing row alike, and the bulk writer adds a transaction around its
 * loop.
 */
#include "db/repository/assets/sidecar_state.h"

#include "db/repository/assets/logical_identities.h"
#include "db/repository/row_reader.h"

namespace quillet::db {

namespace {

// Both writers bind in the order asset id, path, time, hash, so a change to the parameter order
// here has to be made in both.
constexpr std::string_view kStateUpsert =
    "INSERT INTO quillet_sidecar_state(asset_id, sidecar_path, modified_at_utc, content_hash)\n"
    "VALUES(?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(asset_id) DO UPDATE SET\n"
    "  sidecar_path = excluded.sidecar_path,\n"
    "  modified_at_utc = excluded.modified_at_utc,\n"
    "  content_hash = excluded.content_hash";

}  // namespace

namespace {
// Where the sidecar state select lists its columns.
namespace sidecar_state_col {
// These follow the select list in `load_sidecar_state` and must change with it. Columns count from
// 0, whereas bound parameters count from 1.
enum : int {
  kSidecarPath = 0,
  kModifiedAtUtc = 1,
  kContentHash = 2,
};
}  // namespace sidecar_state_col
}  // namespace

Result<std::optional<SidecarState>> load_sidecar_state(Catalog catalog, std::string_view asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT sidecar_path, modified_at_utc, content_hash FROM quillet_sidecar_state WHERE asset_id = ?1"));
  QTRY(st.bind(1, asset_id));
  // No row is a successful, empty answer, which callers can tell apart from a failed read.
  if (!QTRY(st.step())) return std::optional<SidecarState>();
  SidecarState s;
  s.sidecar_path = QTRY(rows::text(st, sidecar_state_col::kSidecarPath));
  s.modified_at_utc = QTRY(rows::text(st, sidecar_state_col::kModifiedAtUtc));
  s.content_hash = QTRY(rows::text(st, sidecar_state_col::kContentHash));
  return std::optional<SidecarState>(std::move(s));
}

Status upsert_sidecar_state(Catalog catalog, std::string_view asset_id, std::string_view sidecar_path,
                            std::string_view modified_at_utc, std::string_view content_hash) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(kStateUpsert, asset_id, sidecar_path, modified_at_utc, content_hash);
}

// Touches the state table alone, so the import record stays and `has_legacy_ims_import` still
// answers true for the asset.
Status delete_sidecar_state(Catalog catalog, std::string_view asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("DELETE FROM quillet_sidecar_state WHERE asset_id = ?1", asset_id);
}

Status upsert_sidecar_states(Catalog catalog, const std::vector<std::pair<std::string, SidecarState>>& states) {
  if (states.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  {
    // If the list names an asset twice, the later pair wins, since the second insert runs into the
    // first and overwrites it. The block ends the statement's life before the commit.
    Statement st = QTRY(conn->prepare(kStateUpsert));
    for (const auto& [asset_id, s] : states) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // comes before the binding.
      st.reset();
      QTRY(st.bind_all(asset_id, s.sidecar_path, s.modified_at_utc, s.content_hash));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

Result<bool> has_legacy_ims_import(Catalog catalog, std::string_view asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT 1 FROM legacy_ims_props_imports WHERE asset_id=?1 LIMIT 1"));
  QTRY(st.bind(1, asset_id));
  return QTRY(st.step());
}

Status upsert_legacy_ims_import(Catalog catalog, std::string_view asset_id, std::string_view source_path,
                                std::string_view content_hash, std::string_view imported_at_utc) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(
      "INSERT INTO legacy_ims_props_imports(asset_id, source_path, content_hash, imported_at_utc)\n"
      "VALUES(?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(asset_id) DO UPDATE SET\n"
      "  source_path = excluded.source_path,\n"
      "  content_hash = excluded.content_hash,\n"
      "  imported_at_utc = excluded.imported_at_utc",
      asset_id, source_path, content_hash, imported_at_utc);
}

}  // namespace quillet::db
