#pragma once
// The delivery queue as the user drives it. Nothing here decides which job runs
// when: the pause flag and the rows live in the catalog, and starts go through the
// runner, which serialises them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/automation/runner_records.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}
namespace quillet::runner::automation_runner {
class AutomationRunnerService;
}

namespace quillet::delivery::delivery_jobs {

using runner::automation_runner::AutomationRunnerService;

// "quillet:destinationJobNotFound" for an id no job has.
Result<models::DestinationJob> get_destination_job(Services& services, std::string_view job_id);
// Active jobs first, then newest created; at least one and at most 500 rows.
Result<std::vector<models::DestinationJobSummary>> list_destination_jobs(Services& services, std::uint64_t limit);

// Clears the pause flag (on the blocking pool), then lets the runner start the next
// queued job.
Result<AutomationRunnerStatus> resume_destination_queue(AutomationRunnerService& runner);
// A job with a connector run has the run cancelled; a queued one is cancelled in the
// catalog and the next queued job started; any other is
// "quillet:destinationJobNotQueued".
Result<AutomationRunnerStatus> cancel_destination_job(AutomationRunnerService& runner, const std::string& job_id);

}  // namespace quillet::delivery::delivery_jobs
