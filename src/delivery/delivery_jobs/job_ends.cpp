/*
 * Turns the end of a job into closures for the run keeper: a first write, a write for later tries,
 * what follows, and the two ways of telling the front end. The end itself becomes one shared
 * constant object, and EndProgress records how far it has come, because the closures of a kept end
 * outlive the call and may run on the keeper's thread. What the job is said to read comes from
 * `lands_as`, which the follow-up may replace.
 */
#include "delivery/delivery_jobs/job_ends.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "lib/json/value.h"
#include "runner/automation_runner/run_finish.h"
#include "runner/automation_runner/runner_service.h"
#include "services/run_keeper.h"
#include "services/services.h"

namespace quillet::delivery::delivery_jobs {

namespace {

constexpr std::string_view kEndNotSaved = "destination_job_end_not_saved";
constexpr std::string_view kEndSaved = "destination_job_end_saved";

// How far an end has come, shared by its tries and by what is told of it: the
// keeper's thread tries a kept end while its caller tells it.
struct EndProgress {
  // Guards the fields below. They are copied in or out under it, while `apply`, `foresee` and the
  // telling run without it, so a slow catalog write does not block the other thread.
  std::mutex mu;
  // What follows has been tried: the end's state is on the row.
  bool followed = false;
  // Starts as the end's own state and error; `apply` may change both, for example when a run's
  // result says otherwise.
  DestinationEndLanding lands_as;
  // The state told when the end was kept.
  std::string told_state;
};

// True once written, false when the row shows none of the states in `over`. An empty `over` writes
// unconditionally.
Result<bool> write_end_state(Services& services, const std::string& job_id, const std::vector<std::string>& over,
                             const DestinationEnd& end) {
  if (over.empty()) {
    QTRY(db::set_destination_job_state(services.catalog(), job_id, end.state, end.error));
    return true;
  }
  const std::vector<std::string_view> states(over.begin(), over.end());
  return db::set_destination_job_state_if(services.catalog(), job_id, states, end.state, end.error);
}

// Everything but `services` is owned by the closure, since a kept write can run after
// end_destination_job has returned; `services` has to outlive the keeper's tries.
RunKeeper::Write state_write(Services& services, std::string job_id, std::shared_ptr<const DestinationEnd> end,
                             std::vector<std::string> over) {
  return [&services, job_id = std::move(job_id), end = std::move(end), over = std::move(over)]() {
    return write_end_state(services, job_id, over, *end);
  };
}

// What follows the end once its state is on the row, at each try.
RunKeeper::Write follow(std::shared_ptr<EndProgress> progress, std::shared_ptr<const DestinationEnd> end) {
  // A null write tells the keeper that nothing follows, as for a job whose run folder was never
  // built.
  if (!end->then.apply) return nullptr;
  return [progress = std::move(progress), end = std::move(end)]() -> Result<bool> {
    DestinationEndLanding lands_as;
    {
      std::lock_guard lock(progress->mu);
      // Set before `apply` is called: if `apply` is refused, not_saved must see that the end's
      // state is already on the row.
      progress->followed = true;
      lands_as = progress->lands_as;
    }
    Result<bool> followed = end->then.apply(lands_as);
    std::lock_guard lock(progress->mu);
    // Stored even when `apply` was refused, so that the front end hears the state it had worked
    // out.
    progress->lands_as = std::move(lands_as);
    return followed;
  };
}

// What the row reads now; what the end was to leave when it cannot be read.
DestinationEndLanding row_now(Services& services, const std::string& job_id, DestinationEndLanding fallback) {
  Result<std::optional<models::DestinationJob>> job = db::load_destination_job(services.catalog(), job_id);
  if (!job || !*job) return fallback;
  return {std::move((*job)->state), std::move((*job)->error)};
}

void tell_end_saved(Services& services, const std::string& job_id, const AutomationRunnerStatus& status,
                    const std::string& told_state, bool landed) {
  DestinationEndLanding fallback{told_state, std::nullopt};
  const DestinationEndLanding now = row_now(services, job_id, std::move(fallback));
  // A dropped end leaves the runner's status as it is; the event below goes out in both cases.
  if (landed)
    runner::automation_runner::show_landed_run_end(services.part<runner::automation_runner::AutomationRunnerService>(),
                                                   job_id, told_state, now.state, now.error);
  runner::automation_runner::emit_runner_event(services, status, end_saved_payload(kEndSaved, job_id, now.state));
}

}  // namespace

Result<bool> end_destination_job(Services& services, const std::string& job_id, DestinationEnd end,
                                 AutomationRunnerStatus& status) {
  auto progress = std::make_shared<EndProgress>();
  progress->lands_as = {end.state, end.error};
  // Both state lists are taken out before `end` moves into the shared object, which is constant
  // from then on.
  std::vector<std::string> kept_over = std::move(end.kept_over);
  if (kept_over.empty())
    kept_over.assign(db::destination_job_run_states().begin(), db::destination_job_run_states().end());
  std::vector<std::string> over = std::move(end.over);
  const auto shared_end = std::make_shared<const DestinationEnd>(std::move(end));
  // A copy for `saved`, which may run when the caller's `status` is gone.
  const AutomationRunnerStatus told = status;

  // Told kept in this thread, before the keeper's end returns: `status` is the caller's.
  auto not_saved = [&services, &job_id, &status, progress, shared_end](const std::string& cause) {
    DestinationEndLanding lands_as;
    bool followed = false;
    {
      std::lock_guard lock(progress->mu);
      lands_as = progress->lands_as;
      followed = progress->followed;
    }
    // With the state itself refused, `apply` has not run and `lands_as` is still the plain end, so
    // `foresee` works out the final reading. Once followed, `apply` has already set it.
    if (!followed && shared_end->then.foresee) shared_end->then.foresee(lands_as);
    status.state = lands_as.state;
    {
      std::lock_guard lock(progress->mu);
      // Remembered so that `saved` can later replace the shown status only while it still reads
      // this state.
      progress->told_state = lands_as.state;
    }
    runner::automation_runner::tell_run_end_kept(services, status, job_id, kEndNotSaved, lands_as.error, cause);
  };
  auto saved = [&services, job_id, progress, told](bool landed) {
    std::string told_state;
    {
      std::lock_guard lock(progress->mu);
      told_state = progress->told_state;
    }
    tell_end_saved(services, job_id, told, told_state, landed);
  };
  Result<bool> stored = services.run_keeper().end(
      RunKind::delivery, job_id,
      {state_write(services, job_id, shared_end, std::move(over)),
       state_write(services, job_id, shared_end, std::move(kept_over)), follow(progress, shared_end),
       {std::move(not_saved), std::move(saved)}});
  // Tests for a refusal, not for the bool inside. After a refusal not_saved has already filled
  // `status`.
  if (stored) {
    std::lock_guard lock(progress->mu);
    status.state = progress->lands_as.state;
    status.message = progress->lands_as.error;
  }
  return stored;
}

}  // namespace quillet::delivery::delivery_jobs
