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
  std::string old_path;
  std::string new_path;
  std::vector<std::string> updated_asset_ids;
  bool was_registered_root = false;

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
  uint64_t selected_count = 0;
  std::vector<models::StatusCount> statuses;  // one per marker name and subject
  std::map<std::string, uint64_t> file_groups;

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
  uint64_t updated_count = 0;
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
