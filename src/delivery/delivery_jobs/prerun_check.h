#pragma once
// The runner's last look at a stored delivery job before its run starts: between
// creation and run another job may have delivered its assets, or its transfer
// profile may have lost its login. Neither check changes the job or the catalog;
// the runner decides what a refusal does to the job.

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

// The four states of an item that was never meant to run.
bool is_skipped_item_state(std::string_view state);

// The host-transfer profile the run's files go through, none when they do not.
Result<std::optional<std::string>> resolve_job_transfer_profile(Services& services, const models::DestinationJob& job);
// Refuses a job whose active items were submitted (or, for uploads, uploaded) since,
// or whose files are to go through a host without a profile with a login.
Status check_destination_job_runnable(Services& services, const models::DestinationJob& job);

}  // namespace quillet::delivery::delivery_jobs
