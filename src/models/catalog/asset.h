#pragma once
// The catalog's asset record, its member files and the two enums they use.
// One `Asset` is one catalogued file (one row of `assets`), or, after the members
// of a compound asset are combined, the one record the user sees for the group.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"

// JSON forms (lib/json/codec.h): json::from_value<Asset> for IPC arguments,
// json::from_text<Asset> / from_text<std::vector<Asset>> for stored documents,
// json::to_json (IPC results) and to_json_pretty (the compound-write journal).
// Every key is always written; the array form is read, never written.

namespace quillet::models {

// Stored in `assets.asset_type` as its number in this order (0 to 3).
enum class AssetType : std::uint8_t { Unknown, Image, Video, Vector };

// Ordered as roles sort in an asset's `files` list: `main` first, `alternate` last.
enum class AssetFileRole : std::uint8_t { Main, Preview, Source, Release, Alternate };
QUILLET_JSON_ENUM(AssetType);
QUILLET_JSON_ENUM(AssetFileRole);

std::string_view asset_type_name(AssetType type);
std::string_view asset_file_role_name(AssetFileRole role);

struct AssetFile {
  std::string asset_id;
  std::string file_name;
  std::string full_path;
  std::string extension;  // lower case, without the dot
  AssetFileRole role = AssetFileRole::Main;
  AssetType asset_type = AssetType::Unknown;
  std::int64_t file_size = 0;

  bool operator==(const AssetFile&) const = default;
};
QUILLET_JSON_RECORD(AssetFile);

struct Asset {
  std::string id;
  std::string root_folder;
  std::string parent_folder;
  std::string file_name;
  std::string full_path;
  AssetType asset_type = AssetType::Unknown;
  std::int64_t file_size = 0;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int64_t> duration_ms;
  std::optional<double> frame_rate;
  std::string codec;
  std::string created_at_utc;
  std::optional<std::string> captured_at_utc;
  std::string modified_at_utc;
  std::string indexed_at_utc;
  std::string basename_key;
  // Neither of the next two has a column: they are filled when the members of a
  // compound asset are combined.
  std::optional<std::string> preview_path;
  std::vector<AssetFile> files;
  // ImStocker link. Everything from `ims_props_path` down, except `ims_xmp_path`,
  // is cleared together when the `.ims-props` data is dropped.
  std::optional<std::string> ims_props_path;
  std::optional<std::string> ims_xmp_path;
  std::optional<std::string> imstocker_asset_id;
  std::optional<std::string> imstocker_switched_type;
  std::optional<std::string> ims_props_modified_at_utc;
  std::optional<std::string> ims_props_hash;
  std::optional<std::string> ims_props_updated_at;
  std::vector<std::string> ims_metadata_set_names;
  std::uint64_t ims_marker_count = 0;
  bool ims_external_conflict = false;
  std::optional<std::string> ims_external_changed_at;

  bool operator==(const Asset&) const = default;
};
QUILLET_JSON_RECORD(Asset);

// The content flags written beside each entry of the catalog metadata listing.
struct ContentTraits {
  std::optional<bool> as_illustration;
  std::optional<bool> editorial;
  std::optional<bool> mature;
  std::optional<bool> ai_generated;
  std::optional<bool> ai_generated_people;
  std::optional<bool> render3d;
  std::optional<bool> looped_video;
  std::optional<bool> alpha_channel;

  bool operator==(const ContentTraits&) const = default;
};
QUILLET_JSON_RECORD(ContentTraits);

}  // namespace quillet::models
