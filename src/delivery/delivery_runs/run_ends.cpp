#include "delivery/delivery_runs/run_ends.h"

#include <string>
#include <utility>
#include <vector>

#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "delivery/delivery_jobs/job_ends.h"
#include "delivery/delivery_results/receipt_commit.h"
#include "delivery/delivery_results/result_application.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "runner/automation_runner/run_owner.h"
#include "services/run_keeper.h"
#include "services/services.h"

namespace quillet::delivery::delivery_runs {

namespace {

using delivery_jobs::DestinationEndLanding;

// The run's result applied to the job whose end (`end_state`) is on its row.
// False: the job was started again since, and the result is no longer its own.
Result<bool> apply_run_result(Services& services, const std::string& job_id, const std::string& end_state,
                              DestinationEndLanding& lands_as, const delivery_jobs::DestinationRunRecord* record,
                              std::optional<models::DestinationJob>* applied) {
  static_cast<void>(delivery_results::reapply_destination_receipt(services, job_id));
  Result<models::DestinationJob, delivery_results::ResultApplicationError> settled =
      delivery_results::settle_destination_result(services, job_id);
  if (settled) {
    if (delivery_results::job_started_again(settled->state)) return false;
    lands_as = {settled->state, settled->error};
    if (record)
      delivery_jobs::report_destination_job_telemetry(services, record->operation, record->connector_id,
                                                      settled->items, record->marks);
    if (applied) *applied = std::move(*settled);
    return true;
  }
  delivery_results::ResultApplicationError error = settled.take_error();
  if (error.fault == delivery_results::ResultFault::catalog) {
    if (error.lands_as) lands_as = {error.lands_as->state, error.lands_as->error};
    return Error{std::move(error.text)};
  }
  // A failed or cancelled run may well have left no result; only a run that
  // claimed success is failed by its result.
  if (end_state != "result_pending") return true;
  lands_as = {"failed", error.text};
  return db::set_destination_job_state_if(services.catalog(), job_id, {"result_pending"}, "failed", error.text);
}

// What a run that claimed success is to end as, while its end is not stored.
void foresee_run_result(Services& services, const std::string& job_id, DestinationEndLanding& lands_as) {
  Result<delivery_results::FinalJobState, delivery_results::ResultApplicationError> foreseen =
      delivery_results::foresee_destination_result(services, job_id, "result_pending");
  if (foreseen)
    lands_as = {foreseen->state, foreseen->error};
  else if (foreseen.error().fault == delivery_results::ResultFault::result)
    lands_as = {"failed", foreseen.error().text};
}

}  // namespace

std::optional<models::DestinationJob> end_destination_run(
    Services& services, const std::string& job_id, AutomationRunnerStatus& status,
    std::shared_ptr<const delivery_jobs::DestinationRunRecord> record) {
  const std::string ended = status.state;
  delivery_jobs::DestinationEnd end{ended, ended == "failed" ? status.message : std::nullopt, {}, {}, {}};
  // Applied now: the job as its result leaves it, for the runner.
  auto applied = std::make_shared<std::optional<models::DestinationJob>>();
  if (ended == "result_pending" || ended == "failed" || ended == "cancelled")
    end.then.apply = [&services, job_id, ended, record, applied](DestinationEndLanding& lands_as) {
      return apply_run_result(services, job_id, ended, lands_as, record.get(), applied.get());
    };
  if (ended == "result_pending")
    end.then.foresee = [&services, job_id](DestinationEndLanding& lands_as) {
      foresee_run_result(services, job_id, lands_as);
    };
  if (!delivery_jobs::end_destination_job(services, job_id, std::move(end), status)) return std::nullopt;
  return std::move(*applied);
}

Status finish_claimed_result(Services& services, const std::string& job_id) {
  DestinationEndLanding lands_as{"result_pending", std::nullopt};
  QTRY(apply_run_result(services, job_id, "result_pending", lands_as, nullptr, nullptr));
  return {};
}

bool fail_destination_start(Services& services, const std::string& job_id, std::string_view checked_state,
                            const std::string& error, bool after_start) {
  if (!after_start) {
    Result<bool> marked =
        db::set_destination_job_state_if(services.catalog(), job_id, {checked_state}, "failed", error);
    return marked.ok() ? *marked : true;
  }
  AutomationRunnerStatus status;
  status.job_id = job_id;
  // Kept, it lands too over the row the start found, which a start that failed
  // before its claim leaves as it was.
  std::vector<std::string> kept_over{std::string(checked_state)};
  kept_over.insert(kept_over.end(), db::destination_job_run_states().begin(), db::destination_job_run_states().end());
  Result<bool> marked = delivery_jobs::end_destination_job(
      services, job_id, {"failed", error, {std::string(checked_state), "starting"}, std::move(kept_over), {}}, status);
  return marked.ok() ? *marked : true;
}

void store_destination_run_state(Services& services, const std::string& job_id, const std::string& state) {
  services.run_keeper().state(RunKind::delivery, job_id, [&services, job_id, state]() -> Result<bool> {
    QTRY(db::set_destination_job_state(services.catalog(), job_id, state, std::nullopt));
    return true;
  });
}

void store_destination_cancelling(Services& services, const std::string& job_id) {
  services.run_keeper().state(RunKind::delivery, job_id, [&services, job_id]() -> Result<bool> {
    return db::set_destination_job_state_if(services.catalog(), job_id,
                                            runner::automation_runner::cancellable_job_states(), "cancelling",
                                            std::nullopt);
  });
}

void store_destination_item_state(Services& services, const std::string& job_id, const std::string& asset_id,
                                  const std::string& state, const std::optional<std::string>& upload_id) {
  services.run_keeper().item(
      RunKind::delivery, job_id, asset_id,
      [&services, job_id, asset_id, state, upload_id]() -> Result<bool> {
        Status stored = db::set_destination_item_upload_state(services.catalog(), job_id, asset_id, state, upload_id);
        // A message that names an asset the job does not hold, or a skipped item,
        // changes no row: nothing is left to write, and nothing must wait for it.
        if (!stored && is_bare_error(stored.error(), err::destination_job_item_not_found))
          return false;
        QTRY(std::move(stored));
        return true;
      },
      nullptr);
}

}  // namespace quillet::delivery::delivery_runs
