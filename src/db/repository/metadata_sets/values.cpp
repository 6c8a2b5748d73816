/*
 * Decides what a metadata set holds when it is committed and what text is stored for it. Defaults
 * depend on two inputs: the typed draft, and the stored JSON object, which tells whether a price
 * was ever written. Nothing here touches the database or keeps state, so results depend on the
 * arguments alone.
 */
#include "db/repository/metadata_sets/values.h"

#include <algorithm>

#include "lib/json/write.h"
#include "lib/text.h"
#include "models/catalog/stock_agencies.h"

namespace quillet::db {

bool metadata_set_values_equal(const models::MetadataSetDraft& a, const models::MetadataSetDraft& b) {
  return a.title == b.title && a.description == b.description && a.keywords == b.keywords &&
         a.country == b.country && a.categories == b.categories && a.mature == b.mature &&
         a.editorial == b.editorial && a.ai_generated == b.ai_generated && a.render3d == b.render3d &&
         a.as_illustration == b.as_illustration && a.date_taken == b.date_taken && a.extra == b.extra;
}

models::MetadataSetDraft apply_stock_set_defaults(models::MetadataSetDraft set, const json::Object* stored,
                                                  models::AssetType asset_type) {
  const models::AgencySetExtras extras =
      models::stock_agency_set_extras(ascii_lower(trim_unicode_whitespace(set.metadata_set)));
  // Only the presence of the key counts, not its value, and a null `stored` counts as having no
  // members, so defaults then apply.
  auto has = [&](std::string_view key) { return stored && stored->contains(key); };
  // The stored document decides, not the draft: without the member, a price already in `set.extra`
  // is overwritten, or cleared for an unknown asset type.
  if (extras == models::AgencySetExtras::extended_licenses && !has("licenseSRElPrice")) {
    switch (asset_type) {
      case models::AssetType::Image:
      case models::AssetType::Vector:
        set.extra.license_sr_el_price = 300;
        break;
      case models::AssetType::Video:
        set.extra.license_sr_el_price = 1000;
        break;
      case models::AssetType::Unknown:
        set.extra.license_sr_el_price.reset();
        break;
    }
  } else if (extras == models::AgencySetExtras::price_audio_looped && asset_type == models::AssetType::Video &&
             !has("price")) {
    set.extra.price = 50;
  }
  return set;
}

Result<std::string> stored_metadata_set_text(bool strip, const json::Value& document) {
  json::Value copy = document;
  if (strip) {
    if (json::Object* object = copy.if_object()) {
      const json::Value* overrides = object->find("quilletOverrides");
      if (overrides && overrides->is_array()) {
        const json::Array& names = overrides->as_array();
        // Names are gathered first and erased afterwards, because `names` refers into the very
        // object that erasing changes. With ["title"], description and keywords go; with [], all
        // three go; without an array, nothing does.
        std::vector<std::string_view> drop;
        for (std::string_view field : {"title", "description", "keywords"}) {
          const bool named = std::any_of(names.begin(), names.end(), [&](const json::Value& item) {
            return item.is_string() && item.as_string() == field;
          });
          if (!named) drop.push_back(field);
        }
        for (std::string_view field : drop) object->erase(field);
      }
    }
  }
  return json::write_compact(copy);
}

}  // namespace quillet::db
