/*
 * Polls the runner's status until no process is active, looking at the stop token before each read
 * and during each pause.
 */
#include "ai/keyword_sources/runner_wait.h"

#include "runner/automation_runner/runner_service.h"
#include "lib/errors.h"
#include "lib/runtime.h"

namespace quillet::ai::keyword_sources {

Status wait_for_idle_runner(runner::automation_runner::AutomationRunnerService& runner, std::stop_token cancel,
                            const RunnerIdleWait& wait, const std::function<void()>& on_busy) {
  // A steady clock keeps changes of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  bool told = false;
  for (;;) {
    if (cancel.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
    const AutomationRunnerStatus status = QTRY(runner::automation_runner::runner_status_snapshot(runner));
    if (!status.active) return {};
    if (!told) {
      told = true;
      if (on_busy) on_busy();
    }
    // Tested after the status read, so an idle runner is accepted even past the limit.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail_code_only(err::automationAlreadyRunning);
    if (!cancellable_sleep(cancel, wait.poll))
      return fail_code_only(err::automationPreparationCancelled);
  }
}

}  // namespace quillet::ai::keyword_sources
