#pragma once
// The preview of the two Getty selection prompts for the prompt library: the prompt
// a Getty run would send for a chosen asset (its candidates from the candidate
// cache) or for a built-in sample, with note codes the front end shows under it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/automation/local_ai_settings.h"
#include "models/automation/prompts.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}

namespace quillet::ai::getty_keywords {

// Note codes, in the order they are added.
inline constexpr std::string_view kNoteSampleFile = "sampleFile";
inline constexpr std::string_view kNoteGettySample = "gettySample";
inline constexpr std::string_view kNoteSelectionSkipped = "gettySelectionSkipped";
inline constexpr std::string_view kNoteStageTwo = "gettyStageTwo";
inline constexpr std::string_view kNoteFillSkipped = "gettyFillSkipped";

struct GettyPromptPreview {
  std::vector<PromptPreviewPart> parts;
  std::vector<std::string> notes;
};

// Stage 1 (`final_stage` false): a media part and the prompt; stage 2: the prompt
// alone. Only the asset's metadata read errors come back; whatever fails on the way
// to its cached candidates shows the sample candidates instead.
Result<GettyPromptPreview> build_getty_prompt_preview(Services& services, bool final_stage,
                                                      std::string_view prompt_template,
                                                      const std::optional<models::Asset>& asset,
                                                      const std::optional<LocalAiSettings>& local_ai);

}  // namespace quillet::ai::getty_keywords
