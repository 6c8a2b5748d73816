#pragma once
// A batch of an AI run answered through Gemini Web: the connector's session on one
// of the run's lanes reads a job manifest and writes its answers into a result
// stream; files whose answers are rejected get further attempts with the reasons
// appended to the prompts. Every outcome goes onto the items; the batch never fails.

#include "ai/gemini_runs/run_driver.h"

namespace quillet::ai::gemini_runs {

void run_browser_batch(Services& services, runner::automation_runner::AutomationRunnerService& runner, GeminiBatch& batch);

}  // namespace quillet::ai::gemini_runs
