/*
 * Rates a batch of assets for one stock. It checks the batch size, finds the stock, loads the
 * sets, common records and file names in bulk, then hands each set with its matches to
 * compute_stock_readiness. A failed load ends the call with an error and no partial list.
 */
#include "catalog/readiness/search_states.h"

#include <algorithm>
#include <optional>

#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata/lookups.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/errors.h"

namespace quillet::catalog::readiness {

Result<std::vector<AssetReadiness>> compute_metadata_search_states(db::CatalogPool& pool,
                                                                   const std::vector<std::string>& asset_ids,
                                                                   std::string_view stock_name, bool include_drafts) {
  // Counts the ids as given, repeats included, before any query: 400 pass, 401 fail.
  if (asset_ids.size() > kMaxSearchStatesBatch) return fail_bare(err::metadata_search_batch_too_large);
  const auto stocks = QTRY(db::get_stock_definitions(pool));
  const auto stock = std::find_if(stocks.begin(), stocks.end(), [&](const auto& s) { return s.name == stock_name; });
  if (stock == stocks.end()) return fail_bare(err::metadata_search_unknown_stock);

  const auto sets = QTRY(db::load_effective_metadata_sets(pool, asset_ids, stock->name, include_drafts));
  // Follows the same switch as the sets above, so that a committed-only answer doesn't pick up
  // values from common drafts.
  const auto commons = QTRY(include_drafts ? db::load_effective_common_metadata_many(pool, asset_ids)
                                           : db::load_common_metadata_many(pool, asset_ids));
  const auto file_names = QTRY(db::list_asset_filenames(pool, asset_ids));

  std::vector<AssetReadiness> out;
  out.reserve(sets.size());
  for (const auto& set : sets) {
    // Either lookup may miss; the set is still rated, with an empty common record or without a
    // file name.
    const auto common = commons.find(set.asset_id);
    const auto file_name = file_names.find(set.asset_id);
    out.push_back(compute_stock_readiness(
        set, common == commons.end() ? models::CommonMetadata{} : common->second,
        file_name == file_names.end() ? std::nullopt : std::optional<std::string_view>(file_name->second), *stock));
  }
  return out;
}

}  // namespace quillet::catalog::readiness
