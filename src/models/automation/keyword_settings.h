#pragma once
// Settings and request records of the keyword sources (Getty, Motion Array) and of
// metadata shortening.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/keyword_run_event.h"
#include "models/catalog/asset_metadata.h"

namespace quillet {

struct GettyKeywordSettings {
  std::string transport;
  std::string selection_prompt;
  std::string final_prompt;
  std::string source_connector_id = "didazuze-darurede";

  bool operator==(const GettyKeywordSettings&) const = default;
};
QUILLET_JSON_RECORD(GettyKeywordSettings);

struct MotionArraySettings {
  std::string transport;
  std::string keyword_prompt;
  std::string title_retry_prompt;

  bool operator==(const MotionArraySettings&) const = default;
};
QUILLET_JSON_RECORD(MotionArraySettings);

struct MetadataShorteningPrompts {
  std::string keyword_prompt;
  std::string title_prompt;

  bool operator==(const MetadataShorteningPrompts&) const = default;
};
QUILLET_JSON_RECORD(MetadataShorteningPrompts);

struct MetadataShorteningOptions {
  std::string source_set;
  std::optional<uint64_t> title_limit;
  std::optional<uint64_t> keyword_limit;
  bool attach_preview = true;
  std::optional<MetadataShorteningPrompts> prompts;

  bool operator==(const MetadataShorteningOptions&) const = default;
};
QUILLET_JSON_RECORD(MetadataShorteningOptions);

struct MetadataShorteningPreviewRequest {
  std::optional<GeminiAutomationSettings> ai_settings;
  models::AssetMetadata source;
  std::string file_name;
  MetadataShorteningOptions options;
  std::string transport;

  bool operator==(const MetadataShorteningPreviewRequest&) const = default;
};
QUILLET_JSON_RECORD(MetadataShorteningPreviewRequest);

struct MetadataShorteningPromptPreview {
  std::string kind;
  std::optional<std::string> system_instruction;
  std::string prompt;
  bool attach_preview = false;

  bool operator==(const MetadataShorteningPromptPreview&) const = default;
};
QUILLET_JSON_RECORD(MetadataShorteningPromptPreview);

struct MotionArrayPromptPreset {
  std::string id;
  std::string template_;  // JSON key "template"

  bool operator==(const MotionArrayPromptPreset&) const = default;
};
QUILLET_JSON_RECORD(MotionArrayPromptPreset);

struct MotionArrayPromptPresets {
  std::vector<MotionArrayPromptPreset> keywords;
  std::vector<MotionArrayPromptPreset> title;

  bool operator==(const MotionArrayPromptPresets&) const = default;
};
QUILLET_JSON_RECORD(MotionArrayPromptPresets);

// The argument `request` of start_motionarray_run.
struct MotionArrayRunRequest {
  std::optional<GeminiAutomationSettings> ai_settings;
  std::vector<std::string> asset_ids;
  std::string transport;
  std::optional<MetadataShorteningOptions> shortening;

  bool operator==(const MotionArrayRunRequest&) const = default;
};
QUILLET_JSON_RECORD(MotionArrayRunRequest);

std::string default_getty_source_connector();  // "didazuze-darurede"
GettyKeywordSettings default_getty_keyword_settings();
MotionArraySettings default_motionarray_settings();
// The built-in shortening prompts: the fixed keyword prompt, and the Motion Array
// title-retry prompt with "Motion Array" replaced by "stock".
MetadataShorteningPrompts get_metadata_shortening_prompt_defaults();
// One "default" preset per list, holding the built-in Motion Array prompts.
MotionArrayPromptPresets motionarray_prompt_presets();

// Readers of IPC arguments and their members (object or array form).
Result<GettyKeywordSettings> read_getty_keyword_settings(const json::Value& value);
Result<MotionArraySettings> read_motion_array_settings(const json::Value& value);
Result<MetadataShorteningPrompts> read_metadata_shortening_prompts(const json::Value& value);
Result<MetadataShorteningOptions> read_metadata_shortening_options(const json::Value& value);
Result<MetadataShorteningPreviewRequest> read_shortening_preview_request(const json::Value& value);
Result<MotionArrayRunRequest> read_motion_array_run_request(const json::Value& value);

// Stored texts (getty_keyword_settings_v4, motionarray_keyword_settings_v1,
// metadata_shortening_prompts_v1).
Result<GettyKeywordSettings> parse_getty_keyword_settings_json(std::string_view text);
Result<MotionArraySettings> parse_motionarray_settings_json(std::string_view text);
Result<MetadataShorteningPrompts> parse_metadata_shortening_prompts_json(std::string_view text);

// Compact texts of the stored records and of the IPC results.
std::string getty_settings_to_json_string(const GettyKeywordSettings& settings);
std::string motionarray_settings_to_json(const MotionArraySettings& settings);
std::string shortening_prompts_to_json_string(const MetadataShorteningPrompts& prompts);
// The preview result: JSON null when there is no preview.
std::string shortening_preview_to_json(
    const std::optional<MetadataShorteningPromptPreview>& preview);
std::string motionarray_prompt_presets_to_json(const MotionArrayPromptPresets& presets);

}  // namespace quillet
