#include "models/catalog/metadata_set.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(MetadataSetDefinition,
    field<&Self::name>("name"),
    field<&Self::title>("title"),
    field<&Self::color>("color"));

QUILLET_JSON_RECORD_DEFINE(RuleSettings, field<&Self::readiness>("readiness"));

}  // namespace quillet::models
