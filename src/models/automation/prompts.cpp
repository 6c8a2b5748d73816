#include "models/automation/prompts.h"

#include "lib/json/record.h"
#include "models/automation/default_prompts.h"

namespace quillet {

AutomationPrompts default_metadata_prompts() {
  return AutomationPrompts{default_photo_prompt(), default_video_prompt()};
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(PromptVariant,
    field<&Self::id>("id"),
    field<&Self::name>("name"),
    field<&Self::text>("text"),
    field<&Self::updated_at_utc>("updatedAtUtc"));

QUILLET_JSON_RECORD_DEFINE(PortablePromptSlot,
    field<&Self::slot>("slot"),
    field<&Self::variants>("variants").defaulted(),
    field<&Self::active_id>("activeId").defaulted());

QUILLET_JSON_RECORD_DEFINE(AutomationPrompts,
    field<&Self::photo>("photo"),
    field<&Self::video>("video"));

QUILLET_JSON_RECORD_DEFINE_WITH(StoredPromptSlot, record_options().named("StoredSlot"),
    field<&Self::variants>("variants").defaulted(),
    field<&Self::active_id>("activeId").defaulted());

QUILLET_JSON_RECORD_DEFINE_WITH(StoredPromptLibrary, record_options().named("Stored"),
    field<&Self::version>("version"),
    field<&Self::slots>("slots").defaulted());

QUILLET_JSON_RECORD_DEFINE(PromptSlotView,
    field<&Self::slot>("slot"),
    field<&Self::builtin>("builtin"),
    field<&Self::max_chars>("maxChars"),
    field<&Self::editable>("editable"),
    field<&Self::variants>("variants"),
    field<&Self::active_id>("activeId"));

QUILLET_JSON_RECORD_DEFINE(PromptLibraryView,
    field<&Self::slots>("slots"));

QUILLET_JSON_RECORD_DEFINE(PromptPreviewPart,
    field<&Self::kind>("kind"),
    field<&Self::text>("text"));

QUILLET_JSON_RECORD_DEFINE(PromptPreview,
    field<&Self::parts>("parts"),
    field<&Self::notes>("notes"),
    field<&Self::file_name>("fileName"));

QUILLET_JSON_RECORD_DEFINE(PromptPreviewRequest,
    field<&Self::slot>("slot"),
    field<&Self::text>("text"),
    field<&Self::transport>("transport"),
    field<&Self::asset_id>("assetId").defaulted());

Result<PromptPreviewRequest> read_prompt_preview_request(const json::Value& value) {
  return json::from_value<PromptPreviewRequest>(value);
}

Result<PromptVariant> read_prompt_variant(const json::Value& value) {
  return json::from_value<PromptVariant>(value);
}

Result<std::vector<PromptVariant>> read_prompt_variant_list(const json::Value& value) {
  return json::from_value<std::vector<PromptVariant>>(value);
}

Result<PortablePromptSlot> read_portable_prompt_slot(const json::Value& value) {
  return json::from_value<PortablePromptSlot>(value);
}

Result<AutomationPrompts> read_automation_prompts(const json::Value& value) {
  return json::from_value<AutomationPrompts>(value);
}

std::string automation_prompts_to_json(const AutomationPrompts& prompts) {
  return json::to_json(prompts);
}

Result<StoredPromptLibrary> parse_prompt_library_json(std::string_view text) {
  return json::from_text<StoredPromptLibrary>(text);
}

std::string serialize_stored_prompt_library(const StoredPromptLibrary& library) {
  // Any version is read, but the document is always saved in the current one.
  if (library.version == 1) return json::to_json(library);
  StoredPromptLibrary current = library;
  current.version = 1;
  return json::to_json(current);
}

std::string serialize_prompt_library(const PromptLibraryView& view) { return json::to_json(view); }

}  // namespace quillet
