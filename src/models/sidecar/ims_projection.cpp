/*
 * Turns one stored metadata set into a draft whose fields each carry a flag, true when the field
 * follows the asset's fallback value and false when it holds the set's own. The set is first
 * wrapped in a view that settles its mode once, and the slot helpers then apply that mode to one
 * key at a time. Agency properties take another path: the set name is resolved through the alias
 * map, and the stock found that way decides which members are read. The overloads taking stock
 * definitions build that map and hand over to those taking the map.
 */
#include "models/sidecar/ims_projection.h"

#include <algorithm>

#include "models/catalog/ims_values.h"
#include "models/catalog/stock_agencies.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet::models {

namespace {

// What the set says about its fields: override mode (a `quilletOverrides` array,
// whose string items name the explicit fields) or comparison mode.
struct SetView {
  // Borrowed, not owned, so a view must not outlive the object it was made from. Null stands for
  // no set, and member() then finds nothing.
  const json::Object* set = nullptr;
  bool override_mode = false;
  std::vector<std::string> overrides;

  const json::Value* member(std::string_view key) const { return set ? set->find(key) : nullptr; }
  bool listed(std::string_view key) const {
    return std::find(overrides.begin(), overrides.end(), key) != overrides.end();
  }
};

SetView view_of(const json::Object* set) {
  SetView v;
  v.set = set;
  if (!set) return v;
  // An empty array still switches to override mode, which makes every slot follow its fallback. A
  // member of another type leaves comparison mode on.
  if (const json::Value* list = set->find("quilletOverrides"); list && list->is_array()) {
    v.override_mode = true;
    for (const json::Value& item : list->as_array())
      if (item.is_string()) v.overrides.push_back(item.as_string());
  }
  return v;
}

TextFieldSlot text_slot(const SetView& v, std::string_view key, const std::string& fallback) {
  if (!v.set) return {true, fallback};
  std::optional<std::string> value = ims_value_as_text(v.member(key));
  // A listed key for which the set has no text becomes an explicit empty string, so an override
  // can blank a title. In optional_text_slot the same case gives an explicit unset value instead.
  if (v.override_mode) {
    if (v.listed(key)) return {false, value.value_or(std::string())};
    return {true, fallback};
  }
  if (!value || *value == fallback) return {true, fallback};
  return {false, std::move(*value)};
}

ListFieldSlot list_slot(const SetView& v, std::string_view key, const std::vector<std::string>& fallback) {
  if (!v.set) return {true, fallback};
  std::vector<std::string> value = ims_value_as_list(v.member(key));
  if (v.override_mode) {
    if (v.listed(key)) return {false, std::move(value)};
    return {true, fallback};
  }
  // An empty list counts as no value here, so only a key named in the overrides can make a list
  // explicitly empty. Order matters in the comparison: {a, b} against a fallback of {b, a} is
  // explicit.
  if (value.empty() || value == fallback) return {true, fallback};
  return {false, std::move(value)};
}

OptionalTextFieldSlot optional_text_slot(const SetView& v, std::string_view key,
                                         const std::optional<std::string>& fallback) {
  if (!v.set) return {true, fallback};
  std::optional<std::string> value = ims_value_as_text(v.member(key));
  if (v.override_mode) {
    if (v.listed(key)) return {false, std::move(value)};
    return {true, fallback};
  }
  // Without a fallback value there is nothing to equal, so whatever text the set holds becomes
  // explicit.
  if (!value || (fallback && *fallback == *value)) return {true, fallback};
  return {false, std::move(value)};
}

FlagFieldSlot flag_slot(const SetView& v, std::string_view key, std::optional<bool> fallback_flag) {
  // An unset fallback counts as false: in comparison mode a stored false then follows it, while a
  // stored true is explicit.
  const bool fallback = fallback_flag.value_or(false);
  const json::Value* member = v.member(key);
  // This test stands before the mode check, so a flag that is listed in the overrides but missing
  // from the set still follows the fallback, unlike a listed text or list.
  if (!member) return {true, fallback};
  const bool value = ims_value_as_flag(member).value_or(false);
  if (v.override_mode) {
    if (v.listed(key)) return {false, value};
    return {true, fallback};
  }
  return {value == fallback, value};
}

}  // namespace

MetadataSetExtraProps project_stock_extras(const json::Object* set, std::string_view set_name,
                                           const std::vector<StockDefinition>& stock_definitions) {
  return project_stock_extras(set, set_name, build_stock_alias_map(stock_definitions));
}

MetadataSetExtraProps project_stock_extras(const json::Object* set, std::string_view set_name,
                                           const StockAliasMap& stock_aliases) {
  const std::string stock = canonical_stock_name(stock_aliases, set_name);
  auto member = [&](std::string_view key) -> const json::Value* { return set ? set->find(key) : nullptr; };
  MetadataSetExtraProps extra;
  // Members that belong to another agency's case are ignored even when the set holds them, and the
  // matching fields stay as the new record has them.
  switch (stock_agency_set_extras(stock)) {
    case AgencySetExtras::price_audio_looped:
      extra.price = ims_value_as_integer(member("price"));
      extra.includes_audio = ims_value_as_strict_bool(member("includesAudio")).value_or(false);
      extra.looped = ims_value_as_strict_bool(member("looped")).value_or(false);
      break;
    case AgencySetExtras::case_number:
      extra.case_number = ims_value_as_integer(member("caseNumber"));
      break;
    case AgencySetExtras::fictional_models:
      extra.fictional_models = ims_value_as_strict_bool(member("fictionalModels")).value_or(false);
      break;
    case AgencySetExtras::extended_licenses:
      // A licence that is missing or not a strict boolean counts as true, the reverse of the flags
      // above. A set holding only licensePEl = false gives true, false, true.
      extra.license_w_el = ims_value_as_strict_bool(member("licenseWEl")).value_or(true);
      extra.license_p_el = ims_value_as_strict_bool(member("licensePEl")).value_or(true);
      extra.license_sr_el = ims_value_as_strict_bool(member("licenseSREl")).value_or(true);
      extra.license_sr_el_price = ims_value_as_integer(member("licenseSRElPrice"));
      break;
    case AgencySetExtras::none:
      break;
  }
  return extra;
}

MetadataSetDraft project_ims_props_to_metadata(const json::Object* set, std::string_view asset_id,
                                               std::string_view set_name, const AssetMetadata& fallback,
                                               const CommonMetadata& fallback_common,
                                               const std::vector<StockDefinition>& stock_definitions) {
  return project_ims_props_to_metadata(set, asset_id, set_name, fallback, fallback_common,
                                       build_stock_alias_map(stock_definitions));
}

MetadataSetDraft project_ims_props_to_metadata(const json::Object* set, std::string_view asset_id,
                                               std::string_view set_name, const AssetMetadata& fallback,
                                               const CommonMetadata& fallback_common,
                                               const StockAliasMap& stock_aliases) {
  const SetView v = view_of(set);
  MetadataSetDraft d;
  d.asset_id = std::string(asset_id);
  d.metadata_set = std::string(set_name);
  d.title = text_slot(v, "title", fallback.title);
  d.description = text_slot(v, "description", fallback.description);
  d.keywords = list_slot(v, "keywords", fallback.keywords);
  d.country = optional_text_slot(v, "country", fallback_common.country);
  d.categories = list_slot(v, "categories", fallback_common.categories);
  d.mature = flag_slot(v, "mature", fallback_common.mature);
  d.editorial = flag_slot(v, "editorial", fallback_common.editorial);
  d.ai_generated = flag_slot(v, "aiGenerated", fallback_common.ai_generated);
  d.render3d = flag_slot(v, "render3d", fallback_common.render3d);
  // This slot can be replaced below. With a fallback of true and a stored false it comes out here
  // as explicit false, which the Adobe Stock rule turns into following true.
  d.as_illustration = flag_slot(v, "asIllustration", fallback_common.as_illustration);
  d.date_taken = optional_text_slot(v, "dateTaken", fallback_common.date_taken);

  // An Adobe Stock set that ImStocker wrote with fictional models and without the
  // illustration flag still describes an illustration when the asset is one.
  if (set && !v.override_mode && stock_agency_named(set_name) == StockAgency::adobestock &&
      fallback_common.as_illustration.value_or(false) &&
      ims_value_as_flag(v.member("fictionalModels")) == std::optional<bool>(true) &&
      ims_value_as_flag(v.member("asIllustration")) == std::optional<bool>(false))
    d.as_illustration = {true, true};

  // Gets the raw set and not the view, so the override list has no say over agency properties.
  d.extra = project_stock_extras(set, set_name, stock_aliases);
  return d;
}

}  // namespace quillet::models
