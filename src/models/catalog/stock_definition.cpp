/*
 * Maps a stock definition to its JSON keys, for reading and writing alike.
 */
#include "models/catalog/stock_definition.h"

#include "lib/json/record.h"

namespace quillet::models {

// Four keys may be missing on reading: currentSubject, aliases, builtIn and stockPolicyOverrides.
// hidden is not among them, although its member starts as false just like built_in.
QUILLET_JSON_RECORD_DEFINE(StockDefinition,
    field<&Self::name>("name"),
    field<&Self::title>("title"),
    field<&Self::current_subject>("currentSubject").defaulted(),
    field<&Self::aliases>("aliases").defaulted(),
    field<&Self::built_in>("builtIn").defaulted(),
    field<&Self::icon>("icon"),
    field<&Self::contributor_link>("contributorLink"),
    field<&Self::hidden>("hidden"),
    field<&Self::max_number_keywords>("maxNumberKeywords"),
    field<&Self::max_number_chars_in_title>("maxNumberCharsInTitle"),
    field<&Self::max_number_chars_in_desc>("maxNumberCharsInDesc"),
    field<&Self::metadata_check_rule_set_raw>("metadataCheckRuleSetRaw"),
    field<&Self::additional_props_values>("additionalPropsValues"),
    field<&Self::stock_policy_overrides>("stockPolicyOverrides").defaulted());

}  // namespace quillet::models
