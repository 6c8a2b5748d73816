#include "runner/automation_runner/runner_state.h"

#include <utility>

namespace quillet::runner::automation_runner {

namespace {

struct SetCancelFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  void operator()() const noexcept { flag->store(true); }
};

}  // namespace

std::shared_ptr<const void> link_cancel_flag(const std::stop_source& source, std::shared_ptr<std::atomic<bool>> flag) {
  return std::make_shared<std::stop_callback<SetCancelFlag>>(source.get_token(), SetCancelFlag{std::move(flag)});
}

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
