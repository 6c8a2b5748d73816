/*
 * Works out which title, description and keywords to show, from the catalog or the sample, and
 * lets category_prompt_text build the text from them. Notes are added as each choice is made, so
 * their order follows the path taken. The browser transport returns before the catalog is touched.
 */
#include "ai/category_ai/category_prompt_preview.h"

#include <utility>

#include "ai/category_ai/category_prompt.h"
#include "db/repository/metadata/drafts.h"

namespace quillet::ai::category_ai {

std::vector<std::string> sample_keywords() { return {"bicycle", "red", "vintage", "brick wall"}; }

Result<CategoryPromptPreview> preview_category_prompt(db::CatalogPool& pool, AiTransport transport,
                                                      const std::optional<std::string>& asset_id,
                                                      const std::optional<LocalAiSettings>& local_ai) {
  CategoryPromptPreview preview;
  if (transport == AiTransport::browser) {
    preview.notes.emplace_back(kNoteTransportUnsupported);
    return preview;
  }

  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  if (!asset_id) {
    title = kSampleTitle;
    description = kSampleDescription;
    keywords = sample_keywords();
    preview.notes.emplace_back(kNoteSampleFile);
  } else {
    std::vector<models::AssetMetadata> found = QTRY(db::load_effective_metadata_many(pool, {*asset_id}));
    if (!found.empty()) {
      title = std::move(found.front().title);
      description = std::move(found.front().description);
      keywords = std::move(found.front().keywords);
    }
  }
  preview.notes.emplace_back(kNoteCategoriesTextOnly);

  // The same request limits apply here as in a real classification: metadata with a title over
  // 4,000 bytes gives kInvalidRequest instead of a preview.
  std::string text = QTRY(category_prompt_text(title, description, keywords, local_ai));
  preview.parts.push_back(PromptPreviewPart{"text", std::move(text)});
  return preview;
}

}  // namespace quillet::ai::category_ai
