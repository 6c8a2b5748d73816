#pragma once
// A batch of an AI run answered through Gemini Web: the connector's session on one
// of the run's lanes reads a job manifest and writes its answers into a result
// stream; files whose answers are rejected get further attempts with the reasons
// appended to the prompts. Every outcome goes onto the items; the batch never fails.

#include "ai/gemini_runs/run_driver.h"
#include "runner/automation_runner/run_owner.h"

namespace quillet::ai::gemini_runs {

// The browser runs of Gemini runs (their sessions and one-shot batches) as their
// owner hears them: every message becomes an event of the run, "browser_" and its
// type, its text or else its type, the whole message as details. A
// keyword-candidate run's messages are not the run's.
class GeminiWebConnectorRuns final : public runner::automation_runner::RunOwner {
 public:
  explicit GeminiWebConnectorRuns(Services& services) : services_(services) {}
  void hear_message(const runner::automation_runner::RunMessage& message) override;

 private:
  Services& services_;
};

void run_browser_batch(Services& services, runner::automation_runner::AutomationRunnerService& runner, GeminiBatch& batch);

}  // namespace quillet::ai::gemini_runs
