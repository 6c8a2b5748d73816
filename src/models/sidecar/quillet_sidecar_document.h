#pragma once
// The asset's own sidecar document: a portable copy of what the catalog knows of
// one asset (identity, committed text, common metadata, metadata sets, markers and
// the definitions those refer to), kept as "<media file without extension>.quillet".
//
// Reading skips unknown keys at every level and refuses a repeated or missing
// required key with the reader's message and position. Writing leaves out what
// holds nothing (see the field notes), keeps an empty `common` object, and orders
// `metadataSets` by set name, byte for byte. The pretty text is the file form,
// the compact text the command result, the value tree the form documents are
// compared in.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/common_flags.h"
#include "models/catalog/metadata_set.h"
#include "models/catalog/release_details.h"
#include "models/catalog/sidecar_markers.h"
#include "models/catalog/status_definition.h"

namespace quillet::models {

inline constexpr std::string_view kQuilletSidecarSchema = "quillet-sidecar";
inline constexpr std::uint32_t kQuilletSidecarVersion = 1;

struct QuilletSidecarAsset {
  std::string id;              // the catalog asset's id, UUID text
  bool release_asset = false;  // written only when true

  bool operator==(const QuilletSidecarAsset&) const = default;
};
QUILLET_JSON_RECORD(QuilletSidecarAsset);

// The committed text metadata; each member written only when not empty.
struct QuilletSidecarMetadata {
  std::string title;
  std::string description;
  std::vector<std::string> keywords;  // order and duplicates kept

  bool operator==(const QuilletSidecarMetadata&) const = default;
};
QUILLET_JSON_RECORD(QuilletSidecarMetadata);

// The committed common metadata. Null reads as unset; only what is set (a list:
// what is not empty) is written.
struct QuilletSidecarCommon {
  std::optional<std::string> country;
  QUILLET_COMMON_FLAGS(QUILLET_COMMON_FLAG_MEMBER)
  std::vector<std::string> categories;
  std::vector<json::Value> releases;  // objects naming a release asset under "assetId"
  std::optional<ReleaseDetails> release;
  std::optional<std::string> date_taken;

  bool operator==(const QuilletSidecarCommon&) const = default;
};
QUILLET_JSON_RECORD(QuilletSidecarCommon);

// Definitions another catalog needs to understand the markers and sets; each list
// written only when not empty, the whole object only when one of them is not.
struct QuilletPortableDefinitions {
  std::vector<StatusDefinition> statuses;
  std::vector<MetadataSetDefinition> metadata_sets;

  bool operator==(const QuilletPortableDefinitions&) const = default;
};
QUILLET_JSON_RECORD(QuilletPortableDefinitions);

struct QuilletSidecarDocument {
  std::string schema{kQuilletSidecarSchema};
  std::uint32_t version = kQuilletSidecarVersion;
  QuilletSidecarAsset asset;
  QuilletSidecarMetadata metadata;
  std::optional<QuilletSidecarCommon> common;         // written when present, even empty
  std::map<std::string, json::Value> metadata_sets;  // by set name; a repeated name keeps the last value
  std::vector<QuilletSidecarMarker> markers;          // file order
  QuilletPortableDefinitions portable_definitions;

  bool operator==(const QuilletSidecarDocument&) const = default;
};
QUILLET_JSON_RECORD(QuilletSidecarDocument);

// The typed read of a sidecar's text (no byte-order mark). Does not validate.
Result<QuilletSidecarDocument> deserialize_quillet_sidecar_document(std::string_view bytes);

// The file form: two spaces of indentation, non-ASCII text as UTF-8, no final
// line break.
std::string serialize_quillet_sidecar_document(const QuilletSidecarDocument& document);
// The same members without any white space outside strings.
std::string serialize_quillet_sidecar_document_compact(const QuilletSidecarDocument& document);
// The same members as a value tree.
json::Value quillet_sidecar_document_value(const QuilletSidecarDocument& document);

// The schema, then the version, then the asset id (any usual UUID form); the
// first that fails gives its plain message.
Status validate_sidecar_document(const QuilletSidecarDocument& document);

// Run on the raw bytes before the typed read: a top-level `version` that is an
// integer above the supported one means a newer program wrote the file, refused
// as "profileNewer" with the path. Text that does not parse, and every other
// `version`, passes (the typed read reports those).
Status reject_newer_sidecar_version(const std::filesystem::path& path, std::string_view bytes);

// The committed common metadata as the sidecar carries it, and back (the row's
// raw JSON text is not carried and comes back empty).
QuilletSidecarCommon sidecar_common_of(const CommonMetadata& common);
CommonMetadata catalog_common_of(const QuilletSidecarCommon& common);

}  // namespace quillet::models
