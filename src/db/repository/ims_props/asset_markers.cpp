#include "db/repository/ims_props/asset_markers.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "db/repository/row_reader.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"

namespace quillet::db {

using models::ImsMarker;
using models::QuilletSidecarMarker;

namespace {

constexpr std::size_t kManyChunk = 500;

constexpr std::string_view kSelectMarker = "marker_name, subject, at_utc, data_json, account_label, raw_json";

// Where kSelectMarker lists its columns, counted from where they start in a select.
namespace marker_col {
enum : int {
  kMarkerName = 0,
  kSubject = 1,
  kAtUtc = 2,
  kDataJson = 3,
  kAccountLabel = 4,
  kRawJson = 5,
};
}  // namespace marker_col

// Where a select of asset_id and kSelectMarker lists them.
namespace marker_by_id_col {
enum : int {
  kAssetId = 0,
  kMarker = 1,
};
}  // namespace marker_by_id_col

// Where the upload marker select lists its columns.
namespace upload_marker_col {
enum : int {
  kAssetId = 0,
  kMarkerName = 1,
  kSubject = 2,
  kAtUtc = 3,
  kAccountLabel = 4,
};
}  // namespace upload_marker_col

// rows::opt_text into `out`, without a temporary string.
Status read_opt_text(const Statement& row, int col, std::optional<std::string>& out) {
  if (row.column_is_null(col)) {
    out.reset();
    return {};
  }
  out.emplace(QTRY(rows::text_view(row, col)));
  return {};
}

// The kSelectMarker columns from `first`, into a new `m`. A stamp leaves data and
// raw JSON out but checks their columns as a full marker reads them.
template <class Marker>
Status read_marker(const Statement& row, int first, Marker& m) {
  constexpr bool kFull = std::is_same_v<Marker, ImsMarker>;
  m.name = QTRY(rows::text_view(row, first + marker_col::kMarkerName));
  QTRY(read_opt_text(row, first + marker_col::kSubject, m.subject));
  QTRY(read_opt_text(row, first + marker_col::kAtUtc, m.at));
  const std::string_view data_json = QTRY(rows::text_view(row, first + marker_col::kDataJson));
  // Most markers carry no data; their stored "null" needs no parser.
  if constexpr (kFull)
    if (data_json != "null")
      if (Result<json::Value> data = json::parse_json_value(data_json); data.ok()) m.data = std::move(*data);
  QTRY(read_opt_text(row, first + marker_col::kAccountLabel, m.account_label));
  const std::string_view raw_json = QTRY(rows::text_view(row, first + marker_col::kRawJson));
  if constexpr (kFull) m.raw_json = raw_json;
  return {};
}

// Asset id -> its markers in position order, read in chunks of ids.
template <class Marker>
Result<std::unordered_map<std::string, std::vector<Marker>>> markers_by_asset(
    Catalog catalog, const std::vector<std::string>& asset_ids) {
  std::unordered_map<std::string, std::vector<Marker>> out;
  if (asset_ids.empty()) return out;
  ConnectionLease conn = QTRY(catalog.connect());
  out.reserve(asset_ids.size());
  QTRY(rows::for_each_chunk(asset_ids, kManyChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(
        *conn,
        std::string("SELECT asset_id, ").append(kSelectMarker).append(" FROM asset_ims_markers WHERE asset_id IN ("),
        chunk, ") ORDER BY asset_id, position"));
    // An asset's rows come one after another: its list is looked up once, and
    // its rows are gathered first so that the list grows once. (An id repeated in
    // a later chunk has its rows added again.)
    std::vector<Marker>* current = nullptr;
    std::string_view current_id;
    std::vector<Marker> gathered;
    auto hand_over = [&] {
      if (current)
        current->insert(current->end(), std::make_move_iterator(gathered.begin()),
                        std::make_move_iterator(gathered.end()));
      gathered.clear();
    };
    while (QTRY(st.step())) {
      if (current == nullptr || st.column_type(marker_by_id_col::kAssetId) != ColumnType::Text ||
          st.column_text_view(marker_by_id_col::kAssetId) != current_id) {
        hand_over();
        auto it = out.try_emplace(QTRY(rows::text(st, marker_by_id_col::kAssetId))).first;
        current = &it->second;
        current_id = it->first;
      }
      QTRY(read_marker(st, marker_by_id_col::kMarker, gathered.emplace_back()));
    }
    hand_over();
    return {};
  }));
  return out;
}

Result<std::string> compact(const json::Value& v) {
  json::Writer w;
  w.value(v);
  if (!w.ok()) return fail(w.error());
  return w.take();
}

std::vector<QuilletSidecarMarker> sidecar_markers(std::vector<ImsMarker> stored) {
  std::vector<QuilletSidecarMarker> out;
  out.reserve(stored.size());
  for (ImsMarker& m : stored) out.push_back(models::to_sidecar_marker(std::move(m)));
  return out;
}

std::string marker_time(const Catalog& catalog, const std::optional<std::string>& at) {
  return at ? *at : rfc3339_utc_millis(catalog.clock().now());
}

}  // namespace

Result<MarkerRow> marker_row_of(const QuilletSidecarMarker& marker) {
  MarkerRow row{marker.name, marker.subject, marker.at, QTRY(compact(marker.data)), marker.account_label, {}};
  row.raw_json = QTRY(models::serialize_asset_ims_marker(marker));
  return row;
}

Status write_marker_rows(Catalog catalog, std::string_view asset_id, const std::vector<MarkerRow>& rows) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("DELETE FROM asset_ims_markers WHERE asset_id = ?1", asset_id));
  if (rows.empty()) return {};
  Statement st = QTRY(conn->prepare(
      "INSERT INTO asset_ims_markers(asset_id, position, marker_name, subject, at_utc, data_json, account_label, "
      "raw_json) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  std::int64_t position = 0;
  for (const MarkerRow& r : rows) {
    st.reset();
    QTRY(st.bind_all(asset_id, position++, r.name, r.subject, r.at, r.data_json, r.account_label, r.raw_json));
    QTRY(st.run());
  }
  return {};
}

Status replace_asset_markers(Catalog catalog, const std::vector<AssetMarkerUpdate>& updates) {
  if (updates.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  for (const AssetMarkerUpdate& u : updates) {
    std::vector<MarkerRow> rows;
    rows.reserve(u.markers.size());
    for (const QuilletSidecarMarker& m : u.markers) rows.push_back(QTRY(marker_row_of(m)));
    QTRY(write_marker_rows(*conn, u.asset_id, rows));
    QTRY(conn->execute("UPDATE assets SET ims_marker_count = ?2 WHERE id = ?1", u.asset_id,
                       static_cast<std::int64_t>(u.markers.size())));
  }
  return tx.commit();
}

Result<std::vector<ImsMarker>> list_asset_ims_markers(Catalog catalog, std::string_view asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(std::string("SELECT ").append(kSelectMarker).append(
      " FROM asset_ims_markers WHERE asset_id = ?1 ORDER BY position")));
  QTRY(st.bind(1, asset_id));
  return rows::collect<ImsMarker>(st, [](const Statement& row) -> Result<ImsMarker> {
    ImsMarker m;
    QTRY(read_marker(row, 0, m));
    return m;
  });
}

Result<std::unordered_map<std::string, std::vector<ImsMarker>>> list_ims_markers_many(
    Catalog catalog, const std::vector<std::string>& asset_ids) {
  return markers_by_asset<ImsMarker>(catalog, asset_ids);
}

Result<std::unordered_map<std::string, std::vector<MarkerStamp>>> list_marker_stamps_many(
    Catalog catalog, const std::vector<std::string>& asset_ids) {
  return markers_by_asset<MarkerStamp>(catalog, asset_ids);
}

Result<std::vector<UploadMarkerRow>> list_upload_markers(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT asset_id, marker_name, subject, at_utc, account_label FROM asset_ims_markers "
      "WHERE marker_name IN ('upload', 'submit', 'accept', 'reject')"));
  return rows::collect<UploadMarkerRow>(st, [](const Statement& row) -> Result<UploadMarkerRow> {
    UploadMarkerRow r;
    r.asset_id = QTRY(rows::text(row, upload_marker_col::kAssetId));
    r.marker_name = QTRY(rows::text(row, upload_marker_col::kMarkerName));
    r.subject = QTRY(rows::opt_text(row, upload_marker_col::kSubject));
    r.at = QTRY(rows::opt_text(row, upload_marker_col::kAtUtc));
    r.account_label = QTRY(rows::opt_text(row, upload_marker_col::kAccountLabel));
    return r;
  });
}

Status add_marker_to_assets(Catalog catalog,
                            const std::vector<std::pair<std::string, std::vector<models::MarkerEntry>>>& targets,
                            std::string_view marker_name, const std::optional<std::string>& at) {
  if (targets.empty()) return {};
  const std::string time = marker_time(catalog, at);
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Status {
    std::vector<std::string> ids;
    ids.reserve(targets.size());
    for (const auto& t : targets) ids.push_back(t.first);
    auto existing = QTRY(list_ims_markers_many(conn, ids));
    std::vector<AssetMarkerUpdate> updates;
    updates.reserve(targets.size());
    for (const auto& [asset_id, entries] : targets) {
      std::vector<QuilletSidecarMarker> markers;
      if (auto it = existing.find(asset_id); it != existing.end()) markers = sidecar_markers(std::move(it->second));
      models::upsert_marker_entries(markers, marker_name, entries, time);
      updates.push_back(AssetMarkerUpdate{asset_id, std::move(markers)});
    }
    return replace_asset_markers(conn, updates);
  });
}

Result<std::vector<std::string>> remove_marker_from_assets(Catalog catalog, const std::vector<std::string>& asset_ids,
                                                           std::string_view marker_name,
                                                           const std::vector<std::optional<std::string>>& subjects) {
  if (asset_ids.empty()) return std::vector<std::string>();
  using Changed = Result<std::vector<std::string>>;
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Changed {
    auto existing = QTRY(list_ims_markers_many(conn, asset_ids));
    std::vector<AssetMarkerUpdate> updates;
    std::vector<std::string> changed;
    for (const std::string& id : asset_ids) {
      auto it = existing.find(id);
      if (it == existing.end()) continue;
      std::vector<QuilletSidecarMarker> markers = sidecar_markers(std::move(it->second));
      existing.erase(it);  // an id given twice is changed once
      const std::size_t before = markers.size();
      std::erase_if(markers, [&](const QuilletSidecarMarker& m) {
        return m.name == marker_name && std::any_of(subjects.begin(), subjects.end(), [&](const auto& s) {
                 return models::same_marker_subject(m.subject, s);
               });
      });
      if (markers.size() == before) continue;
      changed.push_back(id);
      updates.push_back(AssetMarkerUpdate{id, std::move(markers)});
    }
    QTRY(replace_asset_markers(conn, updates));
    return changed;
  });
}

Status record_asset_marker(Catalog catalog, std::string_view asset_id, std::string_view marker_name,
                           const std::vector<models::MarkerUpdate>& updates, const std::optional<std::string>& at) {
  const std::string time = marker_time(catalog, at);
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Status {
    std::vector<QuilletSidecarMarker> markers = sidecar_markers(QTRY(list_asset_ims_markers(conn, asset_id)));
    models::upsert_marker_entries(markers, marker_name, updates, time);
    return replace_asset_markers(conn, {AssetMarkerUpdate{std::string(asset_id), std::move(markers)}});
  });
}

}  // namespace quillet::db
