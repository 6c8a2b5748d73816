#pragma once
// Small result records of folder, selection, status and local AI commands; written
// only, compact.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"

namespace quillet {

struct FolderRenameResult {
  std::string oldPath;
  std::string newPath;
  std::vector<std::string> updatedAssetIds;
  bool wasRegisteredRoot = false;

  bool operator==(const FolderRenameResult&) const = default;
};
QUILLET_JSON_RECORD(FolderRenameResult);

// STAND-INS: subfolders (FolderEntry) and assets (Asset) are written by the catalog
// records' own writers; until catalog-records is merged they are held as the JSON
// values those writers make.
struct FolderContents {
  std::vector<json::Value> subfolders;
  std::vector<json::Value> assets;

  bool operator==(const FolderContents&) const = default;
};
QUILLET_JSON_RECORD(FolderContents);

// STAND-IN: statuses holds SelectionStatusEntry values as JSON until the catalog
// record is merged.
struct SelectionInfo {
  uint64_t selectedCount = 0;
  std::vector<json::Value> statuses;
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
