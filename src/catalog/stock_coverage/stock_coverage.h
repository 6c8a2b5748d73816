#pragma once
// Where a selection of assets stands with every visible stock agency: uploaded
// there already (any upload, submit, accept or reject marker naming it), still
// missing, or refused by the agency's policy, each counted by asset type.
// Read only; nothing is locked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::catalog::stock_coverage {

// Keys image, video, vector, unknown.
struct AssetTypeCounts {
  std::uint64_t image = 0;
  std::uint64_t video = 0;
  std::uint64_t vector = 0;
  std::uint64_t unknown = 0;

  void add(models::AssetType type);
  std::uint64_t sum() const { return image + video + vector + unknown; }
  bool operator==(const AssetTypeCounts&) const = default;
};
QUILLET_JSON_RECORD(AssetTypeCounts);

// uploaded + missing + ineligible is the number of assets considered.
struct StockCoverageEntry {
  std::string stock;
  std::uint64_t uploaded = 0;
  AssetTypeCounts uploaded_types;
  std::uint64_t missing = 0;
  AssetTypeCounts missing_types;
  std::uint64_t ineligible = 0;
  AssetTypeCounts ineligible_types;

  bool operator==(const StockCoverageEntry&) const = default;
};
QUILLET_JSON_RECORD(StockCoverageEntry);

struct StockCoverage {
  std::uint64_t total = 0;
  AssetTypeCounts types;
  std::vector<StockCoverageEntry> stocks;  // visible stock definitions, in their order

  bool operator==(const StockCoverage&) const = default;
};
QUILLET_JSON_RECORD(StockCoverage);

// The assets are the given ids (unknown ids left out; an empty list is an empty
// selection), or without ids those under the roots plus every collection member.
// An asset not uploaded to a stock is checked against the stock's effective policy
// with its flags for that stock (its metadata set's, else its common ones; files
// checked too): any blocking issue makes it ineligible, warnings keep it missing.
// Any catalog error fails the whole call.
Result<StockCoverage> compute_stock_coverage(db::CatalogPool& pool,
                                             const std::optional<std::vector<std::string>>& asset_ids,
                                             const std::vector<std::string>& root_folders);

}  // namespace quillet::catalog::stock_coverage
