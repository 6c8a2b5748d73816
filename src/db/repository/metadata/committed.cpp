#include "db/repository/metadata/committed.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "db/repository/row_reader.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/catalog/ims_values.h"

namespace quillet::db {

namespace {

// Keywords of a primary set: unlike the `.ims-props` list rule, an object is one
// keyword (its JSON text) rather than none.
std::vector<std::string> primary_set_keywords(const json::Value* value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return models::split_keyword_text(value->as_string());
  if (value->is_array()) return models::ims_value_as_list(value);
  return {*models::ims_value_as_text(value)};
}

}  // namespace

models::AssetMetadata empty_asset_metadata(std::string_view asset_id) {
  models::AssetMetadata m;
  m.asset_id = std::string(asset_id);
  return m;
}

Result<std::vector<std::string>> parse_keyword_list(std::string_view keywords_json) {
  auto list = json::from_text<std::vector<std::string>>(keywords_json);
  if (!list) return fail("Invalid catalog keyword list: " + std::move(list).error());
  return std::move(*list);
}

std::optional<models::AssetMetadata> metadata_from_primary_set(std::string_view asset_id,
                                                               std::string_view json_blob) {
  auto value = json::parse_json_value(json_blob);
  if (!value || !value->is_object()) return std::nullopt;
  models::AssetMetadata m = empty_asset_metadata(asset_id);
  m.title = models::ims_value_as_text(value->find("title")).value_or(std::string());
  m.description = models::ims_value_as_text(value->find("description")).value_or(std::string());
  m.keywords = primary_set_keywords(value->find("keywords"));
  return m;
}

namespace {
// Where the select of one asset's committed metadata lists its columns.
namespace asset_committed_col {
enum : int {
  kTitle = 0,
  kDescription = 1,
  kKeywordsJson = 2,
};
}  // namespace asset_committed_col
}  // namespace

Result<models::AssetMetadata> load_committed_metadata(Catalog catalog, std::string_view asset_id) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  {
    Statement st = QTRY(conn.prepare(
        "SELECT m.title, m.description, COALESCE(k.keywords_json, '[]')\n"
        "FROM asset_metadata m LEFT JOIN asset_keyword_lists k ON k.asset_id = m.asset_id\n"
        "WHERE m.asset_id = ?1 LIMIT 1"));
    QTRY(st.bind(1, asset_id));
    if (QTRY(st.step())) {
      models::AssetMetadata m = empty_asset_metadata(asset_id);
      m.title = QTRY(rows::text(st, asset_committed_col::kTitle));
      m.description = QTRY(rows::text(st, asset_committed_col::kDescription));
      m.keywords = QTRY(parse_keyword_list(QTRY(rows::text(st, asset_committed_col::kKeywordsJson))));
      return m;
    }
  }
  Statement st =
      QTRY(conn.prepare("SELECT json_blob FROM asset_metadata_sets WHERE asset_id = ?1 AND metadata_set = '' LIMIT 1"));
  QTRY(st.bind(1, asset_id));
  if (QTRY(st.step())) {
    if (auto m = metadata_from_primary_set(asset_id, QTRY(rows::text(st, 0)))) return std::move(*m);
  }
  return empty_asset_metadata(asset_id);
}


namespace {
// Where the committed metadata select by asset ids lists its columns.
namespace committed_many_col {
enum : int {
  kAssetId = 0,
  kTitle = 1,
  kDescription = 2,
  kKeywordsJson = 3,
};
}  // namespace committed_many_col
}  // namespace

Result<std::vector<models::AssetMetadata>> load_committed_metadata_many(Catalog catalog,
                                                                         const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) return std::vector<models::AssetMetadata>{};
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  std::unordered_map<std::string, models::AssetMetadata> records;
  std::unordered_set<std::string> committed;
  for (const std::string& id : asset_ids) records.try_emplace(id, empty_asset_metadata(id));

  QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    {
      Statement st = QTRY(rows::prepare_in_list(
          conn,
          "SELECT m.asset_id, m.title, m.description, COALESCE(k.keywords_json, '[]')\n"
          "FROM asset_metadata m LEFT JOIN asset_keyword_lists k ON k.asset_id = m.asset_id\n"
          "WHERE m.asset_id IN (",
          chunk));
      while (QTRY(st.step())) {
        std::string id = QTRY(rows::text(st, committed_many_col::kAssetId));
        models::AssetMetadata& m = records[id];
        m.asset_id = id;
        m.title = QTRY(rows::text(st, committed_many_col::kTitle));
        m.description = QTRY(rows::text(st, committed_many_col::kDescription));
        m.keywords = QTRY(parse_keyword_list(QTRY(rows::text(st, committed_many_col::kKeywordsJson))));
        committed.insert(std::move(id));
      }
    }
    Statement st = QTRY(rows::prepare_in_list(
        conn, "SELECT asset_id, json_blob FROM asset_metadata_sets WHERE metadata_set = '' AND asset_id IN (", chunk));
    while (QTRY(st.step())) {
      std::string id = QTRY(rows::text(st, 0));
      if (committed.contains(id)) continue;
      if (auto m = metadata_from_primary_set(id, QTRY(rows::text(st, 1)))) records[id] = std::move(*m);
    }
    return {};
  }));

  std::vector<models::AssetMetadata> out;
  out.reserve(records.size());
  for (const std::string& id : asset_ids) {
    auto it = records.find(id);
    if (it == records.end()) continue;  // a repeat: taken already
    out.push_back(std::move(it->second));
    records.erase(it);
  }
  return out;
}


std::vector<std::string> clean_committed_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (auto it = keywords.rbegin(); it != keywords.rend(); ++it) {
    std::string trimmed = trim_unicode_whitespace(*it);
    if (trimmed.empty()) continue;
    if (!seen.insert(unicode_lower(collapse_whitespace(trimmed))).second) continue;
    kept.push_back(std::move(trimmed));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

Status write_committed_metadata(Catalog catalog, const models::AssetMetadata& record,
                                CommittedKeywordsRevision& revision) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  QTRY(conn.execute(
      "INSERT INTO asset_metadata(asset_id, title, description)\n"
      "VALUES(?1, ?2, ?3)\n"
      "ON CONFLICT(asset_id) DO UPDATE SET title = excluded.title, description = excluded.description",
      record.asset_id, record.title, record.description));
  const std::vector<std::string> keywords = clean_committed_keywords(record.keywords);
  if (keywords.empty()) {
    QTRY(conn.execute("DELETE FROM asset_keyword_lists WHERE asset_id = ?1", record.asset_id));
  } else {
    QTRY(conn.execute(
        "INSERT INTO asset_keyword_lists(asset_id, keywords_json) VALUES(?1, ?2) "
        "ON CONFLICT(asset_id) DO UPDATE SET keywords_json = excluded.keywords_json",
        record.asset_id, json::to_json(keywords)));
  }
  revision.advance();
  return {};
}

}  // namespace quillet::db
