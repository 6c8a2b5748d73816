#include "db/repository/ims_props/ims_props_documents.h"

#include <map>
#include <utility>

#include "db/repository/common_metadata.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata_sets/values.h"
#include "db/repository/row_reader.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace quillet::db {

using models::ImsPropsDocument;

namespace {

using LabelKey = std::pair<std::string, std::optional<std::string>>;  // marker name, subject

// Where the account label select lists its columns.
namespace account_label_col {
enum : int {
  kMarkerName = 0,
  kSubject = 1,
  kAccountLabel = 2,
};
}  // namespace account_label_col

Result<std::map<LabelKey, std::string>> read_account_labels(Connection& conn, std::string_view asset_id) {
  Statement st = QTRY(conn.prepare(
      "SELECT marker_name, subject, account_label FROM asset_ims_markers WHERE asset_id=?1 AND account_label IS NOT "
      "NULL"));
  QTRY(st.bind(1, asset_id));
  std::map<LabelKey, std::string> out;
  while (QTRY(st.step())) {
    LabelKey key{QTRY(rows::text(st, account_label_col::kMarkerName)),
                 QTRY(rows::opt_text(st, account_label_col::kSubject))};
    out.insert_or_assign(std::move(key), QTRY(rows::text(st, account_label_col::kAccountLabel)));
  }
  return out;
}

std::string set_names_text(const std::vector<std::string>& names) {
  Result<std::string> text = json::try_to_json(names);
  return text.ok() ? std::move(*text) : std::string("[]");
}

Status store_document(Connection& conn, std::string_view asset_id, const ImsPropsDocument& doc) {
  const std::map<LabelKey, std::string> labels = QTRY(read_account_labels(conn, asset_id));

  QTRY(conn.execute(
      "INSERT INTO ims_props_documents(asset_id, path, raw_json, imstocker_asset_id, switched_type, "
      "modified_at_utc, content_hash, updated_at_utc, account_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(asset_id) DO UPDATE SET path = excluded.path, raw_json = excluded.raw_json, "
      "imstocker_asset_id = excluded.imstocker_asset_id, switched_type = excluded.switched_type, "
      "modified_at_utc = excluded.modified_at_utc, content_hash = excluded.content_hash, "
      "updated_at_utc = excluded.updated_at_utc, account_id = excluded.account_id",
      asset_id, doc.path, doc.raw_json, doc.imstocker_asset_id, doc.switched_type, doc.modified_at_utc,
      doc.content_hash, doc.updated_at, doc.account_id));

  QTRY(conn.execute(
      "UPDATE assets SET ims_props_path = ?2, imstocker_asset_id = ?3, imstocker_switched_type = ?4, "
      "ims_props_modified_at_utc = ?5, ims_props_hash = ?6, ims_props_updated_at = ?7, "
      "ims_metadata_sets_json = ?8, ims_marker_count = ?9 WHERE id = ?1",
      asset_id, doc.path, doc.imstocker_asset_id, doc.switched_type, doc.modified_at_utc, doc.content_hash,
      doc.updated_at, set_names_text(doc.metadata_set_names), static_cast<std::int64_t>(doc.markers.size())));

  QTRY(conn.execute("DELETE FROM asset_metadata_sets WHERE asset_id = ?1", asset_id));
  {
    Statement insert = QTRY(conn.prepare(
        "INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob, source) VALUES(?1, ?2, ?3, 'ims-props')"));
    for (const auto& [name, text] : models::ims_props_metadata_sets(doc)) {
      const json::Value value = QTRY(json::parse_json_value(text));
      const std::string blob = QTRY(stored_metadata_set_text(!name.empty(), value));
      insert.reset();
      QTRY(insert.bind_all(asset_id, name, blob));
      QTRY(insert.run());
    }
  }

  QTRY(conn.execute("DELETE FROM asset_common_metadata WHERE asset_id = ?1", asset_id));
  if (doc.common_metadata) QTRY(upsert_common_metadata_row(conn, asset_id, *doc.common_metadata));

  std::vector<MarkerRow> marker_rows;
  marker_rows.reserve(doc.markers.size());
  for (const models::ImsMarker& m : doc.markers) {
    json::Writer w;
    w.value(m.data);
    std::optional<std::string> label;
    if (auto it = labels.find(LabelKey{m.name, m.subject}); it != labels.end()) label = it->second;
    marker_rows.push_back(MarkerRow{m.name, m.subject, m.at, w.ok() ? w.take() : std::string("null"),
                                    std::move(label), m.raw_json});
  }
  return write_marker_rows(conn, asset_id, marker_rows);
}

}  // namespace

Status store_ims_props_document(Catalog catalog, std::string_view asset_id, const ImsPropsDocument& document) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  QTRY(store_document(*conn, asset_id, document));
  return tx.commit();
}

Status clear_ims_props_data(Catalog catalog, std::string_view asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  QTRY(conn->execute("DELETE FROM ims_props_documents WHERE asset_id = ?1", asset_id));
  QTRY(conn->execute("DELETE FROM asset_metadata_sets WHERE asset_id = ?1 AND source = 'ims-props'", asset_id));
  QTRY(conn->execute("DELETE FROM asset_ims_markers WHERE asset_id = ?1", asset_id));
  QTRY(conn->execute("DELETE FROM asset_common_metadata WHERE asset_id = ?1", asset_id));
  QTRY(conn->execute(
      "UPDATE assets SET ims_props_path = NULL, imstocker_asset_id = NULL, imstocker_switched_type = NULL, "
      "ims_props_modified_at_utc = NULL, ims_props_hash = NULL, ims_props_updated_at = NULL, "
      "ims_metadata_sets_json = '[]', ims_marker_count = 0, ims_external_conflict = 0, "
      "ims_external_changed_at = NULL WHERE id = ?1",
      asset_id));
  return tx.commit();
}

namespace {
// Where the sidecar document select lists its columns.
namespace ims_info_col {
enum : int {
  kPath = 0,
  kRawJson = 1,
  kImstockerAssetId = 2,
  kSwitchedType = 3,
  kModifiedAtUtc = 4,
  kContentHash = 5,
  kUpdatedAtUtc = 6,
  kAccountId = 7,
};
}  // namespace ims_info_col
}  // namespace

Result<std::optional<models::ImsPropsInfo>> load_ims_props_info(Catalog catalog, std::string_view asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  models::ImsPropsInfo info;
  std::string raw_json;
  {
    Statement st = QTRY(conn->prepare(
        "SELECT path, raw_json, imstocker_asset_id, switched_type, modified_at_utc, content_hash, updated_at_utc, "
        "account_id FROM ims_props_documents WHERE asset_id = ?1 LIMIT 1"));
    QTRY(st.bind(1, asset_id));
    if (!QTRY(st.step())) return std::optional<models::ImsPropsInfo>();
    info.path = QTRY(rows::text(st, ims_info_col::kPath));
    raw_json = QTRY(rows::text(st, ims_info_col::kRawJson));
    info.asset_id = QTRY(rows::opt_text(st, ims_info_col::kImstockerAssetId));
    info.switched_type = QTRY(rows::opt_text(st, ims_info_col::kSwitchedType));
    info.modified_at_utc = QTRY(rows::text(st, ims_info_col::kModifiedAtUtc));
    info.content_hash = QTRY(rows::text(st, ims_info_col::kContentHash));
    info.updated_at = QTRY(rows::opt_text(st, ims_info_col::kUpdatedAtUtc));
    info.account_id = QTRY(rows::opt_text(st, ims_info_col::kAccountId));
  }
  {
    Statement st = QTRY(
        conn->prepare("SELECT metadata_set FROM asset_metadata_sets WHERE asset_id = ?1 ORDER BY metadata_set"));
    QTRY(st.bind(1, asset_id));
    info.metadata_set_names = QTRY(rows::text_list(st));
  }
  info.markers = QTRY(list_asset_ims_markers(*conn, asset_id));
  QTRY(json::parse_json_value(raw_json));  // the stored document must still read
  info.primary_common = QTRY(load_common_metadata(*conn, asset_id));
  return std::optional<models::ImsPropsInfo>(std::move(info));
}

Status set_imstocker_switched_type(Catalog catalog, std::string_view asset_id, bool is_release) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("UPDATE assets SET imstocker_switched_type = ?2 WHERE id = ?1", asset_id,
                       is_release ? std::optional<std::string>("release") : std::nullopt);
}

Status set_ims_external_conflict(Catalog catalog, std::string_view asset_id, bool conflict,
                                 const std::optional<std::string>& changed_at) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("UPDATE assets SET ims_external_conflict = ?2, ims_external_changed_at = ?3 WHERE id = ?1",
                       asset_id, conflict, changed_at);
}

}  // namespace quillet::db
