#pragma once
// An asset's metadata outside its metadata sets: title, description and keywords
// (`AssetMetadata`), and its common fields: country, eight content flags,
// categories, releases and the date taken (`CommonMetadataDraft` as the front end
// sends it, `CommonMetadata` as a row of the catalog is shown).

#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "models/catalog/common_flags.h"
#include "models/catalog/release_details.h"

namespace quillet::models {

struct AssetMetadata {
  std::string asset_id;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;

  bool operator==(const AssetMetadata&) const = default;
};
QUILLET_JSON_RECORD(AssetMetadata);

// Read only. Each flag is three-valued: true, false or not set.
struct CommonMetadataDraft {
  std::string asset_id;
  std::optional<std::string> country;
  QUILLET_COMMON_FLAGS(QUILLET_COMMON_FLAG_MEMBER)
  std::vector<std::string> categories;  // required although it follows optional fields
  std::optional<std::string> date_taken;

  bool operator==(const CommonMetadataDraft&) const = default;
};
QUILLET_JSON_RECORD(CommonMetadataDraft);

// Written only: the committed values, or the draft laid over them.
struct CommonMetadata {
  std::optional<std::string> country;
  QUILLET_COMMON_FLAGS(QUILLET_COMMON_FLAG_MEMBER)
  std::vector<std::string> categories;
  std::vector<json::Value> releases;  // each attached release as stored
  std::optional<ReleaseDetails> release;
  std::optional<std::string> date_taken;
  std::string raw_json;  // the row's JSON text, written as a string

  bool operator==(const CommonMetadata&) const = default;
};
QUILLET_JSON_RECORD(CommonMetadata);

}  // namespace quillet::models
