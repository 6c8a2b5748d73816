#pragma once
// Closing a connector run once its process has ended: its end state, what its
// owner settles of it, the front end, and the work that waits for the runner.

#include <string>

#include "runner/automation_runner/connector_process.h"

namespace quillet::runner::automation_runner {

class AutomationRunnerService;

// Once per process, on its watchdog thread; every failure is absorbed.
void finish_runner_process(AutomationRunnerService& runner, const std::string& key, const ConnectorExit& exit);

}  // namespace quillet::runner::automation_runner
