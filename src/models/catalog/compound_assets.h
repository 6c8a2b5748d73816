#pragma once
// Compound assets: the files of one basename (IMG_001.eps, IMG_001.jpg, ...) shown as
// one record. Which member describes the record, which one serves as its raster
// preview, which id it keeps, and how a catalog listing groups and orders them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/catalog/asset.h"

namespace quillet::models {

// Which member of a compound asset describes it (eps 900 ... bmp 680, others 0).
// Both read the extension of the path's text as lower_extension_of_str does.
std::uint16_t member_extension_priority(std::string_view path);
// Which member serves as its raster preview (jpg 500 ... bmp 460, others 0).
std::uint16_t raster_preview_priority(std::string_view path);

// Combines the member records of one group into the record the user sees. The
// preferred id (the group's logical identity) keeps its id when a member has it.
std::optional<Asset> pick_primary_member(std::vector<Asset> members,
                                         const std::optional<std::string>& preferred_id);
// Makes a file's row the record of its group of one, as pick_primary_member
// does: the file list names it alone as the main file, and there is no preview
// member. Done in place, the record is large.
void make_single_member_record(Asset& file);

// The logical identities of a root (group key -> the asset id the group keeps),
// or none.
using RootIdentities =
    std::function<const std::unordered_map<std::string, std::string>*(std::string_view root_folder)>;

// Groups records by root folder and basename key (an asset without a key stands
// alone; its group key for the identities is the path key of its fullPath) and
// combines each group, groups in the order of their first record. Works in place:
// each record is moved about three times whatever the size of the list.
std::vector<Asset> dedupe_assets_by_path_key(std::vector<Asset> assets, const RootIdentities& identities_of);
// The same for the records of one root with its identities.
std::vector<Asset> dedupe_assets_by_path_key(std::vector<Asset> assets,
                                             const std::unordered_map<std::string, std::string>& identities);

// dedupe_assets_by_path_key, sorted by lower-cased file name, then full path.
// `identities` maps a group key to the asset id the group keeps.
std::vector<Asset> combine_compound_assets(
    std::vector<Asset> assets, const std::unordered_map<std::string, std::string>& identities);
// The same for records whose groups the caller has formed already: `groups[i]` is
// the group of record i as dedupe_assets_by_path_key numbers them (by root folder
// and basename key, a record without a key alone, in order of each group's first
// record). `record_groups`, when given, gets the group of each record returned.
std::vector<Asset> combine_compound_assets(std::vector<Asset> assets, const std::vector<std::size_t>& groups,
                                           const std::unordered_map<std::string, std::string>& identities,
                                           std::vector<std::size_t>* record_groups = nullptr);

}  // namespace quillet::models
