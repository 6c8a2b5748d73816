#pragma once
// Release documents in the catalog: the assets that are model or property
// releases (switched type "release"), listed with a display title and their
// release details, and the assets whose release references name one of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/release_details.h"

namespace quillet::db {

struct ReleaseAssetItem {
  std::string asset_id;
  std::optional<std::string> imstocker_asset_id;
  std::string title;
  std::string full_path;
  models::ReleaseDetails details;  // every field absent when the asset has none

  bool operator==(const ReleaseAssetItem&) const = default;
};
// Keys assetId, imstockerAssetId, title, fullPath, details.
QUILLET_JSON_RECORD(ReleaseAssetItem);

// Ordered by file name byte for byte. The title is the draft's when a draft row
// exists (even empty), else the committed one, else the text member `title` of the
// common metadata's raw JSON; a missing or blank title gives the file name. A
// search text, trimmed and lower-cased, keeps the items whose title, file name,
// model first and last name or property name contain it (lower-cased).
Result<std::vector<ReleaseAssetItem>> list_assets_with_releases(Catalog catalog,
                                                                const std::optional<std::string>& search);

// The assets with a release reference (an object of their `releases_json` array)
// whose `assetId` is exactly this id.
Result<std::vector<std::string>> find_assets_using_release(Catalog catalog, std::string_view release_asset_id);

// The compact JSON text of release details, all ten keys, absent ones as null:
// the stored form of the `release_json` column.
std::string serialize_release_with_asset(const models::ReleaseDetails& details);

}  // namespace quillet::db
