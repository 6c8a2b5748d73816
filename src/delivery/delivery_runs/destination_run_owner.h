#pragma once
// A delivery job's connector run, owned by the delivery side: the job's row
// follows the run from its claim to its end, the items the connector commits are
// made durable as receipts, and once the process has ended the result it left is
// applied to the job and the catalog, with the telemetry of what it delivered.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/automation_runner/run_owner.h"
#include "lib/json/value.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_runs {

// The item state a delivery message puts its item in; none for other types.
std::optional<std::string> item_state_for_event(std::string_view type);
// "uploadId" when it is a text of 1 to 100 bytes.
std::optional<std::string> event_upload_id(const json::Value& message);
// Some item failed or reported an error.
bool any_item_failed(const std::vector<models::DestinationJobItem>& items);

// The owner of a run of the job. The claim moves the job to "starting", only from
// `claim_from_state` when given (a cancel that came in since the start checked the
// job keeps its row: "quillet:destinationJobNotRunnable|job state changed"), takes
// what the agency held of its assets for the run's telemetry, and removes the
// result a last run left beside `run_path`. Then "running"; the states of resumed,
// signed-in, ready and waiting runs and of each item a message names;
// "cancelling"; the end state, and the applied result (end_destination_run): an
// end the catalog refuses, or the application of its result, is kept until it
// lands and told on the runner's event (delivery_jobs/job_ends.h), the runner's
// status saying why, and the job lands as its result says once it does.
std::shared_ptr<runner::automation_runner::RunOwner> destination_run_owner(
    Services& services, std::string job_id, std::optional<std::string> claim_from_state,
    std::optional<std::filesystem::path> run_path);

}  // namespace quillet::delivery::delivery_runs
