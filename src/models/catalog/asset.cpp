#include "models/catalog/asset.h"

namespace quillet::models {

std::string_view asset_type_name(AssetType type) {
  switch (type) {
    case AssetType::Unknown: return "unknown";
    case AssetType::Image: return "image";
    case AssetType::Video: return "video";
    case AssetType::Vector: return "vector";
  }
  return "unknown";
}

std::string_view asset_file_role_name(AssetFileRole role) {
  switch (role) {
    case AssetFileRole::Main: return "main";
    case AssetFileRole::Preview: return "preview";
    case AssetFileRole::Source: return "source";
    case AssetFileRole::Release: return "release";
    case AssetFileRole::Alternate: return "alternate";
  }
  return "main";
}

}  // namespace quillet::models
