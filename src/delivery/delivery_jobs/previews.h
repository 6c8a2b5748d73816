#pragma once
// What delivery jobs would hold before the user makes them: for each account (or
// account and transfer profile) the assets that would go, those that would be left
// out and why, their warnings, and the error that would stop the job. Each asset is
// judged as job creation judges it; nothing is written.

#include <string>
#include <string_view>
#include <vector>

#include "delivery/delivery_jobs/asset_evaluation.h"
#include "delivery/delivery_jobs/destination_context.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

// One group from the resolved context, or from the error that took its place (then
// no asset is judged). An evaluation error ends the group, keeping what was gathered.
models::DestinationPreviewGroup partition_destination_assets(Services& services, StockDefinitionsView stocks,
                                                             std::string_view account_id, std::string_view operation,
                                                             const Result<DestinationContext>& context,
                                                             const std::vector<models::Asset>& assets);

// Only the asset load fails a preview; every problem of one account or target is
// its group's `blockingError`, and the other groups are still computed. One group
// per account id (or target), in the order given, duplicates included.
Result<std::vector<models::DestinationPreviewGroup>> preview_destination_jobs(
    Services& services, const std::vector<std::string>& asset_ids, const std::vector<std::string>& account_ids,
    std::string_view operation);
// Transfer previews are always uploads.
Result<std::vector<models::DestinationPreviewGroup>> preview_transfer_jobs(
    Services& services, const std::vector<std::string>& asset_ids,
    const std::vector<models::TransferPreviewTarget>& targets);

}  // namespace quillet::delivery::delivery_jobs
