#pragma once
// ImStocker `.ims-props` documents: the JSON sidecar another metadata tool keeps
// next to a media file, as its reader hands it to the catalog, and what the
// catalog shows of an imported one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/sidecar_markers.h"

namespace quillet::models {

// One `.ims-props` file as read. Its markers never carry an account label.
struct ImsPropsDocument {
  std::string path;
  std::string raw_json;  // the document's JSON text
  std::optional<std::string> imstocker_asset_id;  // root `assetId`
  std::optional<std::string> switched_type;
  std::string modified_at_utc;  // of the file, nine fractional digits; empty when unknown
  std::string content_hash;     // FNV-1a 64 of the file's bytes, 16 hex digits
  std::optional<std::string> updated_at;
  std::optional<std::string> account_id;  // the trimmed text after the last ":" of `assetId`
  std::vector<std::string> metadata_set_names;  // the sets object's keys, the general set's "" included
  std::vector<ImsMarker> markers;
  std::optional<CommonMetadata> common_metadata;  // from the general set; none without one
  json::Value root;                               // the whole parsed root object

  bool operator==(const ImsPropsDocument&) const = default;
};

// The object holding a document's metadata sets: the root's `props` when that is
// an object, else its `metadataSets` when that is one; none otherwise.
const json::Object* ims_props_sets_object(const json::Value& root);

// The document's metadata sets, in document order, as (set name, compact JSON
// text of the set's value), from the sets object of its raw JSON; none when the
// raw JSON is not an object or has no sets object.
std::vector<std::pair<std::string, std::string>> ims_props_metadata_sets(const ImsPropsDocument& document);

// The asset's title, description and keywords from the document's general set
// (the sets object's entry "" when it is an object), by the tolerant value rules,
// under `asset_id`; none without a general set.
std::optional<AssetMetadata> ims_props_general_metadata(const ImsPropsDocument& document,
                                                        std::string_view asset_id);

// One element of a document's `markers`: an object whose `name` reads as text
// with a non-white-space character (kept as read); `subject` and `at` by the text
// rule, `data` as it is (null when missing), no account label, and the element's
// compact JSON as its raw text. Anything else gives none.
std::optional<ImsMarker> parse_ims_marker(const json::Value& element);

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
