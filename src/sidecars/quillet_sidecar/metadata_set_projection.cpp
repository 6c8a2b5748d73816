/*
 * Converts metadata sets between the sidecar form and the native form, with a MetadataSetDraft as
 * the step between them. Towards native, read_native_set_object lays the sidecar's keys over an
 * inherited draft, and compose_native_set_object runs the composer on that draft and cuts the set
 * out. Towards the sidecar, project_sidecar_metadata reads the stored native set into a draft and
 * writes the slots whose auto_ flag is off. That flag is what separates a set's own value from an
 * inherited one, so both directions must treat it alike. Extras such as prices and licences have
 * no flag and are chosen by the stock's agency kind.
 */
#include "sidecars/quillet_sidecar/metadata_set_projection.h"

#include <cstdint>
#include <utility>

#include "lib/json/helpers.h"
#include "models/sidecar/ims_projection.h"
#include "models/catalog/ims_values.h"
#include "models/catalog/stock_agencies.h"
#include "models/sidecar/stock_aliases.h"
#include "sidecars/quillet_sidecar/ims_props_writer.h"

namespace quillet::sidecars::quillet_sidecar {

namespace {

// A value that gives no integer leaves `out` alone, so the number from the inherited draft stays.
void read_integer(const json::Object& set, std::string_view key, std::optional<std::int64_t>& out) {
  if (std::optional<std::int64_t> n = models::ims_value_as_integer(set.find(key))) out = n;
}

void read_bool(const json::Object& set, std::string_view key, bool& out) {
  if (const json::Value* v = set.find(key); v && v->is_bool()) out = v->as_bool();
}

// Tells a key stored as null from a missing one, a difference that an empty optional in the draft
// cannot show.
bool holds_null(const json::Value& stored, std::string_view key) {
  const json::Value* v = stored.find(key);
  return v && v->is_null();
}

}  // namespace

void read_text_slot(const json::Object& set, std::string_view key, models::TextFieldSlot& slot) {
  // The leading false is the slot's auto_ flag: the value now belongs to the set, even if it is an
  // empty string.
  if (const json::Value* v = set.find(key); v && v->is_string()) slot = {false, v->as_string()};
}

void read_list_slot(const json::Object& set, std::string_view key, models::ListFieldSlot& slot) {
  const json::Value* v = set.find(key);
  if (!v || !v->is_array()) return;
  std::vector<std::string> items;
  for (const json::Value& e : v->as_array()) {
    // One element of another type rejects the whole list: ["sea", 3] leaves the slot untouched and
    // does not yield ["sea"]. An empty array is accepted and makes the set's list explicitly
    // empty.
    if (!e.is_string()) return;
    items.push_back(e.as_string());
  }
  slot = {false, std::move(items)};
}

// Null is a value here: it says the set has explicitly none, while a missing key keeps the
// inherited one.
void read_optional_text_slot(const json::Object& set, std::string_view key, models::OptionalTextFieldSlot& slot) {
  const json::Value* v = set.find(key);
  if (v && v->is_string())
    slot = {false, v->as_string()};
  else if (v && v->is_null())
    slot = {false, std::nullopt};
}

void read_flag_slot(const json::Object& set, std::string_view key, models::FlagFieldSlot& slot) {
  if (const json::Value* v = set.find(key); v && v->is_bool()) slot = {false, v->as_bool()};
}

Result<models::MetadataSetDraft> read_native_set_object(std::string_view asset_id, std::string_view set_name,
                                                        const json::Value* set_object,
                                                        const models::AssetMetadata& metadata,
                                                        const models::CommonMetadata& common,
                                                        const std::vector<models::StockDefinition>& stock_definitions) {
  // Projecting from a null set gives the draft in which everything is inherited; the reads below
  // replace single slots of it.
  models::MetadataSetDraft d =
      models::project_ims_props_to_metadata(nullptr, asset_id, set_name, metadata, common, stock_definitions);
  // A null pointer means there is no set and is fine; a pointer to something other than an object
  // is the error below.
  if (!set_object) return d;
  const json::Object* set = set_object->if_object();
  if (!set) return Error{"Native metadata set '" + std::string(set_name) + "' must be an object"};
  read_text_slot(*set, "title", d.title);
  read_text_slot(*set, "description", d.description);
  read_list_slot(*set, "keywords", d.keywords);
  read_optional_text_slot(*set, "country", d.country);
  read_list_slot(*set, "categories", d.categories);
  read_flag_slot(*set, "mature", d.mature);
  read_flag_slot(*set, "editorial", d.editorial);
  read_flag_slot(*set, "aiGenerated", d.ai_generated);
  read_flag_slot(*set, "render3d", d.render3d);
  read_flag_slot(*set, "asIllustration", d.as_illustration);
  read_optional_text_slot(*set, "dateTaken", d.date_taken);
  // The extras are read whatever the stock is; which of them matter is left to the composing step.
  read_integer(*set, "caseNumber", d.extra.case_number);
  read_integer(*set, "price", d.extra.price);
  read_bool(*set, "includesAudio", d.extra.includes_audio);
  read_bool(*set, "licenseWEl", d.extra.license_w_el);
  read_bool(*set, "licensePEl", d.extra.license_p_el);
  read_bool(*set, "licenseSREl", d.extra.license_sr_el);
  read_integer(*set, "licenseSRElPrice", d.extra.license_sr_el_price);
  return d;
}

Result<json::Value> native_metadata_set_projection(std::string_view asset_id, std::string_view set_name,
                                                   const json::Value& set_object,
                                                   const models::AssetMetadata& metadata,
                                                   const models::CommonMetadata& common,
                                                   const std::vector<models::StockDefinition>& stock_definitions) {
  // The address of a reference is never null, so the "no set object" case cannot arise on this
  // path.
  const models::MetadataSetDraft draft =
      QTRY(read_native_set_object(asset_id, set_name, &set_object, metadata, common, stock_definitions));
  return compose_native_set_object(set_name, metadata, common, draft, stock_definitions,
                                   "Could not expand native metadata set '" + std::string(set_name) + "'");
}

Result<json::Value> compose_native_set_object(std::string_view set_name, const models::AssetMetadata& metadata,
                                              const models::CommonMetadata& common,
                                              const models::MetadataSetDraft& draft,
                                              const std::vector<models::StockDefinition>& stock_definitions,
                                              std::string_view missing_message) {
  // The composer edits an existing document, so it is given an empty "props" object to write the
  // set into.
  json::Value document(json::Object{{"props", json::Object{}}});
  QTRY(compose_ims_props_json(document, set_name, metadata, common, draft, stock_definitions));
  const json::Value* props = document.find("props");
  // Covers a missing "props", one that is not an object, and a set the composer did not write; all
  // three end in the caller's message.
  const json::Value* native = props && props->is_object() ? props->find(set_name) : nullptr;
  if (!native) return Error{std::string(missing_message)};
  // A copy is needed because `native` points into `document`, which ends with this function.
  json::Value out = *native;
  finish_native_set_projection(out, set_name, draft.extra.includes_audio, stock_definitions);
  return out;
}

void finish_native_set_projection(json::Value& native, std::string_view set_name, bool includes_audio,
                                  const std::vector<models::StockDefinition>& stock_definitions) {
  // The name goes through the alias map first, so a set stored under an alias is handled like its
  // stock.
  const std::string stock = models::canonical_stock_name(models::build_stock_alias_map(stock_definitions), set_name);
  // The flag is written whether true or false, while project_sidecar_metadata writes it only when
  // true. A native value that is not an object is left as it is.
  if (models::stock_agency_set_extras(stock) == models::AgencySetExtras::price_audio_looped && native.is_object())
    native.as_object().insert("includesAudio", includes_audio);
}

std::optional<json::Object> project_sidecar_metadata(std::string_view asset_id, std::string_view set_name,
                                                     const json::Value& stored, const models::AssetMetadata& metadata,
                                                     const models::CommonMetadata& common,
                                                     const std::vector<models::StockDefinition>& stock_definitions) {
  const json::Object* set = stored.if_object();
  if (!set) return std::nullopt;
  // Built once and used twice: for the projection here and for the stock name that selects the
  // extras.
  const models::StockAliasMap aliases = models::build_stock_alias_map(stock_definitions);
  const models::MetadataSetDraft d =
      models::project_ims_props_to_metadata(set, asset_id, set_name, metadata, common, aliases);

  json::Object out;
  // An explicit "none" becomes null, which read_optional_text_slot reads back as explicit; leaving
  // the key out would turn it into an inherited value.
  auto optional_text = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
  // Inherited slots are skipped. A draft whose title alone is its own, "Harbour", gives
  // {"title":"Harbour"} before extras, and the other fields keep following the asset.
  if (!d.title.auto_) out.insert("title", d.title.value);
  if (!d.description.auto_) out.insert("description", d.description.value);
  if (!d.keywords.auto_) out.insert("keywords", json::string_array(d.keywords.value));
  if (!d.country.auto_) out.insert("country", optional_text(d.country.value));
  if (!d.categories.auto_) out.insert("categories", json::string_array(d.categories.value));
  if (!d.mature.auto_) out.insert("mature", d.mature.value);
  if (!d.editorial.auto_) out.insert("editorial", d.editorial.value);
  if (!d.ai_generated.auto_) out.insert("aiGenerated", d.ai_generated.value);
  if (!d.render3d.auto_) out.insert("render3d", d.render3d.value);
  if (!d.as_illustration.auto_) out.insert("asIllustration", d.as_illustration.value);
  if (!d.date_taken.auto_) out.insert("dateTaken", optional_text(d.date_taken.value));

  const models::MetadataSetExtraProps& e = d.extra;
  const std::string stock = models::canonical_stock_name(aliases, set_name);
  switch (models::stock_agency_set_extras(stock)) {
    case models::AgencySetExtras::extended_licenses:
      // These three are written even when false, so a set of this kind is never empty at the end
      // and always gives an object.
      out.insert("licenseWEl", e.license_w_el);
      out.insert("licensePEl", e.license_p_el);
      out.insert("licenseSREl", e.license_sr_el);
      // Three outcomes: a number is written as it is, a stored null stays null, and otherwise the
      // key is left out.
      if (e.license_sr_el_price)
        out.insert("licenseSRElPrice", *e.license_sr_el_price);
      else if (holds_null(stored, "licenseSRElPrice"))
        out.insert("licenseSRElPrice", nullptr);
      break;
    case models::AgencySetExtras::case_number:
      // Unlike the two prices, a stored null is not carried over here.
      if (e.case_number) out.insert("caseNumber", *e.case_number);
      break;
    case models::AgencySetExtras::price_audio_looped:
      if (e.price)
        out.insert("price", *e.price);
      else if (holds_null(stored, "price"))
        out.insert("price", nullptr);
      if (e.includes_audio) out.insert("includesAudio", true);
      break;
    case models::AgencySetExtras::fictional_models:
    case models::AgencySetExtras::none:
      break;
  }
  // A set that overrides nothing gives no object at all, not an empty one.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quillet::sidecars::quillet_sidecar
