#pragma once
// ImStocker `.ims-props` documents: the JSON sidecar another metadata tool keeps
// next to a media file, as its reader hands it to the catalog, and what the
// catalog shows of an imported one.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/sidecar_markers.h"

namespace quillet::models {

// One marker of a document, with its JSON text exactly as the file has it.
struct ImsPropsMarker {
  std::string name;
  std::optional<std::string> subject;
  std::optional<std::string> at;
  json::Value data;
  std::string raw_json;

  bool operator==(const ImsPropsMarker&) const = default;
};

// One `.ims-props` file as read.
struct ImsPropsDocument {
  std::string path;
  std::string raw_json;  // the document's JSON text
  std::optional<std::string> imstocker_asset_id;
  std::optional<std::string> switched_type;
  std::string modified_at_utc;  // of the file
  std::string content_hash;     // of the file
  std::optional<std::string> updated_at;
  std::optional<std::string> account_id;
  std::vector<std::string> metadata_set_names;
  std::vector<ImsPropsMarker> markers;
  std::optional<CommonMetadata> common_metadata;

  bool operator==(const ImsPropsDocument&) const = default;
};

// The document's metadata sets, in document order, as (set name, compact JSON
// text of the set's value): the members of the root's `props` object when it has
// one, else of its `metadataSets` object; none when the raw JSON is not an object
// or has neither.
std::vector<std::pair<std::string, std::string>> ims_props_metadata_sets(const ImsPropsDocument& document);

// What the catalog holds of an asset's imported `.ims-props` file.
struct ImsPropsInfo {
  std::string path;
  std::optional<std::string> asset_id;  // the ImStocker asset id
  std::optional<std::string> switched_type;
  std::vector<std::string> metadata_set_names;
  std::vector<ImsMarker> markers;
  std::optional<std::string> updated_at;
  std::string modified_at_utc;
  std::string content_hash;
  std::optional<std::string> account_id;
  std::optional<CommonMetadata> primary_common;

  bool operator==(const ImsPropsInfo&) const = default;
};
// Always all ten keys: path, assetId, switchedType, metadataSetNames, markers,
// updatedAt, modifiedAtUtc, contentHash, accountId, primaryCommon.
QUILLET_JSON_RECORD(ImsPropsInfo);

}  // namespace quillet::models
