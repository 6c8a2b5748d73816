#pragma once
// The rows of delivery jobs that their runs write: each write goes through the
// context's RunKeeper, so that one the catalog refuses (a full disk) is kept and
// written again until it lands. A run's end, and the failure of a start that
// claimed its job, end the job as every end of a delivery job does
// (delivery_jobs/job_ends.h).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/delivery_jobs/run_telemetry.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_runs {

// The end of the job's run as the runner decided it (`status`: "result_pending",
// "failed" or "cancelled"). Once the end is on the row, the receipts the run wrote
// but could not apply are replayed and the result the run left is applied, with
// the telemetry of what it delivered (from `record`, when given). A run that
// claimed success fails with its result's own error (none, missing, unreadable,
// failing its checks); a failed or cancelled run keeps its end whatever its
// result. A refusal of the catalog at any of these steps keeps the end, told at
// once with the state the result gives the job, until it all lands. `status` reads
// the job's end as it landed or is to land; the job as applied now, when it was.
std::optional<models::DestinationJob> end_destination_run(
    Services& services, const std::string& job_id, AutomationRunnerStatus& status,
    std::shared_ptr<const delivery_jobs::DestinationRunRecord> record);
// What the end of a run that claimed success still had to do, for a job the exit
// left "result_pending": its receipts and its result applied, or the job failed
// with its result's own error. The catalog's refusal is returned, the job left.
Status finish_claimed_result(Services& services, const std::string& job_id);
// A start that failed: the job's row says "failed" with the error, but only while
// it is still where the start found it (`checked_state`) or, after a start that
// may have claimed it, shows the start. A cancel that came in meanwhile keeps its
// row. False when the job had moved on. After a start, the failure is a run's end:
// refused, it is kept (to land over the row the start found, or one that shows a
// run) and told, and counts as done, so that no row is left showing a run that
// never started once the disk works again.
bool fail_destination_start(Services& services, const std::string& job_id, std::string_view checked_state,
                            const std::string& error, bool after_start);
// A state of the job while its run runs, and the "cancelling" of a user's cancel
// (only over a state a cancel may still move).
void store_destination_run_state(Services& services, const std::string& job_id, const std::string& state);
void store_destination_cancelling(Services& services, const std::string& job_id);
// The upload state of the job's item of the asset; an absent upload id keeps the
// stored one. The job's end lands only after it.
void store_destination_item_state(Services& services, const std::string& job_id, const std::string& asset_id,
                                  const std::string& state, const std::optional<std::string>& upload_id);

}  // namespace quillet::delivery::delivery_runs
