#pragma once
// The AI's choice of one file's Getty keywords: one conversation, two numbered
// questions in it (the controlled terms of the open per-word headings, then the
// suggestions that fill the free places), each asked again with the reasons when
// its answer is rejected. The outcome goes onto the file's run item; nothing is
// returned. Also the two tasks through which a run starts a selection: one per
// file under the run's permit (API, local), one per conversation on a browser lane.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/gemini_runs/batch_support.h"
#include "ai/getty_keywords/conversation.h"
#include "ai/getty_keywords/run_context.h"
#include "lib/runtime.h"

namespace quillet::ai::getty_keywords {

using GettyConversationOpener = std::function<Result<std::unique_ptr<GettyConversationTarget>>(
    GettyRunContext&, const GettyRefineJob&, const std::optional<std::string>& lane_key)>;

// Attempts of one stage for the run's transport: its own setting when given, else
// maxAttempts; 0 counts as 1, more than 5 as 5.
std::uint64_t getty_stage_attempts(const GeminiAutomationSettings& settings, AiTransport transport);

// The selection of one conversation; it must hold exactly one job.
void run_getty_selection(GettyRunContext& context, const std::vector<GettyRefineJob>& jobs,
                         const std::optional<std::string>& lane_key,
                         const GettyConversationOpener& open = getty_conversation_target);

// The job's selection under the permit its spawner took; a cancelled run leaves
// the item alone.
void refine_getty_file(GettyRunContext& context, const GettyRefineJob& job, SemaphorePermit permit,
                       const GettyConversationOpener& open = getty_conversation_target);

// The conversation's selection on the next free lane, which goes back to the pool
// afterwards. Without a lane every job fails, unless the run was cancelled.
void refine_getty_lane_conversation(GettyRunContext& context, const std::vector<GettyRefineJob>& jobs,
                                    const gemini_runs::LanePool& lanes,
                                    const GettyConversationOpener& open = getty_conversation_target);

}  // namespace quillet::ai::getty_keywords
