/*
 * Keeps the ordered marker list of an asset as rows in `asset_ims_markers` and its length in
 * `assets`, and changes a list by rewriting it whole. Adding, removing and recording share one
 * path: inside an immediate transaction the stored markers are read, turned into sidecar markers,
 * edited in memory and handed to replace_asset_markers, which serializes them, deletes the old
 * rows and inserts the new ones. Reads for many assets go through one chunked loop that hands over
 * an asset's rows as a group, either as full markers or as lighter stamps. An asset id that stands
 * in two chunks comes up as two groups, and the callers of the loop join them.
 */
#include "db/repository/ims_props/asset_markers.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <type_traits>

#include "db/repository/row_reader.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"

namespace quillet::db {

using models::ImsMarker;
using models::QuilletSidecarMarker;

namespace {

// The number of ids bound into one IN list. ids_in_several_chunks divides by the same number to
// foretell the chunk of an id, so both must keep cutting the list alike: index 499 falls in chunk
// 0, index 500 in chunk 1.
constexpr std::size_t kManyChunk = 500;

constexpr std::string_view kSelectMarker = "marker_name, subject, at_utc, data_json, account_label, raw_json";

// Where kSelectMarker lists its columns, counted from where they start in a select.
namespace marker_col {
// These are offsets, not absolute columns, and must be changed together with kSelectMarker. In a
// select that starts with asset_id, the subject stands at 1 + 1 = 2.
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
// kMarker is the `first` passed to read_marker, so the raw JSON of such a row is read from column
// 1 + 5 = 6.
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

// The kSelectMarker columns from `first`, into a new `m`. A stamp leaves data and
// raw JSON out but checks their columns as a full marker reads them.
template <class Marker>
Status read_marker(const Statement& row, int first, Marker& m) {
  // A stamp has no data or raw_json member, so the lines that fill them must stay under `if
  // constexpr`; a plain `if` would not compile for MarkerStamp.
  constexpr bool kFull = std::is_same_v<Marker, ImsMarker>;
  m.name = QTRY(rows::text_view(row, first + marker_col::kMarkerName));
  m.subject = QTRY(rows::opt_text(row, first + marker_col::kSubject));
  m.at = QTRY(rows::opt_text(row, first + marker_col::kAtUtc));
  // Read for stamps too, so that a failing column read fails the row in both forms. Text that does
  // not parse is no failure: m.data just keeps its initial value.
  const std::string_view data_json = QTRY(rows::text_view(row, first + marker_col::kDataJson));
  // Most markers carry no data; their stored "null" needs no parser.
  if constexpr (kFull)
    if (data_json != "null")
      if (Result<json::Value> data = json::parse_json_value(data_json); data.ok()) m.data = std::move(*data);
  m.account_label = QTRY(rows::opt_text(row, first + marker_col::kAccountLabel));
  const std::string_view raw_json = QTRY(rows::text_view(row, first + marker_col::kRawJson));
  if constexpr (kFull) m.raw_json = raw_json;
  return {};
}

// The markers of the ids' assets, read a chunk of ids at a time: group(asset id,
// the asset's rows of the chunk in position order) once per asset with rows in the
// chunk, which may take the rows.
template <class Marker, class Group>
Status for_each_marker_group(Catalog catalog, const std::vector<std::string>& asset_ids, Group group) {
  // Returning before connect() lets an empty id list succeed without a connection.
  if (asset_ids.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  std::vector<Marker> group_rows;
  std::string id;
  // `group_rows` and `id` are declared outside the chunks to reuse their storage, while `open`
  // starts anew in each chunk, so no group reaches across a chunk border.
  return rows::for_each_chunk(asset_ids, kManyChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(
        *conn,
        std::string("SELECT asset_id, ").append(kSelectMarker).append(" FROM asset_ims_markers WHERE asset_id IN ("),
        chunk, ") ORDER BY asset_id, position"));
    // An asset's rows come one after another.
    bool open = false;
    // A group is handed over when the next id shows up. For rows a, a, b the callback gets a with
    // two rows on reaching b, and b with one row after the loop.
    while (QTRY(st.step())) {
      // `open` tells "no group yet" from an asset whose id is the empty text. A column that is not
      // text always enters the branch, so that rows::text_view judges it instead of its view being
      // compared with the current id.
      if (!open || st.column_type(marker_by_id_col::kAssetId) != ColumnType::Text ||
          st.column_text_view(marker_by_id_col::kAssetId) != id) {
        if (open) QTRY(group(std::string_view(id), group_rows));
        group_rows.clear();
        // Copied into a string because the column's view does not outlive the next step, while the
        // id is needed until the group is closed.
        id = QTRY(rows::text_view(st, marker_by_id_col::kAssetId));
        open = true;
      }
      QTRY(read_marker(st, marker_by_id_col::kMarker, group_rows.emplace_back()));
    }
    // No change of id follows the last asset, so its group is closed here; a chunk without rows
    // leaves `open` false and calls nothing.
    if (open) QTRY(group(std::string_view(id), group_rows));
    group_rows.clear();
    return {};
  });
}

// The ids that stand in more than one chunk of ids, sorted.
std::vector<std::string_view> ids_in_several_chunks(const std::vector<std::string>& asset_ids) {
  // The views point into asset_ids, which must outlive the result. A repeat within one chunk does
  // not count, since an IN list yields a row once however often its id is listed.
  std::vector<std::string_view> out;
  if (asset_ids.size() <= kManyChunk) return out;
  std::vector<std::pair<std::string_view, std::size_t>> chunk_of;
  chunk_of.reserve(asset_ids.size());
  for (std::size_t i = 0; i < asset_ids.size(); ++i) chunk_of.emplace_back(asset_ids[i], i / kManyChunk);
  // Sorting by id and then by chunk puts an id's lowest chunk first and its highest last in its
  // run, so comparing the two ends is enough. An id at indexes 3 and 700 gives chunks 0 and 1 and
  // is listed; at 3 and 8 it gives 0 and 0 and is not. The result comes out sorted, which the
  // binary search in for_each_asset_marker_stamps relies on.
  std::sort(chunk_of.begin(), chunk_of.end());
  for (std::size_t first = 0, last = 0; first < chunk_of.size(); first = last + 1) {
    for (last = first; last + 1 < chunk_of.size() && chunk_of[last + 1].first == chunk_of[first].first;) ++last;
    if (chunk_of[last].second != chunk_of[first].second) out.push_back(chunk_of[first].first);
  }
  return out;
}

Result<std::string> compact(const json::Value& v) {
  json::Writer w;
  w.value(v);
  if (!w.ok()) return fail(w.error());
  return w.take();
}

// Consumes the stored markers and keeps their order, which becomes the position order when the
// list is written back.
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
  // The initializers follow the member order of MarkerRow. raw_json starts empty and is filled on
  // the next line from the same marker.
  MarkerRow row{marker.name, marker.subject, marker.at, QTRY(compact(marker.data)), marker.account_label, {}};
  row.raw_json = QTRY(models::serialize_asset_ims_marker(marker));
  return row;
}

Status write_marker_rows(Catalog catalog, std::string_view asset_id, const std::vector<MarkerRow>& rows) {
  ConnectionLease conn = QTRY(catalog.connect());
  // The old rows go first, also when the new list is empty, which is how an asset loses its last
  // marker. If an insert fails afterwards, only the caller's rollback brings the old list back.
  QTRY(conn->execute("DELETE FROM asset_ims_markers WHERE asset_id = ?1", asset_id));
  if (rows.empty()) return {};
  Statement st = QTRY(conn->prepare(
      "INSERT INTO asset_ims_markers(asset_id, position, marker_name, subject, at_utc, data_json, account_label, "
      "raw_json) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  std::int64_t position = 0;
  for (const MarkerRow& r : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before bind_all.
    st.reset();
    QTRY(st.bind_all(asset_id, position++, r.name, r.subject, r.at, r.data_json, r.account_label, r.raw_json));
    QTRY(st.run());
  }
  return {};
}

Status replace_asset_markers(Catalog catalog, const std::vector<AssetMarkerUpdate>& updates) {
  if (updates.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  // Adding, removing and recording get here with their own transaction already open, so this one
  // has to work nested as well as alone.
  Transaction tx = QTRY(Transaction::begin(*conn));
  for (const AssetMarkerUpdate& u : updates) {
    std::vector<MarkerRow> rows;
    rows.reserve(u.markers.size());
    for (const QuilletSidecarMarker& m : u.markers) rows.push_back(QTRY(marker_row_of(m)));
    QTRY(write_marker_rows(*conn, u.asset_id, rows));
    // The count is written beside the rows to keep the two in step: three markers take positions 0
    // to 2 and the count 3, an empty list sets it to 0.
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
  std::unordered_map<std::string, std::vector<ImsMarker>> out;
  out.reserve(asset_ids.size());
  // An id repeated in a later chunk has its rows added again.
  auto add = [&](std::string_view id, std::vector<ImsMarker>& group) -> Status {
    // try_emplace returns the list already there or a new empty one, so a second group for an id
    // is appended rather than lost.
    std::vector<ImsMarker>& list = out.try_emplace(std::string(id)).first->second;
    list.insert(list.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    return {};
  };
  QTRY(for_each_marker_group<ImsMarker>(catalog, asset_ids, add));
  return out;
}

Status for_each_asset_marker_stamps(
    Catalog catalog, const std::vector<std::string>& asset_ids,
    const std::function<Status(std::string_view, std::vector<MarkerStamp>&)>& visit) {
  // The rows of an id that stands in several chunks are kept until every chunk is
  // read, and visited together.
  const std::vector<std::string_view> several = ids_in_several_chunks(asset_ids);
  std::map<std::string_view, std::vector<MarkerStamp>> held;
  auto visit_or_hold = [&](std::string_view id, std::vector<MarkerStamp>& group) -> Status {
    auto it = std::lower_bound(several.begin(), several.end(), id);
    if (it == several.end() || *it != id) return visit(id, group);
    // The key is the view from `several`, which points into asset_ids. `id` points into the
    // reader's buffer, which the next group overwrites, so it must not be kept as a key.
    std::vector<MarkerStamp>& list = held[*it];
    list.insert(list.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    return {};
  };
  QTRY(for_each_marker_group<MarkerStamp>(catalog, asset_ids, visit_or_hold));
  // Reached after the last chunk, when the held lists are complete. Ids found in one chunk were
  // visited straight away, so memory is spent on the repeated ones alone.
  for (auto& [id, stamps] : held) QTRY(visit(id, stamps));
  return {};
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
  // Taken once, ahead of the loop, so that all targets carry the same time.
  const std::string time = marker_time(catalog, at);
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Status {
    std::vector<std::string> ids;
    ids.reserve(targets.size());
    for (const auto& t : targets) ids.push_back(t.first);
    // Reading through the transaction's own connection, after it has begun as immediate, keeps
    // another writer from changing the lists between this read and the rewrite.
    auto existing = QTRY(list_ims_markers_many(conn, ids));
    std::vector<AssetMarkerUpdate> updates;
    updates.reserve(targets.size());
    for (const auto& [asset_id, entries] : targets) {
      std::vector<QuilletSidecarMarker> markers;
      // An asset without stored markers starts from an empty list. The move empties the entry in
      // `existing`, which is why an asset may stand among the targets once: a second target would
      // start from nothing, and its later update would win.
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
      // Name and subject must both match. With no subjects listed any_of is false, so nothing is
      // removed.
      std::erase_if(markers, [&](const QuilletSidecarMarker& m) {
        return m.name == marker_name && std::any_of(subjects.begin(), subjects.end(), [&](const auto& s) {
                 return models::same_marker_subject(m.subject, s);
               });
      });
      // Markers can only be erased above, so an equal size means an unchanged list, which is
      // neither rewritten nor reported.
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
    // The list goes back whole, so its positions are numbered from 0 again and the asset's count
    // is set anew.
    return replace_asset_markers(conn, {AssetMarkerUpdate{std::string(asset_id), std::move(markers)}});
  });
}

}  // namespace quillet::db
