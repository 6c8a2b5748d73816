/*
 * Edits a parsed `.ims-props` tree in place and writes the result over the file. The compose and
 * write functions first require an object root, then get their set from `ensure_set_object` or
 * `ensure_general_set`, which share one rule for choosing the sets object, and store keys straight
 * into it. The document is the only state passed from one step to the next, so a caller may run
 * several edits on it before one write. Key order is settled at the end, in
 * `write_ims_props_file`, so the edits may insert keys in whatever order suits them.
 */
#include "sidecars/quillet_sidecar/ims_props_writer.h"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/helpers.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "models/catalog/stock_agencies.h"
#include "sidecars/quillet_sidecar/sidecar_mode.h"

namespace quillet::sidecars::quillet_sidecar {

namespace {

using models::CommonMetadata;

constexpr std::array<std::string_view, 6> kRootOrder = {"assetId", "switchedType", "props",
                                                        "metadataSets", "markers", "updatedAt"};
// The array size must equal the number of names. A larger size would leave empty names at the end,
// and a key "" would then be moved forward with the listed ones. A key that is not listed, such as
// `releaseType` in the general set, is still written, after these.
constexpr std::array<std::string_view, 21> kSetOrder = {
    "title",          "description",     "keywords",  "country",      "mature",     "editorial",
    "aiGenerated",    "render3d",        "categories", "releases",    "dateTaken",  "asIllustration",
    "fictionalModels", "caseNumber",     "price",     "looped",       "licenseWEl", "licensePEl",
    "licenseSREl",    "licenseSRElPrice", "quilletOverrides"};
constexpr std::array<std::string_view, 4> kMarkerOrder = {"data", "at", "name", "subject"};

// Unset becomes null, so in `compose_ims_props_json` the key is present either way, unlike
// `set_optional_text`, which adds no key for an unset value.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value optional_integer(const std::optional<std::int64_t>& n) { return n ? json::Value(*n) : json::Value(); }

Error root_not_object() { return fail_code_only(err::imsPropsRootObject); }

// The object holding the sets: `props` when it is an object, else `metadataSets`
// when that is one, else `props` made a new empty object in its place.
std::pair<json::Value*, std::string_view> sets_container(json::Object& root) {
  // `props` wins when both are objects. The pointer leads into `root`, so edits through it change
  // the document; the name goes into the error text of `ensure_general_set`.
  if (json::Value* props = root.find("props"); props && props->is_object()) return {props, "props"};
  if (json::Value* sets = root.find("metadataSets"); sets && sets->is_object()) return {sets, "metadataSets"};
  return {&root.insert("props", json::Object{}), "props"};
}

// The entry of `sets` under `name`, made an empty object when it is not one.
json::Value& ensure_entry(json::Object& sets, std::string_view name) {
  // An entry of another type is replaced: `"pond5": 5` becomes `"pond5": {}`. An object is
  // returned with its keys untouched.
  json::Value* entry = sets.find(name);
  if (entry && entry->is_object()) return *entry;
  return sets.insert(std::string(name), json::Object{});
}

// No common metadata and an unset flag both count as false, so an inherited flag is stored in a
// set as true or false, never null.
bool flag_is_true(const std::optional<CommonMetadata>& common, std::optional<bool> CommonMetadata::*flag) {
  return common && ((*common).*flag).value_or(false);
}

// Sets a boolean in a stock set for a common flag: true makes the set; false and
// unset change only a set that already exists in the sets object.
Status carry_flag_to_stock_set(json::Object& root, std::string_view set_name, std::string_view key,
                               std::optional<bool> flag) {
  // Starting from an empty `props` object, true for "pond5" and "looped" gives
  // `{"pond5":{"looped":true}}`, while false or unset leaves it empty. When the flag is written,
  // unset is stored as false, not null.
  const bool on = flag.value_or(false);
  if (!on) {
    bool exists = false;
    for (std::string_view container : {"props", "metadataSets"}) {
      const json::Value* c = root.find(container);
      if (c && c->is_object() && c->as_object().contains(set_name)) exists = true;
    }
    if (!exists) return {};
  }
  json::Object* set = QTRY(ensure_set_object(root, set_name));
  set->insert(std::string(key), on);
  return {};
}

// Listed keys first, in list order, when present; the rest in their own order.
template <size_t N>
json::Object ordered(const json::Object& object, const std::array<std::string_view, N>& order) {
  json::Object out;
  out.reserve(object.size());
  // With the set order, the keys x, title, y, description come out as title, description, x, y.
  for (std::string_view key : order)
    if (const json::Value* v = object.find(key)) out.insert(std::string(key), *v);
  for (const auto& [key, value] : object)
    if (!out.contains(key)) out.insert(key, value);
  return out;
}

}  // namespace

// The result points into `root` and lives no longer than it does.
Result<json::Object*> ensure_general_set(json::Object& root) {
  auto [container, key] = sets_container(root);
  json::Object* sets = container->if_object();
  if (!sets) return fail_coded(err::imsPropsContainerObject, key);
  json::Object* general = ensure_entry(*sets, "").if_object();
  if (!general) return fail_code_only(err::imsPropsPrimarySetObject);
  return general;
}

// The name "" reaches the general set here too; only the error codes differ from
// `ensure_general_set`.
Result<json::Object*> ensure_set_object(json::Object& root, std::string_view set_name) {
  json::Object* sets = sets_container(root).first->if_object();
  if (!sets) return fail_code_only(err::imsPropsSetsInvalid);
  json::Object* set = ensure_entry(*sets, set_name).if_object();
  if (!set) return fail_code_only(err::imsPropsSetInvalid);
  return set;
}

// With `mature` unset, `"mature": true` becomes null, and an object without the key stays without
// it. This clears an old value but does not fill the file with nulls.
void set_optional_flag(json::Object& object, std::string_view key, std::optional<bool> value) {
  if (value)
    object.insert(std::string(key), *value);
  else if (json::Value* existing = object.find(key))
    *existing = json::Value();
}

void set_optional_text(json::Object& object, std::string_view key, const std::optional<std::string>& value) {
  if (value)
    object.insert(std::string(key), *value);
  else if (json::Value* existing = object.find(key))
    *existing = json::Value();
}

Status compose_ims_props_json(json::Value& document, std::string_view set_name, const models::AssetMetadata& metadata,
                              const std::optional<CommonMetadata>& common, const models::MetadataSetDraft& draft,
                              const std::vector<models::StockDefinition>& stock_definitions) {
  // Builds the alias map anew on each call; a caller that composes several sets can build it once
  // and use the other overload.
  return compose_ims_props_json(document, set_name, metadata, common, draft,
                                models::build_stock_alias_map(stock_definitions));
}

Status compose_ims_props_json(json::Value& document, std::string_view set_name, const models::AssetMetadata& metadata,
                              const std::optional<CommonMetadata>& common, const models::MetadataSetDraft& draft,
                              const models::StockAliasMap& stock_aliases) {
  json::Object* root = document.if_object();
  if (!root) return root_not_object();
  json::Object& set = *QTRY(ensure_set_object(*root, set_name));

  json::Array overrides;
  // A title slot holding "Sea" over an asset title "Beach" writes "Sea" and lists "title" in
  // `overrides` when it is not auto; when auto it writes "Beach" and lists nothing. The order of
  // the `put` and `flag` calls below is therefore the order of `quilletOverrides`.
  auto put = [&](std::string_view key, const auto& slot, json::Value own, json::Value inherited) {
    if (!slot.auto_) overrides.emplace_back(key);
    set.insert(std::string(key), slot.auto_ ? std::move(inherited) : std::move(own));
  };
  auto flag = [&](std::string_view key, const models::FlagFieldSlot& slot, std::optional<bool> CommonMetadata::*member) {
    put(key, slot, slot.value, flag_is_true(common, member));
  };
  put("title", draft.title, draft.title.value, metadata.title);
  put("description", draft.description, draft.description.value, metadata.description);
  put("keywords", draft.keywords, json::string_array(draft.keywords.value), json::string_array(metadata.keywords));
  put("country", draft.country, optional_text(draft.country.value), optional_text(common ? common->country : std::nullopt));
  flag("mature", draft.mature, &CommonMetadata::mature);
  flag("editorial", draft.editorial, &CommonMetadata::editorial);
  flag("aiGenerated", draft.ai_generated, &CommonMetadata::ai_generated);
  flag("render3d", draft.render3d, &CommonMetadata::render3d);
  put("categories", draft.categories, json::string_array(draft.categories.value),
      json::string_array(common ? common->categories : std::vector<std::string>{}));
  flag("asIllustration", draft.as_illustration, &CommonMetadata::as_illustration);
  put("dateTaken", draft.date_taken, optional_text(draft.date_taken.value),
      optional_text(common ? common->date_taken : std::nullopt));

  // Releases have no slot in the draft, so a list already in the set is kept, even an empty one;
  // the common releases only fill a gap.
  if (!set.contains("releases")) set.insert("releases", common ? json::Array(common->releases) : json::Array{});
  // Written even when empty, so names from an earlier composition do not linger once their slots
  // are auto again.
  set.insert("quilletOverrides", std::move(overrides));

  const models::MetadataSetExtraProps& extra = draft.extra;
  // The canonical name only selects the extras; the set itself stays under `set_name` as given.
  const std::string stock = models::canonical_stock_name(stock_aliases, set_name);
  switch (models::stock_agency_set_extras(stock)) {
    case models::AgencySetExtras::price_audio_looped:
      // Extras are written on each call, so an unset price replaces the one the set held with
      // null.
      set.insert("price", optional_integer(extra.price));
      set.insert("looped", flag_is_true(common, &CommonMetadata::looped_video));
      break;
    case models::AgencySetExtras::case_number:
      set.insert("caseNumber", optional_integer(extra.case_number));
      break;
    case models::AgencySetExtras::fictional_models:
      set.insert("fictionalModels", flag_is_true(common, &CommonMetadata::ai_generated_people));
      break;
    case models::AgencySetExtras::extended_licenses:
      set.insert("licenseWEl", extra.license_w_el);
      set.insert("licensePEl", extra.license_p_el);
      set.insert("licenseSREl", extra.license_sr_el);
      set.insert("licenseSRElPrice", optional_integer(extra.license_sr_el_price));
      break;
    case models::AgencySetExtras::none:
      break;
  }
  return {};
}

Status write_ims_props_text_fields(json::Value& document, const models::AssetMetadata& metadata) {
  json::Object* root = document.if_object();
  if (!root) return root_not_object();
  json::Object& general = *QTRY(ensure_general_set(*root));
  // These three are written unconditionally: an empty title stores "" and no keywords store an
  // empty list, over whatever the file held.
  general.insert("title", metadata.title);
  general.insert("description", metadata.description);
  general.insert("keywords", json::string_array(metadata.keywords));
  return {};
}

Status write_ims_props_common_fields(json::Value& document, const CommonMetadata& common) {
  json::Object* root = document.if_object();
  if (!root) return root_not_object();
  json::Object& general = *QTRY(ensure_general_set(*root));
  set_optional_text(general, "country", common.country);
  set_optional_flag(general, "mature", common.mature);
  set_optional_flag(general, "editorial", common.editorial);
  set_optional_flag(general, "aiGenerated", common.ai_generated);
  set_optional_flag(general, "render3d", common.render3d);
  set_optional_flag(general, "asIllustration", common.as_illustration);
  // An emptied list clears a value the file holds; nothing is added for none.
  if (!common.categories.empty() || general.contains("categories"))
    general.insert("categories", json::string_array(common.categories));
  // Same rule as for categories: an empty list replaces an existing one but adds no key.
  if (!common.releases.empty() || general.contains("releases")) general.insert("releases", json::Array(common.releases));
  // Without a release record the ten keys stay as the file has them. With one, each detail it
  // leaves unset turns an existing key to null, so a record with only `property_name` clears the
  // model fields present in the file.
  if (const std::optional<models::ReleaseDetails>& r = common.release) {
    set_optional_text(general, "releaseType", r->release_type);
    set_optional_text(general, "shootDate", r->shoot_date);
    set_optional_text(general, "modelFirstName", r->model_first_name);
    set_optional_text(general, "modelLastName", r->model_last_name);
    set_optional_text(general, "modelGender", r->model_gender);
    set_optional_text(general, "modelBirthdate", r->model_birthdate);
    set_optional_text(general, "modelEthnicity", r->model_ethnicity);
    set_optional_text(general, "propertyName", r->property_name);
    set_optional_text(general, "propertyOwner", r->property_owner);
    set_optional_text(general, "releaseForm", r->release_form);
  }
  set_optional_text(general, "dateTaken", common.date_taken);
  // The stock flags come after the last use of `general`, because carrying a true flag may add a
  // new set to the same sets object that holds the general set.
  QTRY(carry_flag_to_stock_set(*root, models::stock_agency_id(models::StockAgency::adobestock), "fictionalModels",
                               common.ai_generated_people));
  QTRY(carry_flag_to_stock_set(*root, models::stock_agency_id(models::StockAgency::pond5), "looped",
                               common.looped_video));
  return {};
}

json::Value ims_props_written_order(const json::Value& document) {
  const json::Object* root = document.if_object();
  if (!root) return document;
  // Works on a copy, so the caller's document keeps its own key order.
  json::Object copy = *root;
  for (std::string_view container : {"props", "metadataSets"}) {
    json::Value* sets = copy.find(container);
    if (!sets || !sets->is_object()) continue;
    // `ordered` builds a complete new object before the assignment replaces the one `o` points
    // into. The general set is an entry like the others and is ordered by the same list.
    for (auto& [name, set] : sets->as_object())
      if (const json::Object* o = set.if_object()) set = ordered(*o, kSetOrder);
  }
  if (json::Value* markers = copy.find("markers"); markers && markers->is_array()) {
    for (json::Value& marker : markers->as_array())
      if (const json::Object* o = marker.if_object()) marker = ordered(*o, kMarkerOrder);
  }
  return ordered(copy, kRootOrder);
}

Status write_ims_props_file(FileIo& io, const std::filesystem::path& path, const std::filesystem::path& beside,
                            const json::Value& document) {
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "a.ims-props" has an empty parent path and is refused here, before any
  // folder or file is made.
  if (parent.empty()) return Error{coded_error_str(err::imsPropsNoParent, path)};
  if (std::error_code ec = io.create_folders(parent, Durability::replace)) return Error{path_error_text(parent, ec)};
  json::Writer w;
  w.value(ims_props_written_order(document));
  // Checked before the replacement starts, so a document that cannot be serialized leaves the
  // existing file as it was; the folder may already have been made.
  if (!w.ok()) return Error{w.error()};
  // The mode is worked out before the call begins, while the file to be replaced is still at
  // `path` and its own permissions can count.
  return replace_file_atomically(io, path, w.str(), sidecar_mode_rewriting(beside, path));
}

}  // namespace quillet::sidecars::quillet_sidecar
