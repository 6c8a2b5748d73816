#pragma once
// Readiness of a batch of assets for one stock agency, over each asset's values in
// that stock's metadata set (committed only, or with drafts laid over them).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "catalog/readiness/readiness.h"

namespace quillet::catalog::readiness {

inline constexpr std::size_t kMaxSearchStatesBatch = 400;

// One record per asset of the stock's effective sets, in their order. The stock is
// the definition named exactly `stock_name`.
Result<std::vector<AssetReadiness>> compute_metadata_search_states(db::CatalogPool& pool,
                                                                   const std::vector<std::string>& asset_ids,
                                                                   std::string_view stock_name, bool include_drafts);

}  // namespace quillet::catalog::readiness
