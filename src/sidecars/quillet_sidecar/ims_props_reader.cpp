/*
 * Turns the bytes of one `.ims-props` file into an `ImsPropsDocument`, or into warnings for an
 * asset whose catalogued file cannot be used. `read_ims_props` checks UTF-8, JSON and the root's
 * type in that order and stops at the first failure; after that it fills what it can.
 * `ims_props_general_common` needs only a parsed root, so it also serves callers that hold a
 * document but no file. `read_catalogued_ims_props` turns a failed read into a warning, so the
 * caller can go on without the file's values.
 */
#include "sidecars/quillet_sidecar/ims_props_reader.h"

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/fnv1a.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "models/catalog/ims_values.h"
#include "models/catalog/stock_agencies.h"
#include "platform/fs.h"

namespace quillet::sidecars::quillet_sidecar {

namespace {

using models::ims_value_as_flag;
using models::ims_value_as_text;

// A JSON boolean of the stock set `name` (looked up by exact key) under `key`.
std::optional<bool> stock_set_bool(const json::Object& sets, std::string_view name, std::string_view key) {
  // A missing set, a set that is not an object and a value that is not a boolean all give the same
  // answer, none.
  const json::Value* set = sets.find(name);
  return set && set->is_object() ? models::ims_value_as_strict_bool(set->find(key)) : std::nullopt;
}

std::optional<models::ReleaseDetails> release_details_of(const json::Value& general) {
  models::ReleaseDetails r;
  r.release_type = ims_value_as_text(general.find("releaseType"));
  r.shoot_date = ims_value_as_text(general.find("shootDate"));
  r.model_first_name = ims_value_as_text(general.find("modelFirstName"));
  r.model_last_name = ims_value_as_text(general.find("modelLastName"));
  r.model_gender = ims_value_as_text(general.find("modelGender"));
  r.model_birthdate = ims_value_as_text(general.find("modelBirthdate"));
  r.model_ethnicity = ims_value_as_text(general.find("modelEthnicity"));
  r.property_name = ims_value_as_text(general.find("propertyName"));
  r.property_owner = ims_value_as_text(general.find("propertyOwner"));
  r.release_form = ims_value_as_text(general.find("releaseForm"));
  // One detail is enough to keep the record: with only `shootDate` present the result has nine
  // unset fields, while ten unset ones give none.
  if (r == models::ReleaseDetails{}) return std::nullopt;
  return r;
}

std::optional<std::string> account_id_of(const std::optional<std::string>& asset_id) {
  if (!asset_id) return std::nullopt;
  // The last colon counts: "a:b:42" gives "42", while "a:b", cut the same way, gives "b". "abc"
  // and "abc: " give none, since there is no colon or only white space after it.
  const size_t colon = asset_id->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string rest = trim_unicode_whitespace(std::string_view(*asset_id).substr(colon + 1));
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace

std::optional<models::CommonMetadata> ims_props_general_common(const json::Value& root) {
  const json::Object* sets = models::ims_props_sets_object(root);
  const json::Value* general = sets ? sets->find("") : nullptr;
  if (!general || !general->is_object()) return std::nullopt;
  models::CommonMetadata c;
  // Holds the general set alone, written anew, not the file's text. An empty general set still
  // gives metadata, with "{}" here.
  c.raw_json = json::write_compact(*general);
  // These two flags are read from the sibling stock sets because that is where
  // `write_ims_props_common_fields` puts them.
  c.ai_generated_people =
      stock_set_bool(*sets, models::stock_agency_id(models::StockAgency::adobestock), "fictionalModels");
  c.looped_video = stock_set_bool(*sets, models::stock_agency_id(models::StockAgency::pond5), "looped");
  c.country = ims_value_as_text(general->find("country"));
  c.mature = ims_value_as_flag(general->find("mature"));
  c.editorial = ims_value_as_flag(general->find("editorial"));
  c.ai_generated = ims_value_as_flag(general->find("aiGenerated"));
  c.render3d = ims_value_as_flag(general->find("render3d"));
  c.as_illustration = ims_value_as_flag(general->find("asIllustration"));
  c.categories = models::ims_value_as_list(general->find("categories"));
  if (const json::Value* releases = general->find("releases"); releases && releases->is_array())
    c.releases = releases->as_array();
  c.release = release_details_of(*general);
  c.date_taken = ims_value_as_text(general->find("dateTaken"));
  // Only a blank date is dropped; " 2024 " stays with its spaces, as the trimmed text serves just
  // for the test.
  if (c.date_taken && trim_unicode_whitespace(*c.date_taken).empty()) c.date_taken.reset();
  return c;
}

Result<models::ImsPropsDocument> read_ims_props(const std::filesystem::path& path) {
  const std::string shown = path_to_text(path);
  std::string bytes;
  if (int err = read_whole_file(path, bytes)) return Error{path_error_text(path, err)};
  // Tested before parsing, so that bad encoding gets its own code and a byte position.
  if (std::optional<size_t> bad = first_invalid_utf8(bytes))
    return fail_coded(err::imsPropsNotUtf8, fmt::format("{}: invalid UTF-8 sequence at byte {}", shown, *bad));
  Result<json::Value> parsed = json::parse_json_value(bytes);
  if (!parsed) return fail_coded(err::imsPropsInvalidJson, shown + ": " + parsed.error());
  if (!parsed->is_object()) return fail_coded(err::imsPropsRootObject, shown);

  models::ImsPropsDocument doc;
  // `root` refers into `parsed`, so the tree may move into `doc.root` only after the last read
  // through `root`.
  const json::Value& root = *parsed;
  doc.imstocker_asset_id = ims_value_as_text(root.find("assetId"));
  doc.switched_type = ims_value_as_text(root.find("switchedType"));
  // The names include "" when the file has a general set.
  if (const json::Object* sets = models::ims_props_sets_object(root))
    for (const auto& [name, value] : *sets) doc.metadata_set_names.push_back(name);
  if (const json::Value* markers = root.find("markers"); markers && markers->is_array())
    for (const json::Value& element : markers->as_array())
      if (std::optional<models::ImsMarker> m = models::parse_ims_marker(element)) doc.markers.push_back(std::move(*m));
  doc.common_metadata = ims_props_general_common(root);
  doc.updated_at = ims_value_as_text(root.find("updatedAt"));
  if (auto modified = platform::file_modified_time(path)) doc.modified_at_utc = rfc3339_utc_nanos(*modified);
  // Hashes the bytes as read, so a change of spacing alone changes the hash. It must come before
  // `bytes` is moved into `raw_json`.
  doc.content_hash = fnv1a_64_hex(bytes);
  doc.account_id = account_id_of(doc.imstocker_asset_id);
  doc.path = path_to_text(path);
  doc.raw_json = std::move(bytes);
  doc.root = std::move(*parsed);
  return doc;
}

CataloguedImsProps read_catalogued_ims_props(const models::Asset& asset, bool consult_ims_props) {
  CataloguedImsProps out;
  if (!consult_ims_props || !asset.ims_props_path) return out;
  const std::filesystem::path path = *asset.ims_props_path;
  // Tested first so that a missing file is reported as missing and not as unreadable.
  if (!platform::path_exists(path)) {
    out.warnings.push_back(asset.file_name + ": catalogued .ims-props is missing: " + *asset.ims_props_path);
    return out;
  }
  Result<models::ImsPropsDocument> doc = read_ims_props(path);
  if (!doc) {
    out.warnings.push_back(asset.file_name + ": cannot read .ims-props: " + doc.error());
    return out;
  }
  out.metadata = models::ims_props_general_metadata(*doc, asset.id);
  // The date goes with the metadata: when the file yields no general metadata, no date is given
  // either.
  if (out.metadata && doc->common_metadata) out.date_taken = doc->common_metadata->date_taken;
  return out;
}

}  // namespace quillet::sidecars::quillet_sidecar
