#pragma once
// Settings and request records of the keyword sources (Getty, Motion Array) and of
// metadata shortening.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/automation/catalog_stand_ins.h"
#include "models/automation/gemini_settings.h"

namespace quillet {

struct GettyKeywordSettings {
  std::string transport;
  std::string selectionPrompt;
  std::string finalPrompt;
  std::string sourceConnectorId = "didazuze-darurede";

  bool operator==(const GettyKeywordSettings&) const = default;
};

struct MotionArraySettings {
  std::string transport;
  std::string keywordPrompt;
  std::string titleRetryPrompt;

  bool operator==(const MotionArraySettings&) const = default;
};

struct MetadataShorteningPrompts {
  std::string keywordPrompt;
  std::string titlePrompt;

  bool operator==(const MetadataShorteningPrompts&) const = default;
};

struct MetadataShorteningOptions {
  std::string sourceSet;
  std::optional<uint64_t> titleLimit;
  std::optional<uint64_t> keywordLimit;
  bool attachPreview = true;
  std::optional<MetadataShorteningPrompts> prompts;

  bool operator==(const MetadataShorteningOptions&) const = default;
};

struct MetadataShorteningPreviewRequest {
  std::optional<GeminiAutomationSettings> aiSettings;
  stand_in::AssetMetadata source;
  std::string fileName;
  MetadataShorteningOptions options;
  std::string transport;

  bool operator==(const MetadataShorteningPreviewRequest&) const = default;
};

struct MetadataShorteningPromptPreview {
  std::string kind;
  std::optional<std::string> systemInstruction;
  std::string prompt;
  bool attachPreview = false;

  bool operator==(const MetadataShorteningPromptPreview&) const = default;
};

struct MotionArrayPromptPreset {
  std::string id;
  std::string template_;  // JSON key "template"

  bool operator==(const MotionArrayPromptPreset&) const = default;
};

struct MotionArrayPromptPresets {
  std::vector<MotionArrayPromptPreset> keywords;
  std::vector<MotionArrayPromptPreset> title;

  bool operator==(const MotionArrayPromptPresets&) const = default;
};

// The argument `request` of start_motionarray_run.
struct MotionArrayRunRequest {
  std::optional<GeminiAutomationSettings> aiSettings;
  std::vector<std::string> assetIds;
  std::string transport;
  std::optional<MetadataShorteningOptions> shortening;

  bool operator==(const MotionArrayRunRequest&) const = default;
};

// One event of a Getty keyword run as the run's JSON carries it.
struct GettyKeywordRunEvent {
  uint64_t id = 0;
  std::string atUtc;
  std::string level;
  std::string eventType;
  std::string message;
  std::optional<std::string> account;

  bool operator==(const GettyKeywordRunEvent&) const = default;
};

std::string default_getty_source_connector();  // "didazuze-darurede"
GettyKeywordSettings default_getty_keyword_settings();
MotionArraySettings default_motionarray_settings();
// The built-in shortening prompts: the fixed keyword prompt, and the Motion Array
// title-retry prompt with "Motion Array" replaced by "stock".
MetadataShorteningPrompts get_metadata_shortening_prompt_defaults();
// One "default" preset per list, holding the built-in Motion Array prompts.
MotionArrayPromptPresets motionarray_prompt_presets();

}  // namespace quillet
