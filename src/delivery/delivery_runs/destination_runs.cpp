#include "delivery/delivery_runs/destination_runs.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/automation_runner/connector_launch.h"
#include "runner/automation_runner/runner_service.h"
#include "automation_secrets/secrets_store.h"
#include "connectors/browser_profiles.h"
#include "connectors/registry.h"
#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_queue.h"
#include "delivery/delivery_jobs/prerun_check.h"
#include "delivery/delivery_runs/destination_run_owner.h"
#include "delivery/delivery_runs/run_ends.h"
#include "services/run_keeper.h"
#include "lib/errors.h"
#include "lib/json/value.h"
#include "lib/poisoning_mutex.h"
#include "lib/pool_wait.h"
#include "lib/read_file.h"
#include "services/services.h"
#include "transfer/host_transfer/transfer_connector.h"

namespace quillet::delivery::delivery_runs {

namespace fs = std::filesystem;
namespace runner_ns = runner::automation_runner;

namespace {

constexpr std::string_view kDestinationKind = "destination";
// States from which a delivery job may be started (again).
constexpr std::string_view kRunnableDestinationStates[] = {"queued", "failed", "blocked", "interrupted"};

// Guards no data: one pass over the queue at a time.
struct DestinationQueuePasses {
  PoisoningMutex lock;
};

// A runner refusing starts because the program is leaving answers the exit's cancel
// error: busy too, so that the delivery waits queued for the next session.
bool is_busy_refusal(std::string_view error) {
  return error == coded_error_code_only(err::automationAlreadyRunning) ||
         error == coded_error_code_only(err::automationPreparationCancelled);
}

// The start found the delivery job no longer in the state it was checked in (a
// cancel, or another start, came in between): the row belongs to whoever changed it.
bool is_missed_claim(std::string_view error) {
  return error == coded_error(err::destinationJobNotRunnable, "job state changed");
}

// The busy pre-check: spares the work of a start the runner's admission would refuse.
Status precheck_destination_runner(AutomationRunnerService& runner, const std::string& destination_id) {
  auto guard = runner.cell().lock.lock();
  if (!guard || !runner_ns::destination_run_admissible(runner.cell().state, destination_id))
    return fail_code_only(err::automationAlreadyRunning);
  return {};
}

Result<models::ResolvedConnector> resolve_run_connector(Services& services, const models::DestinationJob& job) {
  if (transfer::host_transfer::parse_host_transfer_connector_id(job.connector_id))
    return transfer::host_transfer::resolve_host_transfer_connector(services.catalog(), services.file_io(),
                                                                    services.profile(), job.connector_id,
                                                                    job.connector_version);
  return connectors::load_installed_connector(services, job.connector_id, job.connector_version);
}

// Steps before the process start: every refusal here leaves the job row as it is.
Result<runner_ns::ConnectorRunRequest> build_destination_request(AutomationRunnerService& runner,
                                                                 const models::DestinationJob& job,
                                                                 const DestinationRunChecks& checks) {
  Services& services = runner.services();
  QTRY(precheck_destination_runner(runner, job.destination_id));
  if (std::find(std::begin(kRunnableDestinationStates), std::end(kRunnableDestinationStates), job.state) ==
      std::end(kRunnableDestinationStates))
    return fail_code_only(err::destinationJobNotRunnable);
  std::optional<std::string> transfer_profile = QTRY(checks.transfer_profile(services, job));
  models::ResolvedConnector connector = QTRY(resolve_run_connector(services, job));
  if (connector.kind != kDestinationKind || connector.destination_id != job.destination_id)
    return fail_code_only(err::destinationConnectorWrongKind);
  if (!connectors::manifest_has_operation(connector, job.operation))
    return fail_code_only(err::destinationOperationUnsupported);
  QTRY(checks.runnable(services, job));
  if (!job.run_path) return fail_code_only(err::destinationJobNotRunnable);
  if (!is_regular_file_quiet(fs::path(*job.run_path)))
    return fail_coded(err::destinationJobNotRunnable, "run.json missing");
  if (!job.diagnostics_dir) return fail_code_only(err::destinationJobNotRunnable);
  fs::path profile_dir = QTRY(connectors::account_profile_dir(services.profile(), connector.id, job.account_id));
  auto extra = QTRY(automation_secrets::secret_env_for_connector(automation_secrets::secret_store(services),
                                                                 connector.id));

  runner_ns::ConnectorRunRequest request;
  request.mode = runner_ns::RunMode::destination_run;
  request.connector = std::move(connector);
  request.profile_dir = std::move(profile_dir);
  request.diagnostics_dir = fs::path(*job.diagnostics_dir);
  request.job_id = job.id;
  request.job_path = fs::path(*job.run_path);
  request.extra_variable = std::move(extra);
  request.transfer_profile_id = std::move(transfer_profile);
  request.account_id = job.account_id;
  // The start claims the job only from the state checked above, so a cancel that
  // came in meanwhile is not revived.
  request.owner = destination_run_owner(services, job.id, job.state, request.job_path);
  return request;
}

// prepare_destination_run; `marked_failed` tells whether it marked the job failed.
Result<AutomationRunnerStatus> run_destination_job(AutomationRunnerService& runner, const std::string& job_id,
                                                   const DestinationRunChecks& checks, bool& marked_failed) {
  marked_failed = false;
  Services& services = runner.services();
  std::optional<models::DestinationJob> job = QTRY(db::load_destination_job(services.catalog(), job_id));
  if (!job) return fail_code_only(err::destinationJobNotFound);
  const runner_ns::ConnectorRunRequest request = QTRY(build_destination_request(runner, *job, checks));
  auto started = runner_ns::start_connector_run_with_new_id(runner, request);
  if (started.ok()) return started;
  const std::string error(started.error());
  if (!is_busy_refusal(error) && !is_missed_claim(error))
    marked_failed = fail_destination_start(services, job_id, job->state, error, true);
  return started;
}

class DestinationQueue final : public runner_ns::RunnerQueue {
 public:
  explicit DestinationQueue(Services& services) : services_(services) {}
  void run_ended() override {
    static_cast<void>(start_next_destination_job(services_.part<AutomationRunnerService>()));
  }

 private:
  Services& services_;
};

}  // namespace

DestinationRunChecks destination_run_checks() {
  return DestinationRunChecks{delivery_jobs::resolve_job_transfer_profile,
                              delivery_jobs::check_destination_job_runnable};
}

Result<AutomationRunnerStatus> prepare_destination_run(AutomationRunnerService& runner, const std::string& job_id,
                                                       const DestinationRunChecks& checks) {
  // Ends of earlier runs first: their rows are older than what this run writes.
  runner.services().run_keeper().settle();
  bool marked_failed = false;
  return run_destination_job(runner, job_id, checks, marked_failed);
}

Result<AutomationRunnerStatus> start_next_destination_job(AutomationRunnerService& runner,
                                                          const DestinationRunChecks& checks) {
  Services& services = runner.services();
  services.run_keeper().settle();
  const AutomationRunnerStatus snapshot = QTRY(runner_ns::runner_status_snapshot(runner));
  auto queue_guard = services.shared<DestinationQueuePasses>().lock.lock();
  if (!queue_guard) return fail_code_only(err::automationRunnerStart);
  if (snapshot.active && runner_ns::run_mode_from_name(snapshot.mode.value_or("")) != runner_ns::RunMode::destination_run)
    return snapshot;
  const models::DestinationQueueState queue = QTRY(db::get_destination_queue_state(services.catalog()));
  if (queue.paused) return snapshot;
  const std::vector<std::string> queued = QTRY(db::list_queued_destination_job_ids(services.catalog()));

  for (const std::string& job_id : queued) {
    bool marked_failed = false;
    auto started = run_destination_job(runner, job_id, checks, marked_failed);
    if (started.ok()) continue;
    const std::string error(started.error());
    // Busy: the job waits for a later pass. Missed claim: someone else moved it.
    if (is_busy_refusal(error) || is_missed_claim(error)) continue;
    // A refusal before the start leaves the row to the pass, which listed it queued;
    // a job cancelled since then is no failure of the queue.
    if (!marked_failed && !fail_destination_start(services, job_id, "queued", error, false))
      continue;
    const AutomationRunnerStatus now = QTRY(runner_ns::runner_status_snapshot(runner));
    runner_ns::emit_runner_event(services, now,
                                 json::Object{{"type", json::Value("destination_queue_job_failed")},
                                              {"jobId", json::Value(job_id)},
                                              {"message", json::Value(error)}});
  }
  return runner_ns::runner_status_snapshot(runner);
}

Result<AutomationRunnerStatus> resume_destination_queue(AutomationRunnerService& runner) {
  Services& services = runner.services();
  QTRY(run_and_wait<models::DestinationQueueState>(
      services.blocking_pool(), [&services] { return db::set_destination_queue_paused(services.catalog(), false); },
      "resume_destination_queue"));
  return start_next_destination_job(runner);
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
  return start_next_destination_job(runner);
}

std::shared_ptr<runner_ns::RunnerQueue> destination_queue(Services& services) {
  return std::make_shared<DestinationQueue>(services);
}

}  // namespace quillet::delivery::delivery_runs
