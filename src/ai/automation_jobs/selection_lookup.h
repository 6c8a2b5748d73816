#pragma once
// The assets a run command works on, looked up from the selection's ids.

#include <string>
#include <vector>

#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}

namespace quillet::ai::automation_jobs {

// One record per compound group among the ids: the group's primary member with its
// member files; ids that name no asset are left out. The catalog read runs on the
// blocking pool, so an awaited command's task only waits for it.
Result<std::vector<models::Asset>> look_up_selection(Services& services, std::vector<std::string> asset_ids);

// Ids given, each once (compared as given); an empty list is no selection.
bool selection_ids_valid(const std::vector<std::string>& asset_ids);

// What a run over a selection starts with: err::automation_invalid_selection for ids
// that are no selection, then the lookup.
Result<std::vector<models::Asset>> look_up_run_selection(Services& services, const std::vector<std::string>& asset_ids);

// err::automation_unsupported_selection when an asset is of none of the media types
// image, video and vector: the Getty keyword and Gemini starts take no other file.
Status require_known_asset_types(const std::vector<models::Asset>& assets);

}  // namespace quillet::ai::automation_jobs
