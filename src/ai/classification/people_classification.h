#pragma once
// One people classification: up to ten assets prepared as one JPEG each (an
// image's AI proxy, a video's contact sheet) under opaque identities, one prompt
// over all of them to the Gemini API or a local AI server, the answer checked
// strictly and asked again with a correction up to the settings' attempt count.
// Progress goes out as `people-ai-progress` events carrying the request id. The
// contact sheets the request used are deleted when it ends, unless another running
// request still uses one. Nothing but the program's exit cancels a classification.

#include <vector>

#include "ai/people_ai/people_answers.h"
#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::ai::classification {

// Errors: "peopleAi.*" codes, and those of the settings, the catalog and the AI
// clients unchanged; a media step that the program's exit has cut answers
// automationPreparationCancelled (run_classification_media_step). Waits for the AI
// in the caller's thread; file, catalog and ffmpeg work runs on the blocking pool.
Result<std::vector<people_ai::PeopleAiResult>> classify_asset_people(Services& services,
                                                                    const people_ai::PeopleAiRequest& request);

}  // namespace quillet::ai::classification
