/*
 * Hands a slot to one run at a time and works that run on a pool task. A caller locks the slot,
 * claims it with a run id, drops the lock and passes the claim to launch(). The task works the run
 * and frees the slot by itself. Cancelling goes through stop sources whose copies share one state,
 * so a request made on the slot's copy reaches the claim's.
 */
#include "ai/run_slots/run_slot.h"

#include <exception>
#include <utility>

#include "lib/errors.h"
#include "runner/automation_runner/runner_service.h"
#include "services/services.h"

namespace quillet::ai::run_slots {

bool RunSlots::any_at_work() const {
  for (RunSlot* slot : slots_)
    if (slot->at_work()) return true;
  return false;
}

// closing_ is declared before tasks_, so its token exists when the task group is built.
RunSlot::RunSlot(Services& services, RunSlots& list, std::string task_name)
    : services_(services), tasks_(services.task_pool(), std::move(task_name), closing_.get_token()) {
  list.enrol(*this);
}

RunSlot::~RunSlot() { stop(); }

std::optional<RunClaim> RunSlot::claim(const Guard&, std::string run_id) {
  if (run_id_ || closing_.stop_requested()) return std::nullopt;
  std::stop_source cancel;
  // The id and the source are copied into the slot before the claim takes the originals by move.
  run_id_ = run_id;
  cancel_ = cancel;
  return RunClaim{std::move(run_id), std::move(cancel)};
}

std::optional<std::stop_source> RunSlot::cancel_of(const Guard& guard, std::string_view run_id) const {
  if (!holds(guard, run_id)) return std::nullopt;
  return cancel_;
}

// A stale or repeated release does nothing: if run "b" holds the slot, release("a") leaves it
// alone.
void RunSlot::release(const Guard& guard, std::string_view run_id) {
  if (!holds(guard, run_id)) return;
  run_id_.reset();
  cancel_.reset();
}

void RunSlot::launch(RunClaim claim, std::function<void()> work, std::function<void()> after) {
  tasks_.spawn(
      [this, claim = std::move(claim), work = std::move(work), after = std::move(after)](std::stop_token stopping) {
        std::exception_ptr broke;
        try {
          // The slot's stop reaches the run through its own cancel.
          const std::stop_callback follow(stopping, [cancel = claim.cancel]() mutable { cancel.request_stop(); });
          if (work) work();
        } catch (...) {
          broke = std::current_exception();
        }
        // The guard lives only for this statement, so `after` runs unlocked and may lock or claim
        // the slot again.
        if (auto guard = lock()) release(*guard, claim.run_id);
        if (after) after();
        // The group reports it, once the slot has let the run go.
        if (broke) std::rethrow_exception(broke);
      },
      claim.run_id);
}

bool RunSlot::at_work() {
  auto guard = lock();
  return !guard || running(*guard);
}

void RunSlot::request_stop() {
  // Closing comes before the lock: a claim made later is refused, and one made earlier is found in
  // cancel_.
  closing_.request_stop();
  // A run claimed but not (yet) launched has no task to follow the slot's stop.
  if (auto guard = lock(); guard && cancel_) cancel_->request_stop();
}

void RunSlot::stop() {
  request_stop();
  tasks_.join();
}

Status require_idle_runner(runner::automation_runner::AutomationRunnerService& runner) {
  const AutomationRunnerStatus status = QTRY(runner::automation_runner::runner_status_snapshot(runner));
  if (status.active) return fail_code_only(err::automationAlreadyRunning);
  return {};
}

}  // namespace quillet::ai::run_slots
