#include "runner/automation_runner/runner_state.h"

#include <utility>

namespace quillet::runner::automation_runner {

AutomationRunnerStatus idle_runner_status() {
  AutomationRunnerStatus s;
  s.active = false;
  s.state = "idle";
  return s;
}

RunnerState new_runner_state() {
  RunnerState s;
  s.last_status = idle_runner_status();
  return s;
}

}  // namespace quillet::runner::automation_runner
