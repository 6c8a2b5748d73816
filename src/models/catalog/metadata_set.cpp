/*
 * Ties metadata-set definitions and rule settings to their JSON keys, and gathers definition names
 * into a set, so a name shared by two definitions comes back once.
 */
#include "models/catalog/metadata_set.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(MetadataSetDefinition,
    field<&Self::name>("name"),
    field<&Self::title>("title"),
    field<&Self::color>("color"));

QUILLET_JSON_RECORD_DEFINE(RuleSettings, field<&Self::readiness>("readiness"));

std::unordered_set<std::string> collect_metadata_set_names(
    const std::vector<MetadataSetDefinition>& definitions) {
  std::unordered_set<std::string> names;
  names.reserve(definitions.size());
  for (const auto& d : definitions) names.insert(d.name);
  return names;
}

}  // namespace quillet::models
