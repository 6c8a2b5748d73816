#pragma once
// One stored metadata set (an ImStocker set, or a set the catalog stores in the
// same shape) seen as a metadata-set record whose fields either follow the
// asset's own values (`auto`) or hold the set's own.

#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/catalog/stock_definition.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet::models {

// The agency properties of a set: by the stock the set name resolves to through
// the definitions' names, subjects and aliases (the name itself when none does).
// Without a set object, dreamstime's three licences are still true.
MetadataSetExtraProps project_stock_extras(const json::Object* set, std::string_view set_name,
                                           const std::vector<StockDefinition>& stock_definitions);
MetadataSetExtraProps project_stock_extras(const json::Object* set, std::string_view set_name,
                                           const StockAliasMap& stock_aliases);

// The set as a record of `asset_id` and `set_name`. When the set's
// `quilletOverrides` is an array, the fields it names are explicit and the others
// follow the fallback values; without it a field is explicit only where the set
// holds a value that differs from the fallback. No set object: every field
// follows. Never fails.
MetadataSetDraft project_ims_props_to_metadata(const json::Object* set, std::string_view asset_id,
                                               std::string_view set_name, const AssetMetadata& fallback,
                                               const CommonMetadata& fallback_common,
                                               const std::vector<StockDefinition>& stock_definitions);
// The same with the alias map of the stock definitions built once by the caller,
// for projecting many sets.
MetadataSetDraft project_ims_props_to_metadata(const json::Object* set, std::string_view asset_id,
                                               std::string_view set_name, const AssetMetadata& fallback,
                                               const CommonMetadata& fallback_common,
                                               const StockAliasMap& stock_aliases);

}  // namespace quillet::models
