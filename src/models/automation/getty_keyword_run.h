#pragma once
// The Getty keyword run as it is handed to the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/keyword_run_event.h"
#include "models/catalog/asset.h"

namespace quillet {

struct GettyKeywordRunItem {
  std::string asset_id;
  std::string file_name;
  models::AssetType asset_type = models::AssetType::Unknown;
  std::string state;
  std::optional<std::string> error;
  std::string title;
  std::vector<std::string> before_keywords;
  std::uint64_t keywords1_count = 0;
  std::uint64_t keywords2_count = 0;
  std::uint64_t heading_count = 0;
  std::uint64_t candidate_count = 0;
  std::vector<std::string> valid_keywords;
  std::vector<std::string> selected_keywords;
  std::vector<std::string> final_keywords;
  std::vector<std::string> removed_keywords;
  std::string note;

  bool operator==(const GettyKeywordRunItem&) const = default;
};
QUILLET_JSON_RECORD(GettyKeywordRunItem);

using GettyKeywordRunEvent = KeywordRunEvent;

struct GettyKeywordRun {
  std::string id;
  std::string state;
  std::string transport;
  std::string source_connector_id;
  std::string source_connector_version;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::optional<std::string> error;
  std::vector<GettyKeywordRunItem> items;
  std::vector<GettyKeywordRunEvent> events;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  bool operator==(const GettyKeywordRun&) const = default;
};
QUILLET_JSON_RECORD(GettyKeywordRun);

// What the front end asks a Getty keyword run for: the assets (each once), the
// transport, and AI settings in place of the stored ones when given.
struct GettyKeywordRunRequest {
  std::vector<std::string> asset_ids;
  std::string transport;
  std::optional<GeminiAutomationSettings> ai_settings;

  bool operator==(const GettyKeywordRunRequest&) const = default;
};
QUILLET_JSON_RECORD(GettyKeywordRunRequest);

}  // namespace quillet
