#pragma once
// Measuring assets: the technical data of each selected asset's main file
// (size, duration, frame rate, codec) stored in its catalog row.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "tools/tools.h"

namespace quillet::catalog::catalog_browse {

// One refreshed logical asset per probed asset, in selection order. Assets
// without a main file, gone from the catalog, or that the prober cannot read are
// left out and keep their stored values. Each record is saved on its own; the
// first catalog failure ends the run and earlier saves stay. `stop` cuts a probe
// short and ends the run: "quillet:automationPreparationCancelled".
Result<std::vector<models::Asset>> probe_assets(db::CatalogPool& pool, const ToolSearchContext& tools,
                                                const std::vector<std::string>& asset_ids,
                                                std::chrono::system_clock::time_point now, std::stop_token stop);

}  // namespace quillet::catalog::catalog_browse
