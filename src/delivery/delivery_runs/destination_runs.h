#pragma once
// Delivery jobs started on the runner: one job at once, whatever the queue says
// (the user's start), or every queued job that may start now (a pass over the
// queue), and the queue as the user drives it. The runner itself knows nothing
// of the queue: it is told of a pass after every run's end by the queue handed to
// it at set-up.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runner/automation_runner/run_owner.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}
namespace quillet::runner::automation_runner {
class AutomationRunnerService;
}

namespace quillet::delivery::delivery_runs {

using runner::automation_runner::AutomationRunnerService;

// The delivery side's last look at a job before its run starts; neither changes
// the job. Tests put in checks that change the job meanwhile, as a user would.
struct DestinationRunChecks {
  // The host-transfer profile the run's files go through, or none.
  std::function<Result<std::optional<std::string>>(Services&, const models::DestinationJob&)> transfer_profile;
  std::function<Status(Services&, const models::DestinationJob&)> runnable;
};
// resolve_job_transfer_profile and check_destination_job_runnable.
DestinationRunChecks destination_run_checks();

// One delivery job, whatever the queue's pause flag and order. Refused, the job
// left as it is: busy runner ("quillet:automationAlreadyRunning"), unknown job, a
// state other than "queued", "failed", "blocked" or "interrupted", a connector of
// another kind or destination or without the operation, a refused check, a missing
// run document or diagnostics folder. A start that fails after that marks the job
// failed with its error, unless the job has moved on meanwhile.
Result<AutomationRunnerStatus> prepare_destination_run(AutomationRunnerService& runner, const std::string& job_id,
                                                       const DestinationRunChecks& checks = destination_run_checks());
// Starts every queued delivery job that may start now, oldest first, unless the
// queue is paused or a run of another kind holds the runner. A job that cannot
// start for another reason than a busy runner or a cancel is marked failed and the
// front end told ("destination_queue_job_failed").
Result<AutomationRunnerStatus> start_next_destination_job(
    AutomationRunnerService& runner, const DestinationRunChecks& checks = destination_run_checks());

// Clears the pause flag (on the blocking pool), then lets the runner start the next
// queued job.
Result<AutomationRunnerStatus> resume_destination_queue(AutomationRunnerService& runner);
// A job with a connector run has the run cancelled; a queued one is cancelled in the
// catalog and the next queued job started; any other is
// "quillet:destinationJobNotQueued".
Result<AutomationRunnerStatus> cancel_destination_job(AutomationRunnerService& runner, const std::string& job_id);

// The queue the runner is built with: a pass over it after each run's end, since
// the ended run may have been what kept a queued job waiting.
std::shared_ptr<runner::automation_runner::RunnerQueue> destination_queue(Services& services);

}  // namespace quillet::delivery::delivery_runs
