#pragma once
// The wait of a keyword run for the automation runner to go idle before it starts
// connector work: the runner runs one automation process at a time, and a run
// started behind another one waits its turn for a while rather than failing.

#include <chrono>
#include <functional>
#include <stop_token>

#include "lib/result.h"

namespace quillet::runner::automation_runner {
class AutomationRunnerService;
}

namespace quillet::ai::keyword_sources {

// How long a run waits for the runner and how often it looks; tests shorten both.
struct RunnerIdleWait {
  std::chrono::milliseconds limit{600000};
  std::chrono::milliseconds poll{500};
};

// Returns once the runner has no active process. `on_busy` runs the first time the
// runner is seen busy. "quillet:automationAlreadyRunning" once the wait's limit has
// passed, "quillet:automationPreparationCancelled" when the token fires first (also
// during a pause), and a status read's own error unchanged.
Status wait_for_idle_runner(runner::automation_runner::AutomationRunnerService& runner, std::stop_token cancel,
                            const RunnerIdleWait& wait, const std::function<void()>& on_busy);

}  // namespace quillet::ai::keyword_sources
