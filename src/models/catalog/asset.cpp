#include "models/catalog/asset.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_ENUM_DEFINE(AssetType, {Unknown, "unknown"}, {Image, "image"}, {Video, "video"},
                         {Vector, "vector"});

QUILLET_JSON_ENUM_DEFINE(AssetFileRole, {Main, "main"}, {Preview, "preview"}, {Source, "source"},
                         {Release, "release"}, {Alternate, "alternate"});

QUILLET_JSON_RECORD_DEFINE(AssetFile,
    field<&Self::asset_id>("assetId"),
    field<&Self::file_name>("fileName"),
    field<&Self::full_path>("fullPath"),
    field<&Self::extension>("extension"),
    field<&Self::role>("role"),
    field<&Self::asset_type>("assetType"),
    field<&Self::file_size>("fileSize"));

QUILLET_JSON_RECORD_DEFINE(Asset,
    field<&Self::id>("id"),
    field<&Self::root_folder>("rootFolder"),
    field<&Self::parent_folder>("parentFolder"),
    field<&Self::file_name>("fileName"),
    field<&Self::full_path>("fullPath"),
    field<&Self::asset_type>("assetType"),
    field<&Self::file_size>("fileSize"),
    field<&Self::width>("width"),
    field<&Self::height>("height"),
    field<&Self::duration_ms>("durationMs"),
    field<&Self::frame_rate>("frameRate"),
    field<&Self::codec>("codec"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::captured_at_utc>("capturedAtUtc"),
    field<&Self::modified_at_utc>("modifiedAtUtc"),
    field<&Self::indexed_at_utc>("indexedAtUtc"),
    field<&Self::basename_key>("basenameKey"),
    field<&Self::preview_path>("previewPath").defaulted(),
    field<&Self::files>("files").defaulted(),
    field<&Self::ims_props_path>("imsPropsPath"),
    field<&Self::ims_xmp_path>("imsXmpPath"),
    field<&Self::imstocker_asset_id>("imstockerAssetId"),
    field<&Self::imstocker_switched_type>("imstockerSwitchedType"),
    field<&Self::ims_props_modified_at_utc>("imsPropsModifiedAtUtc"),
    field<&Self::ims_props_hash>("imsPropsHash"),
    field<&Self::ims_props_updated_at>("imsPropsUpdatedAt"),
    field<&Self::ims_metadata_set_names>("imsMetadataSetNames"),
    field<&Self::ims_marker_count, json::Usize>("imsMarkerCount"),
    field<&Self::ims_external_conflict>("imsExternalConflict"),
    field<&Self::ims_external_changed_at>("imsExternalChangedAt"));

QUILLET_JSON_RECORD_DEFINE(ContentTraits,
    field<&Self::as_illustration>("asIllustration"),
    field<&Self::editorial>("editorial"),
    field<&Self::mature>("mature"),
    field<&Self::ai_generated>("aiGenerated"),
    field<&Self::ai_generated_people>("aiGeneratedPeople"),
    field<&Self::render3d>("render3d"),
    field<&Self::looped_video>("loopedVideo"),
    field<&Self::alpha_channel>("alphaChannel"));

// The names are those of the JSON enums above, so the two cannot drift apart.
std::string_view asset_type_name(AssetType type) {
  const std::string_view* name = quillet_json_enum(&type).name_of(static_cast<std::int64_t>(type));
  return name ? *name : "unknown";
}

std::string_view asset_file_role_name(AssetFileRole role) {
  const std::string_view* name = quillet_json_enum(&role).name_of(static_cast<std::int64_t>(role));
  return name ? *name : "main";
}

}  // namespace quillet::models
