#pragma once
// What a selection of assets carries: per status marker (and stock, for
// destination markers) how many assets carry it, when it was last set and under
// which account labels; and how many owned files of each file type there are.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_status.h"
#include "models/settings/command_results.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet::catalog::selection_info {

// One entry per (marker name, subject) met in the statuses. Destination markers
// count under the canonical stock name of their subject, general and computed
// ones under their own subject. Each asset counts once per key, with the newest of
// its markers for that key (times compared as instants; the later one in the
// order destinations, general, computed wins a tie), whose trimmed account label,
// when not blank, is counted. Labels by count descending, then text ascending.
std::vector<models::StatusCount> count_selection_statuses(const std::vector<models::AssetStatus>& statuses,
                                                          const models::StockAliasMap& aliases);

// The lower-case extension of the file name, or "file" when it has none.
std::string file_group_of(const std::filesystem::path& file);
// Owned files of the assets (media and existing sidecars) by file group; a file
// owned by two assets counts twice.
std::map<std::string, std::uint64_t> count_file_groups(const std::vector<models::Asset>& assets);

// The selection info of the ids: their statuses, the stock definitions (read even
// when no asset has a status) and their owned files, each a separate catalog read.
// Ids that name no asset count only in selectedCount. A failing read is the error,
// its text unchanged.
Result<SelectionInfo> get_selection_info(db::CatalogPool& pool, const std::vector<std::string>& asset_ids);

}  // namespace quillet::catalog::selection_info
