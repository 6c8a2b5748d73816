/*
 * Translates between `assets` rows and `Asset` records and holds the reads, the upsert and the
 * delete built on that. `kColumns` is the common ground: the upsert text, the bind order in
 * `save_asset`, the `Col` positions and the lookup in `AssetColumns::of` all depend on its order.
 * Whole-row reads first resolve the column positions from the prepared statement, then map each
 * row through them; the short file rows are read by fixed position instead. Writes to several rows
 * run in one transaction that is committed only after the last row succeeded.
 */
#include "db/repository/assets/asset_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "db/repository/row_reader.h"
#include "lib/errors.h"
#include "lib/json/codec.h"

namespace quillet::db {

using models::Asset;
using models::AssetType;

namespace {

// The columns of `assets` in table order; `save_asset` binds ?1 to ?28 in it.
constexpr std::array<std::string_view, 28> kColumns = {
    "id",
    "root_folder",
    "parent_folder",
    "filename",
    "full_path",
    "asset_type",
    "file_size",
    "width",
    "height",
    "duration_ms",
    "frame_rate",
    "codec",
    "created_at_utc",
    "captured_at_utc",
    "modified_at_utc",
    "indexed_at_utc",
    "basename_key",
    "ims_props_path",
    "ims_xmp_path",
    "imstocker_asset_id",
    "imstocker_switched_type",
    "ims_props_modified_at_utc",
    "ims_props_hash",
    "ims_props_updated_at",
    "ims_metadata_sets_json",
    "ims_marker_count",
    "ims_external_conflict",
    "ims_external_changed_at",
};

// Indexes into `AssetColumns::col_`, which `of` fills in `kColumns` order, so the two lists must
// stay in step. An entry added to one alone would make `map` read every later field from its
// neighbour's column.
enum Col {
  kId, kRoot, kParent, kFilename, kFullPath, kType, kSize, kWidth, kHeight, kDuration, kFrameRate, kCodec,
  kCreated, kCaptured, kModified, kIndexed, kBasenameKey, kPropsPath, kXmpPath, kImsId, kSwitched,
  kPropsModified, kPropsHash, kPropsUpdated, kSetNames, kMarkerCount, kConflict, kChangedAt,
};

// Builds one statement that inserts a new id and updates a known one. The text begins "INSERT INTO
// assets (id, root_folder, ..." with "?1, ?2, ..." as values and ends in "DO UPDATE SET
// root_folder = excluded.root_folder, ...". The id is left out of the SET list because it is the
// conflict key. Updating the row, unlike INSERT OR REPLACE, does not delete it first, which is
// what lets dependent rows survive a save.
std::string upsert_sql() {
  std::string cols, params, sets;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i) {
      cols += ", ";
      params += ", ";
    }
    cols += kColumns[i];
    params += fmt::format("?{}", i + 1);
    if (i) {
      // The SET list starts at index 1, so its first comma is due at index 2, one later than in
      // the other two lists.
      if (i > 1) sets += ", ";
      sets += fmt::format("{0} = excluded.{0}", kColumns[i]);
    }
  }
  return fmt::format("INSERT INTO assets ({}) VALUES ({}) ON CONFLICT(id) DO UPDATE SET {}", cols, params, sets);
}

// Treats odd codes in two ways: one that does not fit 32 bits fails the row, while one that fits
// but is not 0 to 3 becomes Unknown. So 7 and -1 read as Unknown, and 5000000000 is an error.
Result<AssetType> read_asset_type(const Statement& row, int col) {
  const std::int64_t code = QTRY(rows::int64(row, col));
  if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
    return fail(rows::integer_out_of_range(code, col));
  if (code < 0 || code > 3) return AssetType::Unknown;
  return static_cast<AssetType>(code);
}

// Never fails the row: a value that is not text, NULL included, and text that does not parse as a
// list of strings both give no names.
std::vector<std::string> read_set_names(const Statement& row, int col) {
  if (row.column_type(col) != ColumnType::Text) return {};
  const std::string_view text = row.column_text_view(col);
  if (text == "[]") return {};  // the column's default, on most rows: nothing to parse
  Result<std::vector<std::string>> names = json::from_text<std::vector<std::string>>(text);
  return names.ok() ? std::move(*names) : std::vector<std::string>{};
}

// The writing side of `read_set_names`: a list that cannot be encoded is stored as "[]", which
// reads back as no names, and the save goes on.
std::string set_names_text(const std::vector<std::string>& names) {
  Result<std::string> text = json::try_to_json(names);
  return text.ok() ? std::move(*text) : std::string("[]");
}

// The SQL must have exactly one text parameter, ?1, and return every column of `assets`.
Result<std::vector<Asset>> query_assets(Catalog catalog, std::string_view sql, std::string_view arg) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(sql));
  QTRY(st.bind(1, arg));
  return collect_asset_rows(st);
}

Result<std::optional<Asset>> query_one_asset(Catalog catalog, std::string_view sql, std::string_view arg) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(sql));
  QTRY(st.bind(1, arg));
  if (!QTRY(st.step())) return std::optional<Asset>();
  return std::optional<Asset>(QTRY(map_asset_row(st)));
}

// load_assets_by_ids with one look-up per id, on the caller's connection.
Result<std::vector<Asset>> load_assets_one_by_one(Connection& conn, const std::vector<std::string>& ids) {
  Statement st = QTRY(conn.prepare("SELECT * FROM assets WHERE id = ?1 LIMIT 1"));
  // The positions depend only on the prepared statement, so one lookup before the loop serves
  // every id.
  const AssetColumns cols = QTRY(AssetColumns::of(st));
  std::vector<Asset> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    st.reset();
    QTRY(st.bind(1, id));
    // Mapping in the order of the ids makes the first bad row in that order the one whose error is
    // returned.
    if (QTRY(st.step())) out.push_back(QTRY(cols.map(st)));
  }
  return out;
}

}  // namespace

// Needs a prepared statement but no current row, so callers resolve the positions before the first
// step.
Result<AssetColumns> AssetColumns::of(const Statement& st) {
  AssetColumns c;
  for (std::size_t i = 0; i < kColumns.size(); ++i) c.col_[i] = QTRY(rows::column_index(st, kColumns[i]));
  return c;
}

Result<Asset> AssetColumns::map(const Statement& row) const {
  Asset a;
  a.id = QTRY(rows::text(row, col_[kId]));
  a.root_folder = QTRY(rows::text(row, col_[kRoot]));
  a.parent_folder = QTRY(rows::text(row, col_[kParent]));
  a.file_name = QTRY(rows::text(row, col_[kFilename]));
  a.full_path = QTRY(rows::text(row, col_[kFullPath]));
  a.asset_type = QTRY(read_asset_type(row, col_[kType]));
  a.file_size = QTRY(rows::int64(row, col_[kSize]));
  a.width = QTRY(rows::opt_int32(row, col_[kWidth]));
  a.height = QTRY(rows::opt_int32(row, col_[kHeight]));
  a.duration_ms = QTRY(rows::opt_int64(row, col_[kDuration]));
  a.frame_rate = QTRY(rows::opt_real(row, col_[kFrameRate]));
  a.codec = QTRY(rows::text(row, col_[kCodec]));
  a.created_at_utc = QTRY(rows::text(row, col_[kCreated]));
  a.captured_at_utc = QTRY(rows::opt_text(row, col_[kCaptured]));
  a.modified_at_utc = QTRY(rows::text(row, col_[kModified]));
  a.indexed_at_utc = QTRY(rows::text(row, col_[kIndexed]));
  // From here on, `value_or` in place of QTRY marks a column whose failed read must not cost the
  // whole record.
  a.basename_key = rows::text(row, col_[kBasenameKey]).value_or(std::string());
  a.ims_props_path = QTRY(rows::opt_text(row, col_[kPropsPath]));
  a.ims_xmp_path = QTRY(rows::opt_text(row, col_[kXmpPath]));
  a.imstocker_asset_id = QTRY(rows::opt_text(row, col_[kImsId]));
  a.imstocker_switched_type = QTRY(rows::opt_text(row, col_[kSwitched]));
  a.ims_props_modified_at_utc = QTRY(rows::opt_text(row, col_[kPropsModified]));
  a.ims_props_hash = QTRY(rows::opt_text(row, col_[kPropsHash]));
  a.ims_props_updated_at = QTRY(rows::opt_text(row, col_[kPropsUpdated]));
  a.ims_metadata_set_names = read_set_names(row, col_[kSetNames]);
  const std::int64_t count = rows::int64(row, col_[kMarkerCount]).value_or(0);
  // The sign is checked before the cast, since -1 turned into an unsigned 64-bit number would be
  // 18446744073709551615 markers.
  a.ims_marker_count = count > 0 ? static_cast<std::uint64_t>(count) : 0;
  a.ims_external_conflict = rows::flag(row, col_[kConflict]).value_or(false);
  a.ims_external_changed_at = rows::opt_text(row, col_[kChangedAt]).value_or(std::nullopt);
  return a;
}

// Looks up all 28 column names on each call, which suits a single row; loops should hold one
// `AssetColumns`, as `collect_asset_rows` does.
Result<Asset> map_asset_row(const Statement& row) { return QTRY(AssetColumns::of(row)).map(row); }

Result<std::vector<Asset>> collect_asset_rows(Statement& st) {
  const AssetColumns cols = QTRY(AssetColumns::of(st));
  return rows::collect<Asset>(st, [&cols](const Statement& row) { return cols.map(row); });
}

namespace {
// Where kAssetFileColumns stands in a select.
namespace file_col {
// Must follow the order of `kAssetFileColumns`, since these rows are read by position with no name
// check. The numbers differ from the `Col` entries of the same name: `kFilename` is 1 here and 3
// there, so the `file_col::` qualifier matters.
enum : int { kId, kFilename, kFullPath, kType, kSize, kBasenameKey, kPropsPath, kXmpPath };
}  // namespace file_col
}  // namespace

Result<Asset> map_asset_file_row(const Statement& row) {
  Asset a;
  a.id = QTRY(rows::text(row, file_col::kId));
  a.file_name = QTRY(rows::text(row, file_col::kFilename));
  a.full_path = QTRY(rows::text(row, file_col::kFullPath));
  a.asset_type = QTRY(read_asset_type(row, file_col::kType));
  a.file_size = QTRY(rows::int64(row, file_col::kSize));
  a.basename_key = rows::text(row, file_col::kBasenameKey).value_or(std::string());
  a.ims_props_path = QTRY(rows::opt_text(row, file_col::kPropsPath));
  a.ims_xmp_path = QTRY(rows::opt_text(row, file_col::kXmpPath));
  return a;
}

Result<std::vector<Asset>> collect_asset_file_rows(Statement& st) {
  return rows::collect<Asset>(st, map_asset_file_row);
}

// Each asset is first checked for a path conflict and then upserted, all in one transaction. The
// check therefore also sees the assets saved earlier in the same batch, which is how two new ids
// with one path are caught. An empty batch returns before a connection is leased.
Status save_asset(Catalog catalog, const std::vector<Asset>& assets) {
  if (assets.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  // The write lock before the first same-path check: no other writer can take a
  // path between a check and its upsert.
  Transaction tx = QTRY(Transaction::begin(*conn, TransactionMode::Immediate));
  const std::string sql = upsert_sql();
  for (const Asset& a : assets) {
    {
      // Leaving out the asset's own id lets a known asset be saved again under its unchanged path.
      Statement check = QTRY(conn->prepare("SELECT id, root_folder FROM assets WHERE full_path = ?1 AND id != ?2"));
      QTRY(check.bind_all(a.full_path, a.id));
      if (QTRY(check.step())) {
        const std::string other_id = QTRY(rows::text(check, 0));
        const std::string other_root = QTRY(rows::text(check, 1));
        return fail_coded(err::dbSaveAsset,
                          fmt::format("{} is already catalogued as asset {} under root {} (attempted new asset {} "
                                      "under root {})",
                                      a.full_path, other_id, other_root, a.id, a.root_folder));
      }
    }
    // The lambda gathers failures of prepare, bind and run in one status, so that all three get
    // the `dbSaveAsset` code below. Inside it, QTRY leaves only the lambda, not `save_asset`.
    Status st = [&]() -> Status {
      Statement up = QTRY(conn->prepare(sql));
      // The 28 values stand in `kColumns` order, because value n goes to parameter ?n. Two values
      // of like type swapped here would be stored in each other's columns without an error.
      QTRY(up.bind_all(a.id, a.root_folder, a.parent_folder, a.file_name, a.full_path,
                       static_cast<std::int64_t>(a.asset_type), a.file_size, a.width, a.height, a.duration_ms,
                       a.frame_rate, a.codec, a.created_at_utc, a.captured_at_utc, a.modified_at_utc,
                       a.indexed_at_utc, a.basename_key, a.ims_props_path, a.ims_xmp_path, a.imstocker_asset_id,
                       a.imstocker_switched_type, a.ims_props_modified_at_utc, a.ims_props_hash,
                       a.ims_props_updated_at, set_names_text(a.ims_metadata_set_names),
                       static_cast<std::int64_t>(a.ims_marker_count), a.ims_external_conflict,
                       a.ims_external_changed_at));
      return up.run();
    }();
    if (!st.ok()) return fail(coded_error_sqlite(err::dbSaveAsset, st.error()));
  }
  return tx.commit();
}

Result<std::optional<Asset>> load_asset(Catalog catalog, std::string_view id) {
  return query_one_asset(catalog, "SELECT * FROM assets WHERE id = ?1 LIMIT 1", id);
}

Result<std::optional<Asset>> find_asset_by_path(Catalog catalog, std::string_view full_path) {
  return query_one_asset(catalog, "SELECT * FROM assets WHERE full_path = ?1 LIMIT 1", full_path);
}

Result<std::vector<Asset>> load_assets_by_ids(Catalog catalog, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Asset>{};
  // One read transaction for all the look-ups: outside one, every lookup takes and
  // drops the database's read lock on its own (most of the time for long lists),
  // and the rows could come from different versions of the catalog.
  return rows::in_transaction(catalog, TransactionMode::Deferred, [&](Connection& conn) -> Result<std::vector<Asset>> {
    // A chunk of ids per statement, where one statement per id paid for its start
    // and reset each time. A chunk's rows come in no useful order: they are placed
    // by id once the chunk is read, while they are still at hand. When a row fails
    // to map, the ids are looked up again one by one, so that the failure reported
    // is the first among the ids.
    std::vector<Asset> out;
    out.reserve(ids.size());
    // Marks a row not yet moved into `out`; no real position in a vector can reach this value.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<Asset> found;
    std::vector<std::size_t> by_id;    // positions in `found`, by id
    std::vector<std::size_t> rows_of;  // per id of the chunk that has a row: its position in `found`
    std::vector<std::size_t> placed;   // per row of `found`: its first place in `out`
    bool unmapped = false;
    // Results are appended chunk after chunk, so the order of the ids holds overall once each
    // chunk is put in order. The working vectors live outside the lambda to reuse their memory
    // between chunks.
    Status read = rows::for_each_chunk(ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
      Statement st = QTRY(rows::prepare_in_list(conn, "SELECT * FROM assets WHERE id IN (", chunk));
      const AssetColumns cols = QTRY(AssetColumns::of(st));
      found.clear();
      while (QTRY(st.step())) {
        Result<Asset> a = cols.map(st);
        if (!a.ok()) {
          // Tells a row that would not map from a failed prepare, bind or step, which is returned
          // as it is after the loop.
          unmapped = true;
          return fail(a.error());
        }
        found.push_back(std::move(*a));
      }
      // Sorts positions, not the large records. If the rows arrive with ids c, a, b, `by_id`
      // becomes 1, 2, 0.
      by_id.resize(found.size());
      for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
      std::sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) { return found[a].id < found[b].id; });
      // Every id's row is found before the first is moved out of `found`.
      rows_of.clear();
      for (const std::string& id : chunk) {
        auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                                   [&](std::size_t row, const std::string& key) { return found[row].id < key; });
        // `lower_bound` gives the first id not below the wanted one, which may be a different id,
        // so equality is tested too. With the rows c, a, b, the chunk a, x, a gives `rows_of` 1,
        // 1, and x is skipped.
        if (it != by_id.end() && found[*it].id == id) rows_of.push_back(*it);
      }
      placed.assign(found.size(), kNone);
      for (const std::size_t row : rows_of) {
        // The first use of a row moves it out of `found`; a repeat must copy from `out`, since the
        // source is by then moved from. For `rows_of` 1, 1, the record goes to `out[0]` and a copy
        // of it to `out[1]`. An id repeated in a later chunk is simply read again there.
        if (placed[row] == kNone) {
          placed[row] = out.size();
          out.push_back(std::move(found[row]));
        } else {
          out.push_back(out[placed[row]]);
        }
      }
      return {};
    });
    // Comes before the check of `read`, which would otherwise return the error of whichever bad
    // row the database happened to deliver first. The second pass uses the same connection and so
    // the same read transaction.
    if (unmapped) return load_assets_one_by_one(conn, ids);
    QTRY(read);
    return out;
  });
}

Result<std::vector<Asset>> list_assets_in_root(Catalog catalog, std::string_view root_folder) {
  return query_assets(catalog, "SELECT * FROM assets WHERE root_folder = ?1 ORDER BY filename COLLATE NOCASE",
                      root_folder);
}

Result<std::vector<Asset>> list_assets_in_folder(Catalog catalog, std::string_view parent_folder) {
  return query_assets(catalog, "SELECT * FROM assets WHERE parent_folder = ?1 ORDER BY filename COLLATE NOCASE",
                      parent_folder);
}

Result<std::unordered_set<std::string>> list_asset_ids(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT id FROM assets"));
  std::unordered_set<std::string> out;
  // Moves each string into the set, so the ids are not held twice.
  for (std::string& id : QTRY(rows::text_list(st))) out.insert(std::move(id));
  return out;
}

// Deletes id by id with one reused statement; an id given twice finds no row the second time,
// which is no error. A failure on the way returns before the commit.
Status delete_asset_rows(Catalog catalog, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  {
    Statement st = QTRY(conn->prepare("DELETE FROM assets WHERE id = ?1"));
    for (const std::string& id : ids) {
      st.reset();
      QTRY(st.bind(1, id));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

}  // namespace quillet::db
