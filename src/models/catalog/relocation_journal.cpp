/*
 * Reads a relocation journal from JSON text, keeping its plan as a plain JSON tree.
 */
#include "models/catalog/relocation_journal.h"

#include "lib/json/record.h"
#include "models/catalog/raw_record.h"

namespace quillet::models {

namespace {
// Supplies the wording of the type error given when plan is neither an object nor an array; it
// holds no plan data.
struct PlanPart {
  static constexpr std::string_view description = "struct RelocationPlan";
};
}  // namespace

QUILLET_JSON_RECORD_DEFINE(RelocationJournal,
    field<&Self::version>("version"),
    field<&Self::transaction_id>("transactionId"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::logical_asset_id>("logicalAssetId"),
    field<&Self::logical_file_name>("logicalFileName"),
    field<&Self::plan, RawRecord<PlanPart>>("plan"));

Result<RelocationJournal> read_relocation_journal_text(std::string_view text) {
  return json::from_text<RelocationJournal>(text);
}

}  // namespace quillet::models
