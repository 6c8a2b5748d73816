/*
 * Answers read-only questions with short queries, each on a connection leased for that call. The
 * lookups that take a list of ids return at once when it is empty and otherwise gather into a set
 * or map, so repeated ids collapse and unknown ones are absent. The keyword walk differs: it
 * collects nothing and hands each list to a callback as views that hold only until the callback
 * returns.
 */
#include "db/repository/metadata/lookups.h"

#include "db/repository/row_reader.h"
#include "lib/json/text_reader.h"

namespace quillet::db {

Result<bool> count_asset_drafts(Catalog catalog, std::string_view asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Adds the three counts: one text draft and two set drafts give 3, and the caller gets true, not
  // the number.
  std::int64_t n = QTRY(conn->query_int64(
      "SELECT\n"
      "(SELECT COUNT(*) FROM metadata_drafts WHERE asset_id = ?1) +\n"
      "(SELECT COUNT(*) FROM common_metadata_drafts WHERE asset_id = ?1) +\n"
      "(SELECT COUNT(*) FROM metadata_set_drafts WHERE asset_id = ?1)",
      asset_id));
  return n > 0;
}

Result<std::unordered_set<std::string>> has_asset_metadata(Catalog catalog,
                                                           const std::vector<std::string>& asset_ids) {
  std::unordered_set<std::string> out;
  if (asset_ids.empty()) return out;
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT 1 FROM asset_metadata WHERE asset_id = ?1 LIMIT 1"));
  for (const std::string& id : asset_ids) {
    // One prepared statement serves all ids, and SQLite refuses a new binding on a statement that
    // has been stepped but not reset.
    st.reset();
    QTRY(st.bind(1, id));
    if (QTRY(st.step())) out.insert(id);
  }
  return out;
}

Result<std::unordered_set<std::string>> list_root_ids_with_metadata(Catalog catalog, std::string_view root_folder) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT am.asset_id FROM asset_metadata am JOIN assets a ON a.id = am.asset_id WHERE a.root_folder = ?1"));
  QTRY(st.bind(1, root_folder));
  std::unordered_set<std::string> out;
  for (std::string& id : QTRY(rows::text_list(st))) out.insert(std::move(id));
  return out;
}

Result<std::vector<std::string>> list_metadata_drafts(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  // UNION, unlike UNION ALL, drops duplicates across the three tables, and ORDER BY sorts the
  // combined result.
  Statement st = QTRY(conn->prepare(
      "SELECT asset_id FROM metadata_drafts UNION SELECT asset_id FROM common_metadata_drafts "
      "UNION SELECT asset_id FROM metadata_set_drafts ORDER BY asset_id"));
  return rows::text_list(st);
}

Result<std::unordered_map<std::string, std::string>> list_asset_filenames(Catalog catalog,
                                                                          const std::vector<std::string>& asset_ids) {
  std::unordered_map<std::string, std::string> out;
  if (asset_ids.empty()) return out;
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(*conn, "SELECT id, filename FROM assets WHERE id IN (", chunk));
    while (QTRY(st.step())) {
      std::string id = QTRY(rows::text(st, 0));
      out.insert_or_assign(std::move(id), QTRY(rows::text(st, 1)));
    }
    return {};
  }));
  return out;
}

Result<AssetCount> count_assets(Catalog catalog, const CommittedKeywordsRevision& revision) {
  ConnectionLease conn = QTRY(catalog.connect());
  AssetCount out;
  out.assets = QTRY(conn->query_int64("SELECT COUNT(*) FROM assets"));
  out.keywords_revision = revision.current();
  return out;
}

namespace {

// The texts of a JSON array of texts, read as json::from_text<std::vector<std::string>>
// reads it (same reader, same rules) but as views into the reader's decoded copy;
// false when the text is anything else.
bool read_text_array(json::TextReader& r, std::vector<std::string_view>& out) {
  using Event = json::TextReader::Event;
  out.clear();
  if (!r.next() || r.event() != Event::StartArray) return false;
  for (;;) {
    if (!r.next()) return false;
    // The closing bracket alone does not settle it: finish() has the last word on whether the text
    // is accepted.
    if (r.event() == Event::EndArray) return r.finish();
    // A number, null or nested array rejects the whole list. For ["a", 1] the vector already holds
    // "a" when false is returned, so the caller must not use it then.
    if (r.event() != Event::String) return false;
    out.push_back(r.str());
  }
}

}  // namespace

Status for_each_keyword_list(Catalog catalog, const KeywordListVisitor& each) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT asset_id, keywords_json FROM asset_keyword_lists"));
  // Declared outside the loop so that its storage is reused; read_text_array clears it for each
  // row.
  std::vector<std::string_view> keywords;
  while (QTRY(st.step())) {
    const std::string_view id = QTRY(rows::text_view(st, 0));
    // The keyword views point into this reader's decoded copy, so it has to stay alive until the
    // visitor has returned.
    json::TextReader reader(QTRY(rows::text_view(st, 1)));
    if (read_text_array(reader, keywords)) each(id, keywords);
  }
  return {};
}

}  // namespace quillet::db
