/*
 * Pulls the metadata sets, the general title, description and keywords, and single markers out of
 * a document's JSON. Both set readers locate their data through ims_props_sets_object, but
 * ims_props_metadata_sets parses raw_json afresh while ims_props_general_metadata walks the
 * already parsed root. Single values then go through the tolerant rules of ims_values, so an oddly
 * typed entry yields text or nothing instead of an error.
 */
#include "models/catalog/ims_props.h"

#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "models/catalog/ims_values.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(ImsPropsInfo,
    field<&Self::path>("path"),
    field<&Self::asset_id>("assetId"),
    field<&Self::switched_type>("switchedType"),
    field<&Self::metadata_set_names>("metadataSetNames"),
    field<&Self::markers>("markers"),
    field<&Self::updated_at>("updatedAt"),
    field<&Self::modified_at_utc>("modifiedAtUtc"),
    field<&Self::content_hash>("contentHash"),
    field<&Self::account_id>("accountId"),
    field<&Self::primary_common>("primaryCommon"));

// The result points into `root`, so it is valid only while that value lives unchanged.
const json::Object* ims_props_sets_object(const json::Value& root) {
  const json::Value* sets = root.find("props");
  if (!sets || !sets->is_object()) sets = root.find("metadataSets");
  return sets ? sets->if_object() : nullptr;
}

namespace {

// The compact text of a value; "{}" for one without a JSON form.
std::string compact_or_empty_object(const json::Value& value) {
  json::Writer w;
  w.value(value);
  return w.ok() ? w.take() : std::string("{}");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ims_props_metadata_sets(const ImsPropsDocument& document) {
  std::vector<std::pair<std::string, std::string>> out;
  Result<json::Value> root = json::parse_json_value(document.raw_json);
  // Text that fails to parse and a document without a sets object both come back as an empty list.
  if (!root.ok()) return out;
  const json::Object* sets = ims_props_sets_object(*root);
  if (!sets) return out;
  for (const auto& [name, value] : *sets) out.emplace_back(name, compact_or_empty_object(value));
  return out;
}

std::optional<AssetMetadata> ims_props_general_metadata(const ImsPropsDocument& document,
                                                        std::string_view asset_id) {
  const json::Object* sets = ims_props_sets_object(document.root);
  const json::Value* general = sets ? sets->find("") : nullptr;
  if (!general || !general->is_object()) return std::nullopt;
  AssetMetadata m;
  m.asset_id = std::string(asset_id);
  // A missing or null title becomes empty text, and a numeric one such as 12 becomes "12".
  m.title = ims_value_as_text(general->find("title")).value_or("");
  m.description = ims_value_as_text(general->find("description")).value_or("");
  m.keywords = ims_value_as_list(general->find("keywords"));
  return m;
}

std::optional<ImsMarker> parse_ims_marker(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  std::optional<std::string> name = ims_value_as_text(element.find("name"));
  // The trimmed copy serves this test alone: " Sale " keeps its spaces, while a name of spaces
  // only is refused.
  if (!name || trim_unicode_whitespace(*name).empty()) return std::nullopt;
  ImsMarker m;
  m.name = std::move(*name);
  m.subject = ims_value_as_text(element.find("subject"));
  m.at = ims_value_as_text(element.find("at"));
  if (const json::Value* data = element.find("data")) m.data = *data;
  m.raw_json = compact_or_empty_object(element);
  return m;
}

}  // namespace quillet::models
