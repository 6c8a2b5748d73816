#pragma once
// Closing a connector run once its process has ended: its end state, the job's
// final state, validation or the delivery result, the front end, and the next
// queued delivery job.

#include <string>
#include <vector>

#include "runner/automation_runner/connector_process.h"
#include "models/destination/destination_jobs.h"

namespace quillet::runner::automation_runner {

class AutomationRunnerService;

// Some item failed or reported an error.
bool any_item_failed(const std::vector<models::DestinationJobItem>& items);

// Once per process, on its watchdog thread; every failure is absorbed.
void finish_runner_process(AutomationRunnerService& runner, const std::string& key, const ConnectorExit& exit);

}  // namespace quillet::runner::automation_runner
