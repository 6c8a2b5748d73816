#pragma once
// STAND-INS for two catalog records that the catalog-records branch owns. They live
// in their own namespace so that nothing clashes when both branches meet; at
// integration the automation records switch to quillet::models::AssetType
// (models/catalog/asset.h) and quillet::models::AssetMetadata
// (models/catalog/asset_metadata.h) and this header goes away.

#include <string>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet::stand_in {

enum class AssetType { Unknown, Image, Video, Vector };
QUILLET_JSON_ENUM(AssetType);

struct AssetMetadata {
  std::string assetId;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;

  bool operator==(const AssetMetadata&) const = default;
};
QUILLET_JSON_RECORD(AssetMetadata);

}  // namespace quillet::stand_in
