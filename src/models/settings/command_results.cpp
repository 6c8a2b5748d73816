#include "models/settings/command_results.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(FolderRenameResult,
    field<&Self::old_path>("oldPath"),
    field<&Self::new_path>("newPath"),
    field<&Self::updated_asset_ids>("updatedAssetIds"),
    field<&Self::was_registered_root>("wasRegisteredRoot"));

QUILLET_JSON_RECORD_DEFINE(FolderContents,
    field<&Self::subfolders>("subfolders"),
    field<&Self::assets>("assets"));

QUILLET_JSON_RECORD_DEFINE(SelectionInfo,
    field<&Self::selected_count>("selectedCount"),
    field<&Self::statuses>("statuses"),
    field<&Self::file_groups>("fileGroups"));

QUILLET_JSON_RECORD_DEFINE(ReasoningOptions,
    field<&Self::options>("options"),
    field<&Self::default_>("default"),
    field<&Self::known>("known"));

QUILLET_JSON_RECORD_DEFINE(StatusUpdateResult,
    field<&Self::updated_count>("updatedCount"),
    field<&Self::errors>("errors"));

std::string serialize_folder_rename_result(const FolderRenameResult& result) {
  return json::to_json(result);
}
std::string serialize_folder_contents(const FolderContents& contents) {
  return json::to_json(contents);
}
std::string serialize_selection_info(const SelectionInfo& info) { return json::to_json(info); }
std::string serialize_reasoning_options(const ReasoningOptions& options) {
  return json::to_json(options);
}
std::string serialize_status_update_result(const StatusUpdateResult& result) {
  return json::to_json(result);
}

}  // namespace quillet
