#pragma once
// The prompt library's preview: for any slot, transport and a catalog asset (or the
// built-in sample), the parts an AI request built from an edited prompt text would
// hold, in order, with note codes saying how the preview was made. Nothing is sent
// and no media file is read; a fixed identity token stands in for a run's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/automation/ai_transport.h"
#include "models/automation/local_ai_settings.h"
#include "models/automation/prompts.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}

namespace quillet::ai::prompt_preview {

inline constexpr std::string_view kPreviewToken = "QL-PREVIEW-0001";

// Note codes of this preview; the Getty and category previews add their own.
inline constexpr std::string_view kNotePreviewToken = "previewToken";
inline constexpr std::string_view kNoteRunContext = "runContext";
inline constexpr std::string_view kNoteSampleFile = "sampleFile";
inline constexpr std::string_view kNoteOtherMediaType = "otherMediaType";
inline constexpr std::string_view kNotePeopleContactSheet = "peopleContactSheet";
inline constexpr std::string_view kNoteTransportUnsupported = "transportUnsupported";
inline constexpr std::string_view kNoteLocalContactSheet = "localContactSheet";
inline constexpr std::string_view kNoteExampleLimits = "exampleLimits";

// "quillet:automationTransportInvalid" for a transport other than "api", "local" and
// "browser", "quillet:automationPromptInvalid" for a blank text or an unknown slot;
// the errors of the asset lookup, the AI task settings, the metadata and the slot's
// own builder unchanged. An asset id that names no asset previews the sample.
Result<PromptPreview> render_prompt_preview(Services& services, const PromptPreviewRequest& request);

// The parts and notes of the two metadata slots (no file name set).
PromptPreview preview_metadata_prompt(bool is_video, std::string_view text, const std::optional<models::Asset>& asset,
                                      AiTransport transport, const std::optional<LocalAiSettings>& local_ai);
// The parts and notes of the people slot; the browser transport has none.
PromptPreview preview_people_prompt(AiTransport transport, const std::optional<models::Asset>& asset,
                                    const std::optional<LocalAiSettings>& local_ai);

}  // namespace quillet::ai::prompt_preview
