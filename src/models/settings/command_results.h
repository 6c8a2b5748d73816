#pragma once
// Small result records of folder, selection, status and local AI commands; written
// only, compact.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_status.h"

namespace quillet {

struct FolderRenameResult {
  std::string oldPath;
  std::string newPath;
  std::vector<std::string> updatedAssetIds;
  bool wasRegisteredRoot = false;

  bool operator==(const FolderRenameResult&) const = default;
};
QUILLET_JSON_RECORD(FolderRenameResult);

struct FolderContents {
  std::vector<models::FolderEntry> subfolders;
  std::vector<models::Asset> assets;

  bool operator==(const FolderContents&) const = default;
};
QUILLET_JSON_RECORD(FolderContents);

struct SelectionInfo {
  uint64_t selectedCount = 0;
  std::vector<models::StatusCount> statuses;  // one per marker name and subject
  std::map<std::string, uint64_t> fileGroups;

  bool operator==(const SelectionInfo&) const = default;
};
QUILLET_JSON_RECORD(SelectionInfo);

struct ReasoningOptions {
  std::vector<std::string> options;
  std::optional<std::string> default_;  // JSON key "default"
  bool known = false;

  bool operator==(const ReasoningOptions&) const = default;
};
QUILLET_JSON_RECORD(ReasoningOptions);

struct StatusUpdateResult {
  uint64_t updatedCount = 0;
  std::vector<std::string> errors;

  bool operator==(const StatusUpdateResult&) const = default;
};
QUILLET_JSON_RECORD(StatusUpdateResult);

// Compact IPC result texts.
std::string serialize_folder_rename_result(const FolderRenameResult& result);
std::string serialize_folder_contents(const FolderContents& contents);
std::string serialize_selection_info(const SelectionInfo& info);
std::string serialize_reasoning_options(const ReasoningOptions& options);
std::string serialize_status_update_result(const StatusUpdateResult& result);

}  // namespace quillet
