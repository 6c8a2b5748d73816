#pragma once
// Value rules every metadata-set operation shares: when two set records are
// equal, which agency defaults a committed set receives, and the text a stored set
// document is kept as. Pure functions; the auto slots are filled by
// models::effective_metadata_set.

#include <optional>
#include <string>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/metadata_set_draft.h"

namespace quillet::db {

// Every slot (its auto flag and its value, auto or not) and the extra properties
// equal; the asset id and set name are not compared.
bool metadata_set_values_equal(const models::MetadataSetDraft& a, const models::MetadataSetDraft& b);

// A set named "dreamstime" (trimmed, ASCII case folded) whose stored document has
// no `licenseSRElPrice` member gets the price of the asset type (image and vector
// 300, video 1000); a "pond5" set of a video without a `price` member gets 50.
models::MetadataSetDraft apply_stock_set_defaults(models::MetadataSetDraft set, const json::Object* stored,
                                                  models::AssetType asset_type);

// The compact text of a stored set document. With `strip` (every set but the
// primary one) an object with a `quilletOverrides` array loses the members title,
// description and keywords that the array does not name; the order of the other
// members stays.
Result<std::string> stored_metadata_set_text(bool strip, const json::Value& document);

}  // namespace quillet::db
