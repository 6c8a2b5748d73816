#include "ai/automation_jobs/selection_lookup.h"

#include <utility>

#include "db/repository/assets/logical_assets.h"
#include "lib/pool_wait.h"
#include "services/services.h"

namespace quillet::ai::automation_jobs {

Result<std::vector<models::Asset>> look_up_selection(Services& services, std::vector<std::string> asset_ids) {
  return run_and_wait<std::vector<models::Asset>>(
      services.blocking_pool(),
      [&services, ids = std::move(asset_ids)] { return db::load_assets_with_members(services.catalog(), ids); },
      "selection lookup");
}

}  // namespace quillet::ai::automation_jobs
