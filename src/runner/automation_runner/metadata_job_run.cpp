#include "runner/automation_runner/metadata_job_run.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runner/automation_result/validation.h"
#include "runner/automation_runner/run_finish.h"
#include "runner/automation_runner/runner_service.h"
#include "cloud/telemetry.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/errors.h"
#include "services/run_keeper.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace {

constexpr std::string_view kEndNotSaved = "automation_job_end_not_saved";

// The job's state and error, written only while its row still shows one of `from`
// (none: whatever it shows).
RunKeeper::Write job_state_write(Services& services, std::string job_id, std::vector<std::string_view> from,
                                 std::string state, std::optional<std::string> error) {
  return [&services, job_id = std::move(job_id), from = std::move(from), state = std::move(state),
          error = std::move(error)]() -> Result<bool> {
    if (!from.empty()) return db::set_automation_job_state_if(services.catalog(), job_id, from, state, error);
    QTRY(db::set_automation_job_state(services.catalog(), job_id, state, error));
    return true;
  };
}

void settle_validation(Services& services, const std::string& job_id, AutomationRunnerStatus& status);

// The run's end as the job is to get it, with `error`, over the states `over`
// (none: whatever the row shows); kept when refused, and told. Once a kept end
// lands, what follows it (the validation) follows, and the runner shows it.
bool store_run_end(Services& services, const std::string& job_id, AutomationRunnerStatus& status,
                   const std::optional<std::string>& error, std::vector<std::string_view> over) {
  const std::string ended = status.state;
  auto landed = [&services, job_id, ended, error] {
    AutomationRunnerStatus settled;
    settled.job_id = job_id;
    settled.state = ended;
    settled.message = error;
    if (ended == "awaiting_validation") settle_validation(services, job_id, settled);
    show_landed_run_end(services.part<AutomationRunnerService>(), job_id, ended, settled.state, settled.message);
  };
  // Kept, it lands only over a row that still shows the run (or the one its
  // validation found).
  std::vector<std::string_view> retry_over = over.empty() ? db::automation_job_run_states() : over;
  Result<bool> stored = services.run_keeper().end(
      RunKind::automation_job, job_id,
      {job_state_write(services, job_id, std::move(over), ended, error),
       job_state_write(services, job_id, std::move(retry_over), ended, error), std::move(landed)});
  if (stored) return true;
  tell_run_end_kept(services, status, job_id, kEndNotSaved, error, std::move(stored).error());
  return false;
}

// The answers the run left become the job's items; a job that cannot be validated
// ends "validation_failed".
void settle_validation(Services& services, const std::string& job_id, AutomationRunnerStatus& status) {
  auto validated = automation_result::validate_job_results(services.catalog(), services.profile(), job_id);
  if (!validated) {
    status.state = "validation_failed";
    status.message = validated.error();
    store_run_end(services, job_id, status, status.message, {"awaiting_validation"});
    return;
  }
  const auto count = static_cast<std::uint64_t>(
      std::count_if(validated->items.begin(), validated->items.end(),
                    [](const AutomationJobItem& item) { return item.state == "validated"; }));
  if (count > 0)
    static_cast<void>(cloud::enqueue_telemetry_event(services.part<cloud::TelemetryQueue>(), "metadata_generated", count));
  status.state = validated->state;
  status.message.reset();
}

class MetadataJobRun final : public RunOwner {
 public:
  MetadataJobRun(Services& services, std::string job_id, std::shared_ptr<bool> claimed)
      : services_(services), job_id_(std::move(job_id)), claimed_(std::move(claimed)) {}

  Status claim() override {
    if (!claimed_) return {};
    if (services_.exiting()) return fail_code_only(err::automationPreparationCancelled);
    return automation_result::claim_automation_results(services_.catalog(), services_.profile(), job_id_, *claimed_);
  }

  Status mark_running() override {
    return db::set_automation_job_state(services_.catalog(), job_id_, "running", std::nullopt);
  }

  void record_message(const AutomationRunnerStatus& status, std::string_view type, const json::Value&) override {
    if (type == "resumed" || type == "login_ready" || type == "manual_action")
      services_.run_keeper().state(RunKind::automation_job, job_id_,
                                   job_state_write(services_, job_id_, {}, status.state, std::nullopt));
  }

  void cancelling() override {
    services_.run_keeper().state(
        RunKind::automation_job, job_id_,
        job_state_write(services_, job_id_, cancellable_job_states(), "cancelling", std::nullopt));
  }

  bool finish(AutomationRunnerStatus& final_status) override {
    const std::optional<std::string> error =
        final_status.state == "failed" ? final_status.message : std::optional<std::string>();
    if (store_run_end(services_, job_id_, final_status, error, {}) && final_status.state == "awaiting_validation")
      settle_validation(services_, job_id_, final_status);
    return false;
  }

 private:
  Services& services_;
  std::string job_id_;
  std::shared_ptr<bool> claimed_;
};

}  // namespace

std::shared_ptr<RunOwner> metadata_job_owner(Services& services, std::string job_id, std::shared_ptr<bool> claimed) {
  return std::make_shared<MetadataJobRun>(services, std::move(job_id), std::move(claimed));
}

void restore_unstarted_metadata_job(Services& services, const std::string& job_id, const std::string& state,
                                    const std::string& error) {
  Result<bool> stored = services.run_keeper().end(RunKind::automation_job, job_id,
                                                  {job_state_write(services, job_id, {}, state, error),
                                                   job_state_write(services, job_id, db::automation_job_run_states(),
                                                                   state, error),
                                                   nullptr});
  if (stored) return;
  AutomationRunnerStatus status;
  status.job_id = job_id;
  status.state = state;
  tell_run_end_kept(services, status, job_id, kEndNotSaved, error, std::move(stored).error());
}

}  // namespace quillet::runner::automation_runner
