#pragma once
// The compact status form of the asset lists: each asset's destinations folded by
// stock agency (subjects that name one agency under different spellings or
// aliases merge under its name), with its general and computed status names.

#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset_status.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet::catalog::statuses {

// The summary of one status view under the given alias map.
models::StatusSummary summarize_asset_status(const models::AssetStatus& status, const models::StockAliasMap& aliases);

// One summary per id that names an asset, in the given order, repeats repeated.
Result<std::vector<models::StatusSummary>> compute_status_summaries(db::CatalogPool& pool,
                                                                    const std::vector<std::string>& asset_ids);

}  // namespace quillet::catalog::statuses
