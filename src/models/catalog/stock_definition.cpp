#include "models/catalog/stock_definition.h"

#include "lib/json/record.h"
#include "models/catalog/raw_record.h"

namespace quillet::models {

namespace {
struct AiPart {
  static constexpr std::string_view description = "struct StockAiPolicyOverrides";
};
struct ContentPart {
  static constexpr std::string_view description = "struct StockContentPolicyOverrides";
};
struct FilePart {
  static constexpr std::string_view description = "struct StockFilePolicyOverrides";
};
struct TransferPart {
  static constexpr std::string_view description = "struct StockTransferPolicyOverrides";
};
}  // namespace

QUILLET_JSON_RECORD_DEFINE(StockPolicyOverrides,
    field<&Self::ai, std::optional<RawRecord<AiPart>>>("ai").defaulted().omit_when_none(),
    field<&Self::content, std::optional<RawRecord<ContentPart>>>("content").defaulted().omit_when_none(),
    field<&Self::file, std::optional<RawRecord<FilePart>>>("file").defaulted().omit_when_none(),
    field<&Self::transfer, std::optional<RawRecord<TransferPart>>>("transfer").defaulted().omit_when_none());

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
