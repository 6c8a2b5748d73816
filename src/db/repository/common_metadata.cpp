/*
 * Stores and loads the metadata that all sets of an asset share, with committed values in one
 * table and the pending draft in another. One flag macro expands into the column lists, the row
 * mappers, the binders and the comparison, so these follow the same flag order. Saving a draft
 * loads the committed record, compares the two, and then writes or deletes the draft row on one
 * connection under one write lock. The effective loaders read both tables and lay the draft on
 * top. Drafts can also be taken with their time of store and later deleted if they are still the
 * same.
 */
#include "db/repository/common_metadata.h"

#include <fmt/format.h>

#include "db/repository/row_reader.h"
#include "lib/json/codec.h"
#include "lib/text.h"
#include "models/catalog/common_flags.h"

namespace quillet::db {

namespace {

// The most ids load_common_metadata_many puts into one IN list, so 1500 ids take three queries of
// 700, 700 and 100. SQLite caps the number of parameters in a statement, which is why a long list
// has to be split.
constexpr std::size_t kCommittedChunk = 700;

// "mature, editorial, ..., as_illustration, " and "mature = excluded.mature, ...,
// as_illustration = excluded.as_illustration, ".
#define QUILLET_FLAG_COLUMN(member, json_key, db_column) db_column ", "
#define QUILLET_FLAG_EXCLUDED(member, json_key, db_column) db_column " = excluded." db_column ", "

// Fourteen value columns without asset_id, so that one list serves the select of a single asset,
// the select by ids and a caller's join. Its order is what committed_common_col counts, so a
// column added here needs its place there, in map_committed and in kCommittedUpsert.
constexpr std::string_view kCommittedColumns =
    "country, " QUILLET_COMMON_FLAGS(QUILLET_FLAG_COLUMN)
    "categories_json, releases_json, release_json, date_taken, raw_json";
constexpr std::string_view kDraftValueColumns =
    "country, " QUILLET_COMMON_FLAGS(QUILLET_FLAG_COLUMN) "categories_json, date_taken";
constexpr std::string_view kDraftSelect =
    "SELECT asset_id, country, " QUILLET_COMMON_FLAGS(QUILLET_FLAG_COLUMN)
    "categories_json, date_taken FROM common_metadata_drafts";
// The time of store comes last, so the columns before it keep their places from kDraftSelect and
// map_common_metadata_draft_row can read a row of either select.
constexpr std::string_view kStampedDraftSelect =
    "SELECT asset_id, country, " QUILLET_COMMON_FLAGS(QUILLET_FLAG_COLUMN)
    "categories_json, date_taken, updated_at_utc FROM common_metadata_drafts";
// Parameter 1 is the asset id, 2 the country, 3 to 10 the flags, 11 to 13 the JSON columns, 14 the
// date and 15 the raw text. The column names grow with the flag macro, but the placeholders are
// written by hand: a ninth flag would need a sixteenth placeholder and would move the binds from
// 11 on in upsert_common_metadata_row up by one.
constexpr std::string_view kCommittedUpsert =
    "INSERT INTO asset_common_metadata(asset_id, country, " QUILLET_COMMON_FLAGS(QUILLET_FLAG_COLUMN)
    "categories_json, releases_json, release_json, date_taken, raw_json) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
    "ON CONFLICT(asset_id) DO UPDATE SET country = excluded.country, " QUILLET_COMMON_FLAGS(QUILLET_FLAG_EXCLUDED)
    "categories_json = excluded.categories_json, releases_json = excluded.releases_json, "
    "release_json = excluded.release_json, date_taken = excluded.date_taken, raw_json = excluded.raw_json";
// Parameters 1 to 11 are laid out as in kCommittedUpsert, then come the date at 12 and the time of
// store at 13. The time is replaced on a conflict too, even when the values stay the same.
constexpr std::string_view kDraftUpsert =
    "INSERT INTO common_metadata_drafts(asset_id, country, " QUILLET_COMMON_FLAGS(QUILLET_FLAG_COLUMN)
    "categories_json, date_taken, updated_at_utc) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(asset_id) DO UPDATE SET country = excluded.country, " QUILLET_COMMON_FLAGS(QUILLET_FLAG_EXCLUDED)
    "categories_json = excluded.categories_json, date_taken = excluded.date_taken, "
    "updated_at_utc = excluded.updated_at_utc";

#undef QUILLET_FLAG_EXCLUDED
#undef QUILLET_FLAG_COLUMN

constexpr std::string_view kDeleteDraft = "DELETE FROM common_metadata_drafts WHERE asset_id = ?1";

#define QUILLET_COUNT_FLAG(member, json_key, db_column) +1
// Expands to 0 +1 +1 and so on, one for each flag, which gives 8 at compile time. The enums below
// use it to place the columns behind the flags.
constexpr int kCommonFlagCount = 0 QUILLET_COMMON_FLAGS(QUILLET_COUNT_FLAG);
#undef QUILLET_COUNT_FLAG

// Where kCommittedColumns lists its columns, counted from where they start in a select;
// the flags run from kFlags.
namespace committed_common_col {
// With eight flags kCategoriesJson is 1 + 8 = 9 and the rest count on to kRawJson at 13. These are
// offsets, to which map_committed adds the index of the country column.
enum : int {
  kCountry = 0,
  kFlags = 1,
  kCategoriesJson = kFlags + kCommonFlagCount,
  kReleasesJson,
  kReleaseJson,
  kDateTaken,
  kRawJson,
};
}  // namespace committed_common_col

// Where a select of asset_id and kCommittedColumns lists them.
namespace committed_by_id_col {
enum : int {
  kAssetId = 0,
  kCommitted = 1,
};
}  // namespace committed_by_id_col

// Where the draft selects list their columns; the flags run from kFlags, and the
// stamped select adds updated_at_utc.
namespace common_draft_col {
// Unlike the committed offsets, these are places in a select that starts with asset_id: categories
// at 2 + 8 = 10, the date at 11 and the time of store at 12.
enum : int {
  kAssetId = 0,
  kCountry = 1,
  kFlags = 2,
  kCategoriesJson = kFlags + kCommonFlagCount,
  kDateTaken,
  kUpdatedAtUtc,
};
}  // namespace common_draft_col

// "t.a, t.b" for the list "a, b" and the alias "t".
std::string qualified_columns(std::string_view list, std::string_view table) {
  std::string out;
  // For "a, b" the first round finds the separator at 1, adds "t.a" and moves to 3; the second
  // finds none, takes the rest up to 4, adds "t.b" and moves to 6, which ends the loop. The split
  // is purely textual, so the lists must part their columns with exactly a comma and one space.
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find(", ", start);
    if (end == std::string_view::npos) end = list.size();
    if (!out.empty()) out += ", ";
    out.append(table).append(".").append(list.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

std::vector<std::string> categories_of(std::string_view text) {
  return json::from_text<std::vector<std::string>>(text).value_or({});
}

// The eight flags in column order, starting at `col`.
template <class Record>
Status read_flags(const Statement& row, int col, Record& r) {
// `col` is a local copy that moves on by one with each flag, so a start at 2 reads columns 2 to 9.
// The first column that cannot be read ends the function, with the later flags of `r` left as they
// were.
#define QUILLET_READ_FLAG(member, json_key, db_column) r.member = QTRY(rows::opt_flag(row, col++));
  QUILLET_COMMON_FLAGS(QUILLET_READ_FLAG)
#undef QUILLET_READ_FLAG
  return {};
}

// The eight flags as 1, 0 or null, in column order from parameter `index`.
template <class Record>
Status bind_flags(Statement& st, int index, const Record& r) {
// Started at 3, this fills parameters 3 to 10. The caller's own number does not move, so callers
// go on with a literal 11.
#define QUILLET_BIND_FLAG(member, json_key, db_column) QTRY(st.bind(index++, r.member));
  QUILLET_COMMON_FLAGS(QUILLET_BIND_FLAG)
#undef QUILLET_BIND_FLAG
  return {};
}

// The committed columns, in kCommittedColumns order from `col`.
Result<models::CommonMetadata> map_committed(const Statement& row, int col) {
  models::CommonMetadata c;
  c.country = QTRY(rows::opt_text(row, col + committed_common_col::kCountry));
  QTRY(read_flags(row, col + committed_common_col::kFlags, c));
  // The JSON columns have two kinds of failure: a column that cannot be read fails the whole
  // record, while text that is read but does not decode gives an empty list.
  c.categories = categories_of(QTRY(rows::text_view(row, col + committed_common_col::kCategoriesJson)));
  c.releases = json::from_text<std::vector<json::Value>>(QTRY(rows::text_view(row, col + committed_common_col::kReleasesJson)))
                   .value_or({});
  c.release = parse_release_json(QTRY(rows::opt_text(row, col + committed_common_col::kReleaseJson)));
  c.date_taken = QTRY(rows::opt_text(row, col + committed_common_col::kDateTaken));
  c.raw_json = QTRY(rows::text(row, col + committed_common_col::kRawJson));
  return c;
}

// Deletes the draft when it equals the committed values, else writes it; true when written.
Result<bool> put_draft(Connection& conn, const models::CommonMetadataDraft& draft,
                       const models::CommonMetadata& committed) {
  // Deleting matters when the user edits a value back. With "DE" committed and a stored draft of
  // "FR", a new draft of "DE" equals the committed record, so the older draft row goes and the
  // result is false. Without an older row the delete changes nothing.
  if (common_metadata_values_equal(draft, committed)) {
    QTRY(conn.execute(kDeleteDraft, draft.asset_id));
    return false;
  }
  // `conn` is passed as the catalog, so the write stays on the connection that holds the caller's
  // transaction.
  QTRY(upsert_common_metadata_draft_row(conn, draft));
  return true;
}

Result<std::optional<models::CommonMetadataDraft>> query_common_metadata_draft(Connection& conn,
                                                                               std::string_view asset_id) {
  Statement st = QTRY(conn.prepare(fmt::format("{} WHERE asset_id = ?1 LIMIT 1", kDraftSelect)));
  QTRY(st.bind(1, asset_id));
  if (!QTRY(st.step())) return std::optional<models::CommonMetadataDraft>();
  return std::optional<models::CommonMetadataDraft>(QTRY(map_common_metadata_draft_row(st)));
}

}  // namespace

// ---- committed ------------------------------------------------------------------

std::optional<models::ReleaseDetails> parse_release_json(const std::optional<std::string>& text) {
  return models::StoredReleaseJson::read(text).details;
}

// A caller that selects one column of its own and then this list passes 1 as first_col to
// map_committed_common_metadata; columns it adds behind the list start at 1 + 14 = 15.
std::string committed_common_metadata_columns(std::string_view table) {
  return qualified_columns(kCommittedColumns, table);
}

Result<models::CommonMetadata> map_committed_common_metadata(const Statement& row, int first_col) {
  return map_committed(row, first_col);
}

Result<std::optional<models::CommonMetadata>> load_common_metadata(Catalog catalog, std::string_view asset_id) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  Statement st = QTRY(conn.prepare(fmt::format(
      "SELECT {} FROM asset_common_metadata WHERE asset_id = ?1 LIMIT 1", kCommittedColumns)));
  QTRY(st.bind(1, asset_id));
  if (!QTRY(st.step())) return std::optional<models::CommonMetadata>();
  return std::optional<models::CommonMetadata>(QTRY(map_committed(st, 0)));
}

Result<CommonMetadataMap> load_common_metadata_many(Catalog catalog, const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) return CommonMetadataMap{};
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  CommonMetadataMap out;
  const std::string head =
      fmt::format("SELECT asset_id, {} FROM asset_common_metadata WHERE asset_id IN (", kCommittedColumns);
  QTRY(rows::for_each_chunk(asset_ids, kCommittedChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(conn, head, chunk));
    while (QTRY(st.step())) {
      std::string id = QTRY(rows::text(st, committed_by_id_col::kAssetId));
      // asset_id comes first in this select, so the country is read at 1, the flags at 2 to 9 and
      // the categories at 10.
      out.insert_or_assign(std::move(id), QTRY(map_committed(st, committed_by_id_col::kCommitted)));
    }
    return {};
  }));
  return out;
}

Status upsert_common_metadata_row(Catalog catalog, std::string_view asset_id, const models::CommonMetadata& common) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  Statement st = QTRY(conn.prepare(kCommittedUpsert));
  QTRY(st.bind(1, asset_id));
  QTRY(st.bind(2, common.country));
  QTRY(bind_flags(st, 3, common));
  QTRY(st.bind(11, json::to_json(common.categories)));
  QTRY(st.bind(12, json::to_json(common.releases)));
  // An absent release is bound as SQL null, so an update also clears details left by an earlier
  // write.
  if (common.release)
    QTRY(st.bind(13, json::to_json(*common.release)));
  else
    QTRY(st.bind(13, nullptr));
  QTRY(st.bind(14, common.date_taken));
  QTRY(st.bind(15, common.raw_json));
  return st.run();
}

// ---- drafts ---------------------------------------------------------------------

Result<models::CommonMetadataDraft> map_common_metadata_draft_row(const Statement& row) {
  std::string asset_id = QTRY(rows::text(row, common_draft_col::kAssetId));
  models::CommonMetadataDraft d = QTRY(map_common_metadata_draft_columns(row, common_draft_col::kCountry));
  // The column mapper leaves the id empty, so it is set after that call.
  d.asset_id = std::move(asset_id);
  return d;
}

std::string common_metadata_draft_columns(std::string_view table) {
  return qualified_columns(kDraftValueColumns, table);
}

Result<models::CommonMetadataDraft> map_common_metadata_draft_columns(const Statement& row, int first_col) {
  // Counted from the country column of common_draft_col.
  constexpr int kCountry = 0, kFlags = common_draft_col::kFlags - common_draft_col::kCountry,
                kCategoriesJson = common_draft_col::kCategoriesJson - common_draft_col::kCountry,
                kDateTaken = common_draft_col::kDateTaken - common_draft_col::kCountry;
  // The constants come out as 0, 1, 9 and 10. With first_col 1, as map_common_metadata_draft_row
  // passes it, the flags are read from 2, the categories at 10 and the date at 11.
  models::CommonMetadataDraft d;
  d.country = QTRY(rows::opt_text(row, first_col + kCountry));
  QTRY(read_flags(row, first_col + kFlags, d));
  d.categories = categories_of(QTRY(rows::text_view(row, first_col + kCategoriesJson)));
  d.date_taken = QTRY(rows::opt_text(row, first_col + kDateTaken));
  return d;
}

Result<std::vector<models::CommonMetadataDraft>> load_common_metadata_drafts_many(
    Catalog catalog, const std::vector<std::string>& asset_ids) {
  std::vector<models::CommonMetadataDraft> out;
  if (asset_ids.empty()) return out;
  ConnectionLease conn = QTRY(catalog.connect());
  const std::string head = fmt::format("{} WHERE asset_id IN (", kDraftSelect);
  // Drafts are appended as the rows arrive and the select has no ORDER BY, so callers must match
  // them by asset_id and not by their place in `asset_ids`.
  QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(*conn, head, chunk));
    while (QTRY(st.step())) out.push_back(QTRY(map_common_metadata_draft_row(st)));
    return {};
  }));
  return out;
}

Status upsert_common_metadata_draft_row(Catalog catalog, const models::CommonMetadataDraft& draft) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  Statement st = QTRY(conn.prepare(kDraftUpsert));
  QTRY(st.bind(1, draft.asset_id));
  QTRY(st.bind(2, draft.country));
  QTRY(bind_flags(st, 3, draft));
  QTRY(st.bind(11, json::to_json(draft.categories)));
  QTRY(st.bind(12, draft.date_taken));
  // The stamp has millisecond precision, so two stores within one millisecond can carry the same
  // text. delete_common_metadata_draft_if_unchanged therefore compares the values as well.
  QTRY(st.bind(13, rfc3339_utc_millis(catalog.clock().now())));
  return st.run();
}

bool common_metadata_values_equal(const models::CommonMetadataDraft& draft, const models::CommonMetadata& committed) {
#define QUILLET_FLAG_EQUAL(member, json_key, db_column) draft.member == committed.member &&
  // Each flag expands to a comparison followed by &&, and the last && joins on to the categories.
  // An unset flag equals only an unset flag: a draft that turns a committed false into unknown
  // counts as different and is kept.
  return draft.country == committed.country && QUILLET_COMMON_FLAGS(QUILLET_FLAG_EQUAL)
         draft.categories == committed.categories && draft.date_taken == committed.date_taken;
#undef QUILLET_FLAG_EQUAL
}

Result<bool> store_common_metadata_draft(Catalog catalog, const models::CommonMetadataDraft& draft) {
  // Immediate mode takes the write lock before the committed row is read, so no other connection
  // can change that row between the comparison and the write.
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Result<bool> {
    const auto committed = QTRY(load_common_metadata(conn, draft.asset_id));
    return put_draft(conn, draft, committed.value_or(models::CommonMetadata{}));
  });
}

Status store_common_metadata_drafts(Catalog catalog, const std::vector<models::CommonMetadataDraft>& drafts) {
  if (drafts.empty()) return {};
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Status {
    // The committed rows are read once for the whole batch. That stays correct because the loop
    // writes nothing but draft rows.
    const CommonMetadataMap committed = QTRY(load_common_metadata_many(conn, rows::asset_ids_of(drafts)));
    const models::CommonMetadata empty;
    for (const models::CommonMetadataDraft& draft : drafts) {
      auto it = committed.find(draft.asset_id);
      QTRY(put_draft(conn, draft, it == committed.end() ? empty : it->second));
    }
    return {};
  });
}

Status delete_common_metadata_drafts(Catalog catalog, const std::vector<std::string>& asset_ids) {
  return rows::run_for_each_value(catalog, kDeleteDraft, asset_ids);
}

namespace {

Result<StampedCommonMetadataDraft> map_stamped_draft_row(const Statement& row) {
  StampedCommonMetadataDraft out;
  // Needs a row of kStampedDraftSelect, since the plain draft select ends before column 12.
  out.draft = QTRY(map_common_metadata_draft_row(row));
  out.updated_at_utc = QTRY(rows::text(row, common_draft_col::kUpdatedAtUtc));
  return out;
}

}  // namespace

Result<std::vector<StampedCommonMetadataDraft>> load_stamped_common_metadata_drafts_many(
    Catalog catalog, const std::vector<std::string>& asset_ids) {
  std::vector<StampedCommonMetadataDraft> out;
  if (asset_ids.empty()) return out;
  ConnectionLease conn = QTRY(catalog.connect());
  const std::string head = fmt::format("{} WHERE asset_id IN (", kStampedDraftSelect);
  QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(*conn, head, chunk));
    while (QTRY(st.step())) out.push_back(QTRY(map_stamped_draft_row(st)));
    return {};
  }));
  return out;
}

Status delete_common_metadata_draft_if_unchanged(Catalog catalog, const StampedCommonMetadataDraft& taken) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  // The row is read again, compared here and then deleted by its id alone, so only the caller's
  // transaction keeps a newer draft from slipping in between. A missing or changed row also ends
  // in success, so the status does not tell whether anything was deleted.
  Statement st = QTRY(conn.prepare(fmt::format("{} WHERE asset_id = ?1 LIMIT 1", kStampedDraftSelect)));
  QTRY(st.bind(1, taken.draft.asset_id));
  if (!QTRY(st.step())) return {};
  const StampedCommonMetadataDraft now = QTRY(map_stamped_draft_row(st));
  // Both tests count: the time tells apart a draft that was stored again with the same values, and
  // the values tell apart two stores with the same time.
  if (now.updated_at_utc != taken.updated_at_utc || now.draft != taken.draft) return {};
  return conn.execute(kDeleteDraft, taken.draft.asset_id);
}

// ---- effective ------------------------------------------------------------------

models::CommonMetadata overlay_common_metadata_draft(models::CommonMetadata committed,
                                                     const models::CommonMetadataDraft& draft) {
  // Nothing asks whether the draft has a value, because a draft holds the full set of editable
  // values and not just the edited ones. "DE" under a draft without a country gives no country.
  committed.country = draft.country;
  models::copy_common_flags(committed, draft);
  committed.categories = draft.categories;
  committed.date_taken = draft.date_taken;
  return committed;
}

Result<models::CommonMetadata> load_common_metadata_with_draft(Catalog catalog, std::string_view asset_id) {
  // A missing committed row becomes the empty record first, so an asset with just a draft gets the
  // draft's values and no releases.
  models::CommonMetadata committed = QTRY(load_common_metadata(catalog, asset_id)).value_or(models::CommonMetadata{});
  ConnectionLease conn = QTRY(catalog.connect());
  auto draft = QTRY(query_common_metadata_draft(*conn, asset_id));
  if (!draft) return committed;
  return overlay_common_metadata_draft(std::move(committed), *draft);
}

Result<CommonMetadataMap> load_effective_common_metadata_many(Catalog catalog,
                                                              const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) return CommonMetadataMap{};
  CommonMetadataMap out = QTRY(load_common_metadata_many(catalog, asset_ids));
  for (const models::CommonMetadataDraft& draft : QTRY(load_common_metadata_drafts_many(catalog, asset_ids))) {
    models::CommonMetadata& slot = out[draft.asset_id];  // the empty record when there is no committed row
    slot = overlay_common_metadata_draft(std::move(slot), draft);
  }
  return out;
}

namespace {
// Where the flag list select lists its columns.
namespace flag_list_col {
enum : int {
  kAssetId = 0,
  kEditorial = 1,
  kAiGenerated = 2,
  kAiGeneratedPeople = 3,
  kAsIllustration = 4,
};
}  // namespace flag_list_col
}  // namespace

Result<CommonMetadataMap> list_common_flags(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  CommonMetadataMap out;
  // The order of the tables matters: drafts come second, and insert_or_assign then replaces the
  // whole committed record. With editorial true in the committed row and null in the draft, the
  // result is unset.
  for (std::string_view table : {"asset_common_metadata", "common_metadata_drafts"}) {
    Statement st = QTRY(conn->prepare(fmt::format(
        "SELECT asset_id, editorial, ai_generated, ai_generated_people, as_illustration FROM {}", table)));
    while (QTRY(st.step())) {
      models::CommonMetadata c;
      std::string id = QTRY(rows::text(st, flag_list_col::kAssetId));
      c.editorial = QTRY(rows::opt_flag(st, flag_list_col::kEditorial));
      c.ai_generated = QTRY(rows::opt_flag(st, flag_list_col::kAiGenerated));
      c.ai_generated_people = QTRY(rows::opt_flag(st, flag_list_col::kAiGeneratedPeople));
      c.as_illustration = QTRY(rows::opt_flag(st, flag_list_col::kAsIllustration));
      out.insert_or_assign(std::move(id), std::move(c));
    }
  }
  return out;
}

}  // namespace quillet::db
