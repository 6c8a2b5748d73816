#pragma once
// Closing a connector run once its process has ended: its end state, what its
// owner settles of it, the front end, and the work that waits for the runner.

#include <optional>
#include <string>
#include <string_view>

#include "runner/automation_runner/connector_process.h"
#include "models/automation/runner_records.h"

namespace quillet {
class Services;
}

namespace quillet::runner::automation_runner {

class AutomationRunnerService;

// Once per process, on its watchdog thread; every failure is absorbed.
void finish_runner_process(AutomationRunnerService& runner, const std::string& key, const ConnectorExit& exit);

// The end an owner could not store is kept until it lands (the context's
// RunKeeper): the front end hears at once which job's end waits and why, on the
// runner's event {"type": `type`, jobId, state, error (the job's error to be),
// message (`cause`)}, and the run's status says why.
void tell_run_end_kept(Services& services, AutomationRunnerStatus& final_status, std::string_view job_id,
                       std::string_view type, const std::optional<std::string>& end_error, std::string cause);
// A kept end of the job has landed as `state` and `message`: the runner's status,
// while it still shows that run ended in `kept_state`, shows them.
void show_landed_run_end(AutomationRunnerService& runner, std::string_view job_id, std::string_view kept_state,
                         std::string state, std::optional<std::string> message);

}  // namespace quillet::runner::automation_runner
