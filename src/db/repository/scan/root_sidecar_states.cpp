#include "db/repository/scan/root_sidecar_states.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/row_reader.h"

namespace quillet::db {

namespace {
// Where the root select lists the extras after the record's columns; named apart
// from every `assets` column. The sidecar columns are null for an asset without a
// sidecar state.
constexpr const char* kLegacyImported = "scan_legacy_imported";
constexpr const char* kSidecarPath = "scan_sidecar_path";
constexpr const char* kSidecarModified = "scan_sidecar_modified_at_utc";
constexpr const char* kSidecarHash = "scan_sidecar_content_hash";
constexpr const char* kHasMetadata = "scan_has_metadata";
}  // namespace

Status for_each_root_asset(Catalog catalog, std::string_view root_folder,
                           const std::function<Status(models::Asset&, RootAssetExtras&)>& visit) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Unsorted: sorting a large root's full rows spills to a temporary file.
  Statement st = QTRY(conn->prepare(
      "SELECT a.*, l.asset_id IS NOT NULL AS scan_legacy_imported, s.sidecar_path AS scan_sidecar_path,\n"
      "  s.modified_at_utc AS scan_sidecar_modified_at_utc, s.content_hash AS scan_sidecar_content_hash,\n"
      "  EXISTS(SELECT 1 FROM asset_metadata m WHERE m.asset_id = a.id) AS scan_has_metadata\n"
      "FROM assets a\n"
      "LEFT JOIN legacy_ims_props_imports l ON l.asset_id = a.id\n"
      "LEFT JOIN quillet_sidecar_state s ON s.asset_id = a.id\n"
      "WHERE a.root_folder = ?1"));
  QTRY(st.bind(1, root_folder));
  const AssetColumns cols = QTRY(AssetColumns::of(st));
  const int legacy = QTRY(rows::column_index(st, kLegacyImported));
  const int path = QTRY(rows::column_index(st, kSidecarPath));
  const int modified = QTRY(rows::column_index(st, kSidecarModified));
  const int hash = QTRY(rows::column_index(st, kSidecarHash));
  const int metadata = QTRY(rows::column_index(st, kHasMetadata));
  while (QTRY(st.step())) {
    models::Asset a = QTRY(cols.map(st));
    RootAssetExtras extras;
    if (std::optional<std::string> sidecar_path = QTRY(rows::opt_text(st, path)))
      extras.sidecar.state =
          SidecarState{std::move(*sidecar_path), QTRY(rows::text(st, modified)), QTRY(rows::text(st, hash))};
    extras.sidecar.legacy_imported = QTRY(rows::flag(st, legacy));
    extras.has_metadata = QTRY(rows::flag(st, metadata));
    QTRY(visit(a, extras));
  }
  return {};
}

Result<std::vector<RootIdentity>> list_root_identities_in_written_order(Catalog catalog,
                                                                        std::string_view root_folder) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Sorted here rather than by SQLite, whose sort of a large root would spill to a
  // temporary file; the key index gives the rows of the root at once.
  Statement st = QTRY(
      conn->prepare("SELECT rowid, basename_key, asset_id FROM logical_asset_identities WHERE root_folder = ?1"));
  QTRY(st.bind(1, root_folder));
  std::vector<std::pair<std::int64_t, RootIdentity>> rows;
  while (QTRY(st.step())) {
    const std::int64_t rowid = QTRY(rows::int64(st, 0));
    rows.emplace_back(rowid, RootIdentity{QTRY(rows::text(st, 1)), QTRY(rows::text(st, 2))});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RootIdentity> out;
  out.reserve(rows.size());
  for (auto& [rowid, identity] : rows) out.push_back(std::move(identity));
  return out;
}

}  // namespace quillet::db
