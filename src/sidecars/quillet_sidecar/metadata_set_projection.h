#pragma once
// The two forms of an asset's metadata set. The catalog stores a set as its
// native object: exactly what the `.ims-props` composer writes for the set. The
// asset's own sidecar holds it as a sidecar set object: fixed keys, and only the
// values the set overrides. These functions convert between them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/catalog/stock_definition.h"

namespace quillet::sidecars::quillet_sidecar {

// The record of a set: every field inherited from the asset's values, then each
// key of the sidecar set object that holds a value of its accepted type taken as
// the set's own (title, description, keywords, country, categories, the five
// flags, dateTaken, caseNumber, price, includesAudio, the dreamstime licences and
// licence price). No set object: everything inherited. One that is not an object:
// "Native metadata set '<name>' must be an object".
Result<models::MetadataSetDraft> read_native_set_object(std::string_view asset_id, std::string_view set_name,
                                                        const json::Value* set_object,
                                                        const models::AssetMetadata& metadata,
                                                        const models::CommonMetadata& common,
                                                        const std::vector<models::StockDefinition>& stock_definitions);

// The native object of a sidecar set object: the record of read_native_set_object
// composed over {"props":{}} and cut out under the set's name; a pond5 set also
// gets its `includesAudio`. Errors: those of the reading and the composer, or
// "Could not expand native metadata set '<name>'".
Result<json::Value> native_metadata_set_projection(std::string_view asset_id, std::string_view set_name,
                                                   const json::Value& set_object,
                                                   const models::AssetMetadata& metadata,
                                                   const models::CommonMetadata& common,
                                                   const std::vector<models::StockDefinition>& stock_definitions);

// The native object the composer writes for `draft` over {"props":{}}, finished
// like a projection; `missing_message` when the composer writes no such set.
Result<json::Value> compose_native_set_object(std::string_view set_name, const models::AssetMetadata& metadata,
                                              const models::CommonMetadata& common,
                                              const models::MetadataSetDraft& draft,
                                              const std::vector<models::StockDefinition>& stock_definitions,
                                              std::string_view missing_message);

// Sets "includesAudio" on the native object when the set name resolves to pond5.
void finish_native_set_projection(json::Value& native, std::string_view set_name, bool includes_audio,
                                  const std::vector<models::StockDefinition>& stock_definitions);

// The sidecar set object of a stored native set: the fields it overrides, then
// the extras of its stock (dreamstime licences always). None when the stored set
// is not an object or nothing would be written.
std::optional<json::Object> project_sidecar_metadata(std::string_view asset_id, std::string_view set_name,
                                                     const json::Value& stored, const models::AssetMetadata& metadata,
                                                     const models::CommonMetadata& common,
                                                     const std::vector<models::StockDefinition>& stock_definitions);

// One key of a sidecar set object into one slot: a string (text slot), an array of
// strings only (list slot), a string or null (optional text), a boolean (flag).
// Another type leaves the slot as it was; a taken value makes the slot explicit.
void read_text_slot(const json::Object& set, std::string_view key, models::TextFieldSlot& slot);
void read_list_slot(const json::Object& set, std::string_view key, models::ListFieldSlot& slot);
void read_optional_text_slot(const json::Object& set, std::string_view key, models::OptionalTextFieldSlot& slot);
void read_flag_slot(const json::Object& set, std::string_view key, models::FlagFieldSlot& slot);

}  // namespace quillet::sidecars::quillet_sidecar
