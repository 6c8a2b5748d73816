/*
 * Keeps one pending text record per asset and works out what is in force when a draft and a
 * committed record both exist. Saving goes through put_draft, which both store routines call
 * inside a transaction with the committed record they have just loaded. Reading goes the other
 * way: the effective loads let a draft replace the whole committed record, not single fields. A
 * file commit uses a load and delete pair that carries the stored row's exact text, so that the
 * delete can recognise the row it read.
 */
#include "db/repository/metadata/drafts.h"

#include <unordered_map>

#include "db/repository/metadata/committed.h"
#include "db/repository/row_reader.h"
#include "lib/json/codec.h"
#include "lib/text.h"

namespace quillet::db {

namespace {

constexpr std::string_view kDeleteDraft = "DELETE FROM metadata_drafts WHERE asset_id = ?1";

// Only for comparing; what is stored keeps the user's spacing. {"New  York", " "} and {"New York"}
// both come out as {"New York"} and count as equal, while {"b", "a"} and {"a", "b"} differ.
std::vector<std::string> normalized_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  out.reserve(keywords.size());
  for (const std::string& k : keywords) {
    std::string n = collapse_whitespace(k);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}


// Deletes the draft when it equals the committed record, else writes it; true when written.
Result<bool> put_draft(Connection& conn, const models::AssetMetadata& committed, const models::AssetMetadata& draft) {
  if (draft_matches_committed(committed, draft)) {
    // An earlier save may have left a row: with committed title "A" and a stored draft "B",
    // entering "A" again must remove that row, or "B" would stay in force. When there is no row,
    // the delete matches nothing and the result is still false.
    QTRY(conn.execute(kDeleteDraft, draft.asset_id));
    return false;
  }
  QTRY(upsert_metadata_draft(conn, draft));
  return true;
}

}  // namespace

// The reader's error is dropped, so one unreadable draft list does not fail a read of many drafts;
// parse_keyword_list, used for committed lists, reports it instead.
std::vector<std::string> draft_keywords(std::string_view keywords_json) {
  return json::from_text<std::vector<std::string>>(keywords_json).value_or({});
}

bool draft_matches_committed(const models::AssetMetadata& committed, const models::AssetMetadata& draft) {
  return committed.title == draft.title && committed.description == draft.description &&
         normalized_keywords(committed.keywords) == normalized_keywords(draft.keywords);
}

Status upsert_metadata_draft(Catalog catalog, const models::AssetMetadata& draft) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  // A conflict on asset_id replaces all the other columns, so the caller has to pass a complete
  // record: an empty title overwrites the stored one.
  return conn.execute(
      "INSERT INTO metadata_drafts(asset_id, title, description, keywords_json, updated_at_utc)\n"
      "VALUES(?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(asset_id) DO UPDATE SET\n"
      "title = excluded.title,\n"
      "description = excluded.description,\n"
      "keywords_json = excluded.keywords_json,\n"
      "updated_at_utc = excluded.updated_at_utc",
      draft.asset_id, draft.title, draft.description, json::to_json(draft.keywords),
      rfc3339_utc_millis(catalog.clock().now()));
}

Result<bool> store_metadata_draft(Catalog catalog, const models::AssetMetadata& draft) {
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Result<bool> {
    return put_draft(conn, QTRY(load_committed_metadata(conn, draft.asset_id)), draft);
  });
}

Status store_metadata_drafts(Catalog catalog, const std::vector<models::AssetMetadata>& drafts) {
  if (drafts.empty()) return {};
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Status {
    std::unordered_map<std::string, models::AssetMetadata> committed;
    for (models::AssetMetadata& m : QTRY(load_committed_metadata_many(conn, rows::asset_ids_of(drafts))))
      committed.insert_or_assign(m.asset_id, std::move(m));
    // The committed read returns a record even for unknown ids, so each lookup finds its entry.
    // Each draft is compared with the committed record, not with the draft before it: if the first
    // of two for one asset differs and the second equals the committed record, the row is written
    // and then deleted.
    for (const models::AssetMetadata& draft : drafts) QTRY(put_draft(conn, committed[draft.asset_id], draft));
    return {};
  });
}

Status delete_metadata_drafts(Catalog catalog, const std::vector<std::string>& asset_ids) {
  return rows::run_for_each_value(catalog, kDeleteDraft, asset_ids);
}

namespace {
// Where the draft selects by asset id list their columns; the commit select adds updated_at_utc.
namespace metadata_draft_col {
enum : int {
  kAssetId = 0,
  kTitle = 1,
  kDescription = 2,
  kKeywordsJson = 3,
  kUpdatedAtUtc = 4,
};
}  // namespace metadata_draft_col
}  // namespace

Result<std::vector<models::AssetMetadata>> load_metadata_drafts_many(Catalog catalog,
                                                                     const std::vector<std::string>& asset_ids) {
  // Ids without a draft are simply absent, and rows come in the order the queries yield them, not
  // that of asset_ids, so callers have to match by asset_id.
  std::vector<models::AssetMetadata> out;
  if (asset_ids.empty()) return out;
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(
        *conn, "SELECT asset_id, title, description, keywords_json FROM metadata_drafts WHERE asset_id IN (", chunk));
    while (QTRY(st.step())) {
      models::AssetMetadata m;
      m.asset_id = QTRY(rows::text(st, metadata_draft_col::kAssetId));
      m.title = QTRY(rows::text(st, metadata_draft_col::kTitle));
      m.description = QTRY(rows::text(st, metadata_draft_col::kDescription));
      m.keywords = draft_keywords(QTRY(rows::text(st, metadata_draft_col::kKeywordsJson)));
      out.push_back(std::move(m));
    }
    return {};
  }));
  return out;
}

namespace {
// Where the select of one asset's draft lists its columns.
namespace asset_draft_col {
enum : int {
  kTitle = 0,
  kDescription = 1,
  kKeywordsJson = 2,
};
}  // namespace asset_draft_col
}  // namespace

Result<models::AssetMetadata> load_metadata_with_draft(Catalog catalog, std::string_view asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  {
    // The statement lives only in this block, so it is gone before the fallback reads on the same
    // connection.
    Statement st =
        QTRY(conn->prepare("SELECT title, description, keywords_json FROM metadata_drafts WHERE asset_id = ?1 LIMIT 1"));
    QTRY(st.bind(1, asset_id));
    if (QTRY(st.step())) {
      models::AssetMetadata m;
      m.asset_id = std::string(asset_id);
      m.title = QTRY(rows::text(st, asset_draft_col::kTitle));
      m.description = QTRY(rows::text(st, asset_draft_col::kDescription));
      m.keywords = draft_keywords(QTRY(rows::text(st, asset_draft_col::kKeywordsJson)));
      return m;
    }
  }
  return load_committed_metadata(*conn, asset_id);
}

Result<std::vector<models::AssetMetadata>> load_effective_metadata_many(Catalog catalog,
                                                                        const std::vector<std::string>& asset_ids) {
  std::vector<models::AssetMetadata> records = QTRY(load_committed_metadata_many(catalog, asset_ids));
  std::unordered_map<std::string, models::AssetMetadata> drafts;
  for (models::AssetMetadata& d : QTRY(load_metadata_drafts_many(catalog, asset_ids)))
    drafts.insert_or_assign(d.asset_id, std::move(d));
  // The committed load sets the order and the one record per id; drafts only replace in place. An
  // empty draft title therefore hides a committed "Dawn" instead of falling back to it.
  for (models::AssetMetadata& record : records)
    if (auto it = drafts.find(record.asset_id); it != drafts.end()) record = it->second;
  return records;
}

Result<std::vector<LoadedMetadataDraft>> load_metadata_drafts_for_commit(Catalog catalog,
                                                                         const std::vector<std::string>& asset_ids) {
  std::vector<LoadedMetadataDraft> out;
  if (asset_ids.empty()) return out;
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(
        *conn,
        "SELECT asset_id, title, description, keywords_json, updated_at_utc FROM metadata_drafts WHERE asset_id IN (",
        chunk));
    while (QTRY(st.step())) {
      LoadedMetadataDraft d;
      d.metadata.asset_id = QTRY(rows::text(st, metadata_draft_col::kAssetId));
      d.metadata.title = QTRY(rows::text(st, metadata_draft_col::kTitle));
      d.metadata.description = QTRY(rows::text(st, metadata_draft_col::kDescription));
      // Keeps the text as stored, because encoding the decoded list again could give other bytes,
      // for instance where the stored array has spaces after its commas, and the later delete
      // would then miss the row.
      d.keywords_json = QTRY(rows::text(st, metadata_draft_col::kKeywordsJson));
      d.metadata.keywords = draft_keywords(d.keywords_json);
      d.updated_at_utc = QTRY(rows::text(st, metadata_draft_col::kUpdatedAtUtc));
      out.push_back(std::move(d));
    }
    return {};
  }));
  return out;
}

Status delete_loaded_metadata_draft(Catalog catalog, const LoadedMetadataDraft& draft) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  // The time stamp alone is not enough, since two saves within one millisecond share it; the
  // content columns tell them apart. If nothing matches, the statement still succeeds, so the
  // status does not say whether a row was deleted.
  return conn.execute(
      "DELETE FROM metadata_drafts WHERE asset_id = ?1 AND updated_at_utc = ?2 AND title = ?3 AND description = ?4 "
      "AND keywords_json = ?5",
      draft.metadata.asset_id, draft.updated_at_utc, draft.metadata.title, draft.metadata.description,
      draft.keywords_json);
}

}  // namespace quillet::db
