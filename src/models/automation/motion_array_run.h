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
  std::string asset_id;
  std::string file_name;
  models::AssetType asset_type = models::AssetType::Unknown;
  std::string state;
  std::optional<std::string> error;
  std::string before_title;
  std::vector<std::string> before_keywords;
  std::string final_title;
  std::vector<std::string> final_keywords;
  std::vector<std::string> removed_keywords;
  bool title_shortened = false;
  std::string note;

  bool operator==(const MotionArrayRunItem&) const = default;
};
QUILLET_JSON_RECORD(MotionArrayRunItem);

struct MotionArrayRun {
  std::string id;
  std::string state;
  std::string transport;
  uint64_t keyword_limit = 0;
  uint64_t title_limit = 0;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::optional<std::string> error;
  std::vector<MotionArrayRunItem> items;
  std::vector<MotionArrayRunEvent> events;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;

  bool operator==(const MotionArrayRun&) const = default;
};
QUILLET_JSON_RECORD(MotionArrayRun);

// The IPC result: the run, or JSON null when no run exists.
std::string motionarray_run_to_json(const std::optional<MotionArrayRun>& run);

}  // namespace quillet
