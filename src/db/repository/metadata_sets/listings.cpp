/*
 * Runs three read-only queries over the set drafts and stored sets, each call on one leased
 * connection. The listing of changed names turns draft rows and stored rows alike into a
 * MetadataSetDraft, so that one test on the auto flags can judge both. Long id lists are cut into
 * chunks whose results gather in one container outside the loop. A failed statement or column read
 * ends the call with its error, while JSON that does not parse only changes how its own row
 * counts.
 */
#include "db/repository/metadata_sets/listings.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "db/repository/definitions.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/row_reader.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/sidecar/ims_projection.h"

namespace quillet::db {

namespace {

// One slot that is not auto is enough, whatever text it holds: an explicit but empty title counts.
bool has_explicit_text(const models::MetadataSetDraft& set) {
  return !set.title.auto_ || !set.description.auto_ || !set.keywords.auto_;
}

// Where the select of drafts and stored sets lists its columns: a draft row has no
// json_blob, a stored set row no fields_json.
namespace set_listing_col {
enum : int {
  kAssetId = 0,
  kMetadataSet = 1,
  kJsonBlob = 2,
  kFieldsJson = 3,
};
}  // namespace set_listing_col

}  // namespace

Result<std::vector<std::string>> list_changed_metadata_set_names(Catalog catalog,
                                                                 const std::vector<std::string>& asset_ids) {
  ConnectionLease conn = QTRY(catalog.connect());
  std::set<std::string> names;
  const std::vector<models::StockDefinition> no_stocks;
  const models::CommonMetadata no_common;
  QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    std::string values;
    for (std::size_t i = 0; i < chunk.size(); ++i) values += i == 0 ? "(?)" : ",(?)";
    // The second branch takes a stored set only where the same asset has no draft of that set.
    // With a draft and a stored set of "web" on one asset, only the draft row comes back, so an
    // all-auto draft hides explicit text in the stored set.
    Statement st = QTRY(conn->prepare(fmt::format(
        "WITH selected(asset_id) AS (VALUES {}) "
        "SELECT d.asset_id,d.metadata_set,NULL,d.fields_json "
        "FROM metadata_set_drafts d JOIN selected a ON a.asset_id=d.asset_id "
        "UNION ALL "
        "SELECT s.asset_id,s.metadata_set,s.json_blob,NULL "
        "FROM asset_metadata_sets s JOIN selected a ON a.asset_id=s.asset_id "
        "LEFT JOIN metadata_set_drafts d ON d.asset_id=s.asset_id AND d.metadata_set=s.metadata_set "
        "WHERE d.asset_id IS NULL",
        values)));
    for (std::size_t i = 0; i < chunk.size(); ++i) QTRY(st.bind(static_cast<int>(i) + 1, chunk[i]));
    while (QTRY(st.step())) {
      std::string asset_id = QTRY(rows::text(st, set_listing_col::kAssetId));
      std::string name = QTRY(rows::text(st, set_listing_col::kMetadataSet));
      // Tested before the JSON is read, so a set that one asset has already put on the list costs
      // no further parsing.
      if (name.empty() || names.contains(name)) continue;
      const std::optional<std::string> stored = QTRY(rows::opt_text(st, set_listing_col::kJsonBlob));
      const std::optional<std::string> draft_text = QTRY(rows::opt_text(st, set_listing_col::kFieldsJson));
      models::MetadataSetDraft set;
      if (draft_text) {
        // A draft that does not read is still a pending change of its set.
        set = json::from_text<models::MetadataSetDraft>(*draft_text).value_or(models::MetadataSetDraft{});
      } else {
        const std::optional<json::Object> object = parse_json_object_text(stored);
        // Only the auto flags of the result matter here, so the projection gets blank metadata, no
        // common metadata and no stocks.
        set = models::project_ims_props_to_metadata(object ? &*object : nullptr, asset_id, name,
                                                    empty_asset_metadata(asset_id), no_common,
                                                    no_stocks);
      }
      if (has_explicit_text(set)) names.insert(std::move(name));
    }
    return {};
  }));
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<std::pair<std::string, std::string>>> list_metadata_set_draft_keys(
    Catalog catalog, const std::vector<std::string>& asset_ids) {
  std::vector<std::pair<std::string, std::string>> out;
  ConnectionLease conn = QTRY(catalog.connect());
  auto collect = [&](Statement& st) -> Status {
    while (QTRY(st.step())) {
      std::string asset_id = QTRY(rows::text(st, 0));
      out.emplace_back(std::move(asset_id), QTRY(rows::text(st, 1)));
    }
    return {};
  };
  // An empty list widens the query to every draft, so a caller with an empty selection must not
  // expect an empty result.
  if (asset_ids.empty()) {
    Statement st = QTRY(conn->prepare("SELECT asset_id, metadata_set FROM metadata_set_drafts"));
    QTRY(collect(st));
    return out;
  }
  // An id given twice yields its keys once within a chunk, but again for each further chunk it
  // falls in.
  QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(
        rows::prepare_in_list(*conn, "SELECT asset_id, metadata_set FROM metadata_set_drafts WHERE asset_id IN (", chunk));
    return collect(st);
  }));
  return out;
}

Result<std::map<std::string, json::Value>> load_asset_metadata_set_map(Catalog catalog, std::string_view asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st =
      QTRY(conn->prepare("SELECT metadata_set, json_blob FROM asset_metadata_sets WHERE asset_id = ?1 ORDER BY metadata_set"));
  QTRY(st.bind(1, asset_id));
  std::map<std::string, json::Value> out;
  while (QTRY(st.step())) {
    std::string name = QTRY(rows::text(st, 0));
    // A set whose text does not parse keeps its name in the map. Text that parses is stored as it
    // is, even when it is not an object.
    auto value = json::parse_json_value(QTRY(rows::text(st, 1)));
    out.insert_or_assign(std::move(name), value ? std::move(*value) : json::Value(json::Object{}));
  }
  return out;
}

}  // namespace quillet::db
