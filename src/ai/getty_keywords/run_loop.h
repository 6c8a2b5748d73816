#pragma once
// A Getty keyword run from its first step to its closing events: the files'
// metadata, the candidate cache, the stills for the keyword source, the candidate
// batches, the AI media proxies and the AI selection over the run's transport,
// each stage with its own task group and permits, none before the previous one
// has ended. The launcher of run creation then lets the slot go and announces the
// end.

#include <vector>

#include "ai/getty_keywords/run_context.h"
#include "lib/result.h"

namespace quillet::ai::getty_keywords {

// The run's stages; an error is the run's error.
Status work_getty_run(GettyRunContext& context, const std::vector<models::Asset>& assets);

// The loop that create_getty_keyword_run takes: the stages, then the run's end
// (closing events, items, folders). Its waits are those of the context's
// GettyRunOptions (`services.shared<GettyRunOptions>()`).
void run_getty_keywords(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                        const GettyRunLaunch& launch);

}  // namespace quillet::ai::getty_keywords
