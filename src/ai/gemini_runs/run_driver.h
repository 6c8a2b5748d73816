#pragma once
// The run engine of AI metadata runs: one proxy per item (two at a time), ready
// items cut into batches of one media kind in asset order, each batch handed to the
// transport's batch task once it has its turn and its slot, and the job's end state
// from all of its items.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ai/gemini_runs/batch_support.h"
#include "ai/gemini_runs/run_service.h"
#include "lib/runtime.h"

namespace quillet::ai::gemini_runs {

// One batch as its task gets it. The items are ready: each has its proxy path and
// the identity token the answer names it by.
struct GeminiBatch {
  explicit GeminiBatch(std::stop_token cancel) : cancel(std::move(cancel)) {}

  std::string job_id;
  std::uint64_t batch_index = 0;
  std::vector<AutomationJobItem> items;
  std::string photo_prompt;
  std::string video_prompt;
  GeminiAutomationSettings settings;
  AiTransport transport = AiTransport::api;
  std::optional<models::ResolvedConnector> connector;
  SemaphorePermit slot;  // the run's batch slot, held until the task ends
  LanePool lanes;        // browser runs only
  std::shared_ptr<StageTracker> tracker;
  std::stop_token cancel;
};

// Works one batch to its items' end states and reports its own outcome; an
// exception it lets out is reported as "batch_task_failed".
using GeminiBatchTask =
    std::function<void(Services&, runner::automation_runner::AutomationRunnerService&, GeminiBatch&)>;

// The engine that create_gemini_run and restart_gemini_run hand runs to.
GeminiRunEngine gemini_run_engine(GeminiBatchTask batch_task);

// The batch task of the program's runs, a part of the service context (tests give
// their own).
struct GeminiBatchTasks {
  GeminiBatchTask task;
};
GeminiBatchTasks& add_gemini_batch_tasks(Services& services, GeminiBatchTask task);
// The program's runner and engine, for the run commands.
GeminiRunContext gemini_run_context(Services& services);

// The engine's body for one run: reports the outcome in the catalog and as events
// and never fails. Its end is stored as any automation job's (job_ends.h): kept
// when refused and told on the run's event ("gemini_run_end_not_saved"), then once
// landed or dropped ("gemini_run_end_saved"). Stopped by the program's exit it reports nothing: the job keeps
// its state for the next start's repair.
void run_gemini_job(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                    const GeminiRunLaunch& launch, const GeminiBatchTask& batch_task);

}  // namespace quillet::ai::gemini_runs
