#pragma once
// Two read-only looks at what a media file carries besides the program's own
// metadata: every embedded tag of one file, grouped for display, and for a
// selection the number of tags that would be lost by stripping (camera data,
// titles in containers the program does not manage, GPS positions, ratings).

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/metadata/metadata_tag_results.h"
#include "tools/tools.h"

namespace quillet::metadata::metadata_files {

// null -> empty, true/false, numbers in their JSON form, strings unchanged, arrays
// as their elements' texts joined with ", ", objects as compact JSON.
std::string json_value_to_display_text(const json::Value& value);

// The keys the program writes (or clears) in a file at this path, plus the capture
// date and user comment, which it reads but never counts as foreign.
std::unordered_set<std::string> managed_tag_keys(std::string_view path);

// Whether one "<group>:<tag>" key of ExifTool's "-G0" answer counts as extra.
bool is_extra_metadata_tag(std::string_view key, const std::unordered_set<std::string>& managed);

// Every tag of the asset's `fullPath`, without the File, Composite and ExifTool
// groups. Errors: `exiftoolMissing`, the runner's, ExifTool's failure text when
// its answer is not JSON, `exiftoolJson` otherwise. `stop` kills ExifTool:
// "quillet:automationPreparationCancelled".
Result<models::MetadataTagGroups> read_all_metadata_tags(const ToolSearchContext& tools,
                                                         const models::Asset& asset, std::stop_token stop);

// One ExifTool run over all files; an asset whose file is missing from the answer
// gets no entry. An empty list runs nothing.
Result<models::ExtraMetadataCounts> find_extra_metadata_tags(const ToolSearchContext& tools,
                                                             const std::vector<models::Asset>& assets,
                                                             std::stop_token stop);

}  // namespace quillet::metadata::metadata_files
