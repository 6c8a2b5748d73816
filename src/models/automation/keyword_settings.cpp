#include "models/automation/keyword_settings.h"

#include "lib/json/record.h"
#include "models/automation/ai_transport.h"
#include "models/automation/default_prompts.h"

namespace quillet {

std::string default_getty_source_connector() { return "didazuze-darurede"; }

GettyKeywordSettings default_getty_keyword_settings() {
  return GettyKeywordSettings{std::string(ai_transport_name(AiTransport::api)), default_getty_selection_prompt(), default_getty_final_prompt(),
                              default_getty_source_connector()};
}

MotionArraySettings default_motionarray_settings() {
  return MotionArraySettings{std::string(ai_transport_name(AiTransport::api)), default_motionarray_keyword_prompt(),
                             default_motionarray_title_retry_prompt()};
}

MetadataShorteningPrompts get_metadata_shortening_prompt_defaults() {
  return MetadataShorteningPrompts{default_shortening_keyword_prompt(),
                                   default_shortening_title_prompt()};
}

MotionArrayPromptPresets motionarray_prompt_presets() {
  MotionArrayPromptPresets presets;
  presets.keywords.push_back({"default", default_motionarray_keyword_prompt()});
  presets.title.push_back({"default", default_motionarray_title_retry_prompt()});
  return presets;
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(GettyKeywordSettings,
    field<&Self::transport>("transport"),
    field<&Self::selection_prompt>("selectionPrompt"),
    field<&Self::final_prompt>("finalPrompt"),
    field<&Self::source_connector_id>("sourceConnectorId").defaulted());

QUILLET_JSON_RECORD_DEFINE(MotionArraySettings,
    field<&Self::transport>("transport"),
    field<&Self::keyword_prompt>("keywordPrompt"),
    field<&Self::title_retry_prompt>("titleRetryPrompt"));

QUILLET_JSON_RECORD_DEFINE(MetadataShorteningPrompts,
    field<&Self::keyword_prompt>("keywordPrompt"),
    field<&Self::title_prompt>("titlePrompt"));

// The two limits are optional in the object form but their array elements must be
// there (null allowed). They are counts: "usize" in messages.
QUILLET_JSON_RECORD_DEFINE(MetadataShorteningOptions,
    field<&Self::source_set>("sourceSet"),
    field<&Self::title_limit, std::optional<json::Usize>>("titleLimit"),
    field<&Self::keyword_limit, std::optional<json::Usize>>("keywordLimit"),
    field<&Self::attach_preview>("attachPreview").defaulted(),
    field<&Self::prompts>("prompts").defaulted());

// aiSettings may be null or, at the end of a short array, passed over; the four
// after it are required, so an empty array is reported at position 1.
QUILLET_JSON_RECORD_DEFINE(MetadataShorteningPreviewRequest,
    field<&Self::ai_settings>("aiSettings").defaulted(),
    field<&Self::source>("source"),
    field<&Self::file_name>("fileName"),
    field<&Self::options>("options"),
    field<&Self::transport>("transport"));

QUILLET_JSON_RECORD_DEFINE(MetadataShorteningPromptPreview,
    field<&Self::kind>("kind"),
    field<&Self::system_instruction>("systemInstruction"),
    field<&Self::prompt>("prompt"),
    field<&Self::attach_preview>("attachPreview"));

QUILLET_JSON_RECORD_DEFINE(MotionArrayPromptPreset,
    field<&Self::id>("id"),
    field<&Self::template_>("template"));

QUILLET_JSON_RECORD_DEFINE(MotionArrayPromptPresets,
    field<&Self::keywords>("keywords"),
    field<&Self::title>("title"));

QUILLET_JSON_RECORD_DEFINE(MotionArrayRunRequest,
    field<&Self::ai_settings>("aiSettings"),
    field<&Self::asset_ids>("assetIds"),
    field<&Self::transport>("transport"),
    field<&Self::shortening>("shortening").defaulted());

Result<GettyKeywordSettings> read_getty_keyword_settings(const json::Value& value) {
  return json::from_value<GettyKeywordSettings>(value);
}
Result<MotionArraySettings> read_motion_array_settings(const json::Value& value) {
  return json::from_value<MotionArraySettings>(value);
}
Result<MetadataShorteningPrompts> read_metadata_shortening_prompts(const json::Value& value) {
  return json::from_value<MetadataShorteningPrompts>(value);
}
Result<MetadataShorteningOptions> read_metadata_shortening_options(const json::Value& value) {
  return json::from_value<MetadataShorteningOptions>(value);
}
Result<MetadataShorteningPreviewRequest> read_shortening_preview_request(const json::Value& value) {
  return json::from_value<MetadataShorteningPreviewRequest>(value);
}
Result<MotionArrayRunRequest> read_motion_array_run_request(const json::Value& value) {
  return json::from_value<MotionArrayRunRequest>(value);
}

Result<GettyKeywordSettings> parse_getty_keyword_settings_json(std::string_view text) {
  return json::from_text<GettyKeywordSettings>(text);
}
Result<MotionArraySettings> parse_motionarray_settings_json(std::string_view text) {
  return json::from_text<MotionArraySettings>(text);
}
Result<MetadataShorteningPrompts> parse_metadata_shortening_prompts_json(std::string_view text) {
  return json::from_text<MetadataShorteningPrompts>(text);
}

std::string getty_settings_to_json_string(const GettyKeywordSettings& settings) {
  return json::to_json(settings);
}
std::string motionarray_settings_to_json(const MotionArraySettings& settings) {
  return json::to_json(settings);
}
std::string shortening_prompts_to_json_string(const MetadataShorteningPrompts& prompts) {
  return json::to_json(prompts);
}
std::string shortening_preview_to_json(
    const std::optional<MetadataShorteningPromptPreview>& preview) {
  return json::to_json(preview);
}
std::string motionarray_prompt_presets_to_json(const MotionArrayPromptPresets& presets) {
  return json::to_json(presets);
}

}  // namespace quillet
