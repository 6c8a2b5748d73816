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
  std::string jobId;
  std::string assetId;
  std::string fileName;
  models::AssetType assetType = models::AssetType::Unknown;
  std::string state;
  std::string identityToken;
  std::optional<std::string> proxyPath;
  std::optional<AutomationMetadataResult> result;
  std::optional<std::string> error;

  bool operator==(const AutomationJobItem&) const = default;
};
QUILLET_JSON_RECORD(AutomationJobItem);

struct AutomationJob {
  std::string id;
  std::string kind;
  std::string connectorId;
  std::optional<std::string> connectorVersion;
  std::string state;
  uint64_t batchSize = 0;
  std::string createdAtUtc;
  std::string updatedAtUtc;
  std::optional<std::string> error;
  std::vector<AutomationJobItem> items;

  bool operator==(const AutomationJob&) const = default;
};
QUILLET_JSON_RECORD(AutomationJob);

struct AutomationJobSummary {
  std::string id;
  std::string kind;
  std::string connectorId;
  std::optional<std::string> connectorVersion;
  std::string state;
  uint64_t batchSize = 0;
  std::string createdAtUtc;
  std::string updatedAtUtc;
  std::optional<std::string> error;
  uint64_t itemCount = 0;
  uint64_t readyItemCount = 0;
  uint64_t validatedItemCount = 0;
  uint64_t failedItemCount = 0;
  uint64_t cachedItemCount = 0;

  bool operator==(const AutomationJobSummary&) const = default;
};
QUILLET_JSON_RECORD(AutomationJobSummary);

struct AutomationEvent {
  int64_t id = 0;
  std::string jobId;
  std::string atUtc;
  std::string level;
  std::string eventType;
  std::string message;
  std::optional<json::Value> details;

  bool operator==(const AutomationEvent&) const = default;
};
QUILLET_JSON_RECORD(AutomationEvent);

struct AutomationCacheStats {
  uint64_t jobs = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t limitBytes = 0;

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
