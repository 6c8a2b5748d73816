#pragma once
// The batch task of AI metadata runs: a batch that has its turn and its slot is
// answered on the run's transport. On the Gemini API it looks for a free key that
// is neither cooling down nor marked invalid (starting at a different key per
// batch, so that parallel batches spread over the keys), holds that key alone for
// its request, rotates on a rate limit or a rejected key and deletes every file it
// uploaded; on a local AI server it asks again with the reasons of a refused answer.
// Every outcome goes onto the items and out as run events; the task never fails.

#include "ai/gemini_runs/run_driver.h"

namespace quillet::ai::gemini_runs {

// Answers the batch on the path of its run's transport (transport_paths.h).
void run_transport_batch(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                         GeminiBatch& batch);

// The task the program's run engine hands batches to.
GeminiBatchTask gemini_batch_task();

}  // namespace quillet::ai::gemini_runs
