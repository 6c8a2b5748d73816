#include "delivery/delivery_runs/run_ends.h"

#include <string>
#include <utility>
#include <vector>

#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "runner/automation_runner/run_finish.h"
#include "runner/automation_runner/run_owner.h"
#include "runner/automation_runner/runner_service.h"
#include "services/run_keeper.h"
#include "services/services.h"

namespace quillet::delivery::delivery_runs {

namespace {

// The end, written only while the row shows one of `from`.
RunKeeper::Write destination_end_if(Services& services, std::string job_id, std::vector<std::string> from,
                                    std::string state, std::optional<std::string> error) {
  return [&services, job_id = std::move(job_id), from = std::move(from), state = std::move(state),
          error = std::move(error)]() -> Result<bool> {
    const std::vector<std::string_view> states(from.begin(), from.end());
    return db::set_destination_job_state_if(services.catalog(), job_id, states, state, error);
  };
}

// Kept, an end lands only over a row that still shows its run.
RunKeeper::Write destination_end_over_its_run(Services& services, const std::string& job_id, const std::string& state,
                                              const std::optional<std::string>& error) {
  return [&services, job_id, state, error]() -> Result<bool> {
    return db::set_destination_job_state_if(services.catalog(), job_id, db::destination_job_run_states(), state,
                                            error);
  };
}

std::function<void()> show_on_runner(Services& services, const std::string& job_id, const std::string& state,
                                     const std::optional<std::string>& error) {
  return [&services, job_id, state, error] {
    runner::automation_runner::show_landed_run_end(
        services.part<runner::automation_runner::AutomationRunnerService>(), job_id, state, state, error);
  };
}

}  // namespace

Status store_destination_end(Services& services, const std::string& job_id, const std::string& state,
                             const std::optional<std::string>& error) {
  RunKeeper::End end{[&services, job_id, state, error]() -> Result<bool> {
                       QTRY(db::set_destination_job_state(services.catalog(), job_id, state, error));
                       return true;
                     },
                     destination_end_over_its_run(services, job_id, state, error),
                     show_on_runner(services, job_id, state, error)};
  Result<bool> stored = services.run_keeper().end(RunKind::delivery, job_id, std::move(end));
  if (!stored) return Error{std::move(stored).error()};
  return {};
}

bool fail_destination_start(Services& services, const std::string& job_id, std::string_view checked_state,
                            const std::string& error, bool after_start) {
  std::vector<std::string> expected{std::string(checked_state)};
  if (after_start) expected.push_back("starting");
  RunKeeper::Write write = destination_end_if(services, job_id, std::move(expected), "failed", error);
  if (!after_start) {
    Result<bool> marked = write();
    return marked.ok() ? *marked : true;
  }
  Result<bool> marked = services.run_keeper().end(
      RunKind::delivery, job_id,
      {std::move(write), destination_end_over_its_run(services, job_id, "failed", error),
       show_on_runner(services, job_id, "failed", error)});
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
        if (!stored && stored.error().starts_with(std::string(err::destination_job_item_not_found.text()) + ":"))
          return false;
        QTRY(std::move(stored));
        return true;
      },
      nullptr);
}

}  // namespace quillet::delivery::delivery_runs
