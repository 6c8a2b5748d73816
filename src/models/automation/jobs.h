#pragma once
// Automation job records as they leave the program (IPC results, the browser-run
// manifest, the stored result of an item), and the check of AI answer keywords.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet {

struct AutomationMetadataResult {
  std::string filename;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;

  bool operator==(const AutomationMetadataResult&) const = default;
};
QUILLET_JSON_RECORD(AutomationMetadataResult);

struct AutomationJobItem {
  std::string id;
  std::string job_id;
  std::string asset_id;
  std::string file_name;
  models::AssetType asset_type = models::AssetType::Unknown;
  std::string state;
  std::string identity_token;
  std::optional<std::string> proxy_path;
  std::optional<AutomationMetadataResult> result;
  std::optional<std::string> error;

  bool operator==(const AutomationJobItem&) const = default;
};
QUILLET_JSON_RECORD(AutomationJobItem);

struct AutomationJob {
  std::string id;
  std::string kind;
  std::string connector_id;
  std::optional<std::string> connector_version;
  std::string state;
  uint64_t batch_size = 0;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::optional<std::string> error;
  std::vector<AutomationJobItem> items;

  bool operator==(const AutomationJob&) const = default;
};
QUILLET_JSON_RECORD(AutomationJob);

struct AutomationJobSummary {
  std::string id;
  std::string kind;
  std::string connector_id;
  std::optional<std::string> connector_version;
  std::string state;
  uint64_t batch_size = 0;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::optional<std::string> error;
  uint64_t item_count = 0;
  uint64_t ready_item_count = 0;
  uint64_t validated_item_count = 0;
  uint64_t failed_item_count = 0;
  uint64_t cached_item_count = 0;

  bool operator==(const AutomationJobSummary&) const = default;
};
QUILLET_JSON_RECORD(AutomationJobSummary);

struct AutomationEvent {
  int64_t id = 0;
  std::string job_id;
  std::string at_utc;
  std::string level;
  std::string event_type;
  std::string message;
  std::optional<json::Value> details;

  bool operator==(const AutomationEvent&) const = default;
};
QUILLET_JSON_RECORD(AutomationEvent);

struct AutomationCacheStats {
  uint64_t jobs = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t limit_bytes = 0;

  bool operator==(const AutomationCacheStats&) const = default;
};
QUILLET_JSON_RECORD(AutomationCacheStats);

// IPC result of the job commands (compact) and the `job` of the browser-run
// manifest (pretty).
std::string automation_job_to_json_string(const AutomationJob& job);
std::string serialize_automation_job_pretty(const AutomationJob& job);
// The stored result of an item (compact) and its reader.
std::string serialize_automation_metadata_result(const AutomationMetadataResult& result);
Result<AutomationMetadataResult> parse_automation_metadata_result_json(std::string_view text);

// Trims each keyword (Unicode white space) and keeps the list when every keyword is
// non-empty and free of control characters; otherwise fails with
// "quillet:automationResultKeywordsInvalid" and no partial list.
Result<std::vector<std::string>> clean_result_keywords(const std::vector<std::string>& keywords);

}  // namespace quillet
