#pragma once
// One AI request of a Motion Array or shortening run over the run's transport: a
// Gemini Web browser lane, the Gemini API key pool, or a local AI server. Each
// request stands alone (no chat goes on between the attempts of a file); it carries
// the file's media proxy when the file has one, and otherwise the instruction is
// reworded for a request that only has the file's metadata. Progress shows as the
// file's item steps; API and local answers add their token counts to the run.

#include <string>
#include <string_view>

#include "ai/local_ai_stream/progress.h"
#include "ai/motion_array/selection.h"
#include "lib/result.h"

namespace quillet::ai::motion_array {

inline constexpr std::string_view kWebPromptTooLong = "The prompt is too long for one Gemini Web message.";

// A `MotionArrayRequestSender`: the answer text as the model gave it, or the error
// text of the transport ("quillet:automationPreparationCancelled" when the run was
// cancelled before; a Gemini Web prompt over 200,000 characters is refused before
// anything is numbered or written). A Gemini Web request keeps its folder unless it
// brought an answer.
Result<std::string> send_motionarray_request(const MotionArrayRunContext& context,
                                             const MotionArrayPreparedItem& prepared,
                                             const MotionArrayLaneContext& lane, const MotionArrayRequest& request);

// Wraps a local AI progress sink for one file: the stages "waiting", "thinking" and
// "answering" become the item steps "ai_waiting", "thinking" and "answering", each
// reported once per change; every update then goes on to `inner` unchanged.
local_ai_stream::LocalAiProgressCallback report_motionarray_local_ai_progress(
    MotionArrayLaneContext lane, MotionArrayItemContext item, local_ai_stream::LocalAiProgressCallback inner);

}  // namespace quillet::ai::motion_array
