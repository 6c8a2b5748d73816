#pragma once
// Which files belong to an asset, and which assets (or rows naming an asset) a
// catalog view keeps.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/json/value.h"
#include "models/catalog/asset.h"

namespace quillet::models {

// The files that copying, deleting, relocating and selection info treat as the
// asset's own: members (or fullPath and previewPath), the ImStocker sidecars, and
// the derived .ims-props / .quillet siblings that exist; no two with one path key.
std::vector<std::filesystem::path> asset_owned_files(const Asset& asset);

// Keeps, in order, the assets that a catalog snapshot shows: those under one of
// `prefixes` (path keys; a prefix matches only whole folder components, so /data
// does not take in /database/x), those whose id is in `collection_ids`, and those
// with a member file in `collection_ids`.
void retain_assets_matching(std::vector<Asset>& assets, const std::vector<std::string>& prefixes,
                            const std::unordered_set<std::string>& collection_ids);

// Keeps, in order, the assets whose fullPath is an existing regular file.
void retain_existing_asset_files(std::vector<Asset>& assets);

// Removes every object whose "assetId" is the text `asset_id`; the rest keep order.
void remove_asset_rows(std::vector<json::Value>& rows, std::string_view asset_id);

}  // namespace quillet::models
