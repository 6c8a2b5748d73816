#pragma once
// Writing the program's metadata into ImStocker `.ims-props` documents without
// taking them over: the parsed document is edited in place, only the keys the
// program owns change, every other key keeps its value and place (a new key goes
// to the end of its object), and the file is replaced whole, never torn.
//
// Error texts are coded ("imsPropsRootObject", ...) or plain, as each function
// says. After an error a document may hold the keys written before it; the caller
// discards it.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/file_io.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/catalog/stock_definition.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet::sidecars::quillet_sidecar {

// Writes one metadata set of an asset into the document's sets object (made when
// missing): the eleven field keys, each the slot's own value when the slot is not
// auto (its key then listed in `quilletOverrides`, field order) or else the
// inherited one; `releases` only when the set has none yet; then the extras of
// the stock the set name resolves to (pond5, shutterstock, adobestock,
// dreamstime). A root that is not an object: "imsPropsRootObject".
Status compose_ims_props_json(json::Value& document, std::string_view set_name, const models::AssetMetadata& metadata,
                              const std::optional<models::CommonMetadata>& common,
                              const models::MetadataSetDraft& draft,
                              const std::vector<models::StockDefinition>& stock_definitions);
Status compose_ims_props_json(json::Value& document, std::string_view set_name, const models::AssetMetadata& metadata,
                              const std::optional<models::CommonMetadata>& common,
                              const models::MetadataSetDraft& draft, const models::StockAliasMap& stock_aliases);

// The general set's title, description and keywords.
Status write_ims_props_text_fields(json::Value& document, const models::AssetMetadata& metadata);
// The general set's country, flags, categories, releases, release details and date
// taken; `aiGeneratedPeople` and `loopedVideo` go to the "adobestock" and "pond5"
// sets as `fictionalModels` and `looped` (true creates the set, false and unset
// touch only a set that exists). `alphaChannel` is never written.
Status write_ims_props_common_fields(json::Value& document, const models::CommonMetadata& common);

// The general set (the sets object's entry ""), made when missing or not an
// object. Guards: "imsPropsContainerObject|props" (or metadataSets),
// "imsPropsPrimarySetObject".
Result<json::Object*> ensure_general_set(json::Object& root);
// The named set, made when missing or not an object. Guards: "imsPropsSetsInvalid",
// "imsPropsSetInvalid".
Result<json::Object*> ensure_set_object(json::Object& root, std::string_view set_name);

// A value writes a boolean or string; an unset one writes null only over a key the
// object already has.
void set_optional_flag(json::Object& object, std::string_view key, std::optional<bool> value);
void set_optional_text(json::Object& object, std::string_view key, const std::optional<std::string>& value);

// The document with its keys in the written order: the root's known keys first,
// each set object's 21 keys, each marker's data, at, name, subject; other keys
// after them in their own order. A document that is not an object is returned
// unchanged.
json::Value ims_props_written_order(const json::Value& document);

// Writes the document, ordered and compact, over the file at `path`, the sidecar of
// the file `beside`, no more readable than it nor than the file it replaces
// (sidecar_mode_rewriting), through replace_file_atomically, its folder made first
// (replace-grade steps of `io`). A
// path without a parent folder: "imsPropsNoParent|<path>"; a folder that cannot be
// made: "<folder>: <system text>".
Status write_ims_props_file(FileIo& io, const std::filesystem::path& path, const std::filesystem::path& beside,
                            const json::Value& document);

}  // namespace quillet::sidecars::quillet_sidecar
