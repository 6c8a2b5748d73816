#include "models/catalog/ims_props.h"

#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/json/write.h"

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

std::vector<std::pair<std::string, std::string>> ims_props_metadata_sets(const ImsPropsDocument& document) {
  std::vector<std::pair<std::string, std::string>> out;
  Result<json::Value> root = json::parse_json_value(document.raw_json);
  if (!root.ok() || !root->is_object()) return out;
  const json::Value* sets = root->find("props");
  if (!sets || !sets->is_object()) sets = root->find("metadataSets");
  if (!sets || !sets->is_object()) return out;
  for (const auto& [name, value] : sets->as_object()) {
    json::Writer w;
    w.value(value);
    out.emplace_back(name, w.ok() ? w.take() : std::string("{}"));
  }
  return out;
}

}  // namespace quillet::models
