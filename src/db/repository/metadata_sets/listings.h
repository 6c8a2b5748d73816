#pragma once
// Read-only listings over the metadata-set drafts and stored sets: which sets of
// some assets have their own title, description or keywords; the (asset, set)
// keys of the set drafts; and every stored set of one asset.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::db {

// Names (ascending byte order, each once, the primary set never) of the sets in
// which one of the assets has an explicit title, description or keywords: judged
// by its draft where it has one (a draft that does not read counts), else by its
// stored set.
Result<std::vector<std::string>> list_changed_metadata_set_names(Catalog catalog,
                                                                 const std::vector<std::string>& asset_ids);

// (asset id, set name) of the set drafts of the assets; of the whole catalog when
// the list is empty.
Result<std::vector<std::pair<std::string, std::string>>> list_metadata_set_draft_keys(
    Catalog catalog, const std::vector<std::string>& asset_ids);

// Set name -> stored document; text that does not read is an empty object.
Result<std::map<std::string, json::Value>> load_asset_metadata_set_map(Catalog catalog, std::string_view asset_id);

}  // namespace quillet::db
