#include "delivery/delivery_jobs/queue_control.h"

#include <algorithm>
#include <optional>

#include "runner/automation_runner/run_modes.h"
#include "runner/automation_runner/runner_service.h"
#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_queue.h"
#include "lib/errors.h"
#include "lib/pool_wait.h"
#include "services/services.h"

namespace quillet::delivery::delivery_jobs {

namespace runner_ns = runner::automation_runner;

Result<models::DestinationJob> get_destination_job(Services& services, std::string_view job_id) {
  std::optional<models::DestinationJob> job = QTRY(db::load_destination_job(services.catalog(), job_id));
  if (!job) return Error{coded_error_code_only(err::destinationJobNotFound)};
  return std::move(*job);
}

Result<std::vector<models::DestinationJobSummary>> list_destination_jobs(Services& services, std::uint64_t limit) {
  return db::query_destination_jobs(services.catalog(), limit, db::DestinationJobOrder::ActiveFirst);
}

Result<AutomationRunnerStatus> resume_destination_queue(AutomationRunnerService& runner) {
  Services& services = runner.services();
  QTRY(run_and_wait<models::DestinationQueueState>(
      services.blocking_pool(), [&services] { return db::set_destination_queue_paused(services.catalog(), false); },
      "resume_destination_queue"));
  return runner_ns::start_next_destination_job(runner);
}

Result<AutomationRunnerStatus> cancel_destination_job(AutomationRunnerService& runner, const std::string& job_id) {
  const AutomationRunnerStatus status = QTRY(runner_ns::runner_status_snapshot(runner));
  const bool has_run = std::any_of(status.destination_runs.begin(), status.destination_runs.end(),
                                   [&](const DestinationRunStatus& run) { return run.job_id == job_id; });
  if (has_run) return runner_ns::cancel_runner_job(runner, job_id);
  Services& services = runner.services();
  QTRY(run_and_wait<bool>(
      services.blocking_pool(),
      [&services, &job_id]() -> Result<bool> {
        QTRY(db::cancel_queued_destination_job(services.catalog(), job_id));
        return true;
      },
      "cancel_destination_job"));
  return runner_ns::start_next_destination_job(runner);
}

}  // namespace quillet::delivery::delivery_jobs
