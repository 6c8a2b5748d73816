#pragma once
// Compound assets: the files of one basename (IMG_001.eps, IMG_001.jpg, ...) shown as
// one record. Which member describes the record, which one serves as its raster
// preview, which id it keeps, and how a catalog listing groups and orders them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/catalog/asset.h"

namespace quillet::models {

// Which member of a compound asset describes it (eps 900 ... bmp 680, others 0).
std::uint16_t member_extension_priority(const std::filesystem::path& path);
// Which member serves as its raster preview (jpg 500 ... bmp 460, others 0).
std::uint16_t raster_preview_priority(const std::filesystem::path& path);

// Combines the member records of one group into the record the user sees. The
// preferred id (the group's logical identity) keeps its id when a member has it.
std::optional<Asset> pick_primary_member(std::vector<Asset> members,
                                         const std::optional<std::string>& preferred_id);

// Groups records by basename key (path key of fullPath when that is empty),
// combines each group, and sorts by lower-cased file name, then full path.
// `identities` maps a group key to the asset id the group keeps.
std::vector<Asset> combine_compound_assets(
    std::vector<Asset> assets, const std::unordered_map<std::string, std::string>& identities);

}  // namespace quillet::models
