#include "ai/automation_jobs/selection_lookup.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "db/repository/assets/logical_assets.h"
#include "lib/errors.h"
#include "lib/pool_wait.h"
#include "services/services.h"

namespace quillet::ai::automation_jobs {

Result<std::vector<models::Asset>> look_up_selection(Services& services, std::vector<std::string> asset_ids) {
  return run_and_wait<std::vector<models::Asset>>(
      services.blocking_pool(),
      [&services, ids = std::move(asset_ids)] { return db::load_assets_with_members(services.catalog(), ids); },
      "selection lookup");
}

bool selection_ids_valid(const std::vector<std::string>& asset_ids) {
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : asset_ids)
    if (!seen.insert(id).second) return false;
  return !asset_ids.empty();
}

Result<std::vector<models::Asset>> look_up_run_selection(Services& services, const std::vector<std::string>& asset_ids) {
  if (!selection_ids_valid(asset_ids)) return fail_bare(err::automation_invalid_selection);
  return look_up_selection(services, asset_ids);
}

Status require_known_asset_types(const std::vector<models::Asset>& assets) {
  for (const models::Asset& asset : assets)
    if (asset.asset_type == models::AssetType::Unknown) return fail_bare(err::automation_unsupported_selection);
  return {};
}

}  // namespace quillet::ai::automation_jobs
