#pragma once
// The Motion Array (or shortening) run as it is handed to the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/automation/keyword_run_event.h"
#include "models/catalog/asset.h"

namespace quillet {

struct MotionArrayRunItem {
  std::string assetId;
  std::string fileName;
  models::AssetType assetType = models::AssetType::Unknown;
  std::string state;
  std::optional<std::string> error;
  std::string beforeTitle;
  std::vector<std::string> beforeKeywords;
  std::string finalTitle;
  std::vector<std::string> finalKeywords;
  std::vector<std::string> removedKeywords;
  bool titleShortened = false;
  std::string note;

  bool operator==(const MotionArrayRunItem&) const = default;
};
QUILLET_JSON_RECORD(MotionArrayRunItem);

struct MotionArrayRun {
  std::string id;
  std::string state;
  std::string transport;
  uint64_t keywordLimit = 0;
  uint64_t titleLimit = 0;
  std::string createdAtUtc;
  std::string updatedAtUtc;
  std::optional<std::string> error;
  std::vector<MotionArrayRunItem> items;
  std::vector<MotionArrayRunEvent> events;
  uint64_t inputTokens = 0;
  uint64_t outputTokens = 0;

  bool operator==(const MotionArrayRun&) const = default;
};
QUILLET_JSON_RECORD(MotionArrayRun);

// The IPC result: the run, or JSON null when no run exists.
std::string motionarray_run_to_json(const std::optional<MotionArrayRun>& run);

}  // namespace quillet
