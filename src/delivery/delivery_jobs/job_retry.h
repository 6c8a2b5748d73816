#pragma once
// What a retry of a delivery job takes over from the old job: the assets not yet
// done, the ones that may already exist at the agency after the old run (their new
// entries ask the connector to find them, not to send them again), and the remote
// ids the old run learnt. The old job is only read.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

// A skip state, or the operation's goal state.
bool item_state_satisfies_operation(std::string_view operation, std::string_view state);

// The asset ids still to do, in item order; "quillet:destinationRetryUnavailable"
// for a job that did not end short of its goal, or with nothing left to do.
Result<std::vector<std::string>> retryable_destination_items(const models::DestinationJob& job);

// From the old job's items alone: pending assets the agency may hold already.
std::set<std::string> collect_existing_only_assets(const models::DestinationJob& job);

// The items' set, joined by the assets the old run document marked existing-only;
// a run document that is not the job's own, whole and consistent refuses the retry
// ("quillet:destinationRetryUnavailable"). Inspect jobs have none.
Result<std::set<std::string>> load_retry_run_document(const models::DestinationJob& job);

// Asset id to the old item's upload id, else its remote asset id.
std::map<std::string, std::string> retry_upload_ids(const models::DestinationJob& job);

// Brings a job up to date with what its run reported: its pending receipts, or its
// result document. The outcome is not read.
using RetrySettlement = std::function<void(const std::string& job_id)>;

// A new queued job for what the old one left undone, through a connector that
// retries safely; the old job is only settled and read. A run folder that cannot be
// built leaves the new job "failed" with that error.
Result<models::DestinationJob> retry_destination_job(Services& services, const RetrySettlement& reapply_receipts,
                                                     const RetrySettlement& apply_result, const std::string& job_id);

}  // namespace quillet::delivery::delivery_jobs
