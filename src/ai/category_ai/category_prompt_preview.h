#pragma once
// The preview of the category prompt for the prompt library: the text a category
// classification would send for one catalog asset (its effective metadata, draft
// over committed) or for a built-in sample, with note codes the front end shows
// under it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/automation/ai_transport.h"
#include "models/automation/local_ai_settings.h"
#include "models/automation/prompts.h"

namespace quillet::ai::category_ai {

// Note codes, in the order they are added.
inline constexpr std::string_view kNoteTransportUnsupported = "transportUnsupported";
inline constexpr std::string_view kNoteSampleFile = "sampleFile";
inline constexpr std::string_view kNoteCategoriesTextOnly = "categoriesTextOnly";

// Used when no asset is chosen.
inline constexpr std::string_view kSampleTitle = "Red vintage bicycle leaning against an old brick wall";
inline constexpr std::string_view kSampleDescription =
    "A red vintage bicycle stands against a weathered brick wall on an empty street.";
std::vector<std::string> sample_keywords();

struct CategoryPromptPreview {
  std::vector<PromptPreviewPart> parts;
  std::vector<std::string> notes;
};

// The browser transport: nothing to show (no parts, the note transportUnsupported)
// and nothing is read. Otherwise one "text" part, the text-only prompt built from
// the asset's metadata (an asset without any: empty fields) or the sample, exactly
// as the local server of `local_ai` would receive it when settings are given.
// Metadata load and prompt errors come back unchanged.
Result<CategoryPromptPreview> preview_category_prompt(db::CatalogPool& pool, AiTransport transport,
                                                      const std::optional<std::string>& asset_id,
                                                      const std::optional<LocalAiSettings>& local_ai);

}  // namespace quillet::ai::category_ai
