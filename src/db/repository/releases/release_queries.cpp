/*
 * Reads release assets and release references from the catalog, each query on its own connection
 * lease. SQL narrows the rows, while title fallbacks, detail parsing and the search run in C++ on
 * each row. A failed query step or column read ends the whole call, but JSON text that does not
 * parse as a title source only loses that title.
 */
#include "db/repository/releases/release_queries.h"

#include "db/repository/common_metadata.h"
#include "db/repository/row_reader.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::db {

QUILLET_JSON_RECORD_DEFINE(ReleaseAssetItem,
    field<&Self::asset_id>("assetId"),
    field<&Self::imstocker_asset_id>("imstockerAssetId"),
    field<&Self::title>("title"),
    field<&Self::full_path>("fullPath"),
    field<&Self::details>("details"));

namespace {

// Absent text, a parse failure and a title that is not a string all give no value, so the caller
// can fall back to the file name instead of failing the list.
std::optional<std::string> raw_json_title(const std::optional<std::string>& raw_json) {
  if (!raw_json) return std::nullopt;
  Result<json::Value> v = json::parse_json_value(*raw_json);
  if (!v.ok()) return std::nullopt;
  const json::Value* title = v->find("title");
  if (!title || !title->is_string()) return std::nullopt;
  return title->as_string();
}

}  // namespace

namespace {
// Where the release asset select lists its columns; kTitle is the draft title, else the committed one.
namespace release_asset_col {
// These numbers must follow the order of the select list in list_assets_with_releases; a column
// added in the middle there shifts all the later ones.
enum : int {
  kAssetId = 0,
  kImstockerAssetId = 1,
  kFileName = 2,
  kFullPath = 3,
  kRawJson = 4,
  kReleaseJson = 5,
  kTitle = 6,
};
}  // namespace release_asset_col
}  // namespace

Result<std::vector<ReleaseAssetItem>> list_assets_with_releases(Catalog catalog,
                                                                const std::optional<std::string>& search) {
  // Stays empty for an absent or blank search, which turns the filter below off.
  std::string needle;
  if (search) needle = unicode_lower(trim_unicode_whitespace(*search));

  ConnectionLease conn = QTRY(catalog.connect());
  // The left joins keep releases that have no metadata rows at all. The CASE tests for the draft
  // row rather than its title, so a draft with a NULL title still hides the committed one, which a
  // COALESCE would bring back.
  Statement st = QTRY(conn->prepare(
      "SELECT a.id, a.imstocker_asset_id, a.filename, a.full_path, m.raw_json, m.release_json, "
      "CASE WHEN md.asset_id IS NOT NULL THEN md.title ELSE am.title END "
      "FROM assets a "
      "LEFT JOIN asset_common_metadata m ON m.asset_id = a.id "
      "LEFT JOIN asset_metadata am ON am.asset_id = a.id "
      "LEFT JOIN metadata_drafts md ON md.asset_id = a.id "
      "WHERE a.imstocker_switched_type = 'release' "
      "ORDER BY a.filename ASC"));
  std::vector<ReleaseAssetItem> out;
  while (QTRY(st.step())) {
    ReleaseAssetItem item;
    item.asset_id = QTRY(rows::text(st, release_asset_col::kAssetId));
    item.imstocker_asset_id = QTRY(rows::opt_text(st, release_asset_col::kImstockerAssetId));
    std::string file_name = QTRY(rows::text(st, release_asset_col::kFileName));
    item.full_path = QTRY(rows::text(st, release_asset_col::kFullPath));
    const std::optional<std::string> raw_json = QTRY(rows::opt_text(st, release_asset_col::kRawJson));
    const std::optional<std::string> release_json = QTRY(rows::opt_text(st, release_asset_col::kReleaseJson));
    std::optional<std::string> title = QTRY(rows::opt_text(st, release_asset_col::kTitle));
    // Only a NULL title reaches the raw JSON. An empty draft title is a value, so "" beside a raw
    // JSON title "Anna" ends as the file name.
    if (!title) title = raw_json_title(raw_json);
    // Trimming only tests for blankness; the title is kept with its surrounding spaces. The file
    // name is copied, not moved, since the search below still reads it.
    item.title = title && !trim_unicode_whitespace(*title).empty() ? std::move(*title) : file_name;
    item.details = parse_release_json(release_json).value_or(models::ReleaseDetails{});
    if (!needle.empty()) {
      const models::ReleaseDetails& d = item.details;
      // The parts are joined by single spaces, so "anna smith" finds first name Anna with last
      // name Smith. Both sides go through unicode_lower, without which the plain find would miss
      // differences in letter case.
      const std::string haystack =
          unicode_lower(item.title + " " + file_name + " " + d.model_first_name.value_or("") + " " +
                        d.model_last_name.value_or("") + " " + d.property_name.value_or(""));
      if (haystack.find(needle) == std::string::npos) continue;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// DISTINCT lists an asset once even if it references the release twice. The CASE on r.type keeps
// json_extract away from plain string elements, which it would try to parse as JSON and fail the
// query. A NULL `releases_json` also falls to the empty array. No order is promised.
Result<std::vector<std::string>> find_assets_using_release(Catalog catalog, std::string_view release_asset_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Each reference object of the array is compared by its `assetId` member, so an
  // id is matched exactly: no pattern characters, no letter-case folding, and no
  // dependence on how the array text was spaced. A stored text that is not JSON
  // names no release.
  Statement st = QTRY(conn->prepare(
      "SELECT DISTINCT m.asset_id FROM asset_common_metadata m, "
      "json_each(CASE WHEN json_valid(m.releases_json) THEN m.releases_json ELSE '[]' END) r "
      "WHERE CASE WHEN r.type = 'object' THEN json_extract(r.value, '$.assetId') END = ?1"));
  QTRY(st.bind(1, release_asset_id));
  return rows::text_list(st);
}

std::string serialize_release_with_asset(const models::ReleaseDetails& details) { return json::to_json(details); }

}  // namespace quillet::db
