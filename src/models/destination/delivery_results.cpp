/*
 * Ties the result and receipt structs to their JSON keys and parses both documents from text. The
 * tables nest, so one read of a receipt fills its result, the items and their remotes. Schema,
 * version and the size limits are not compared here; that is left to whoever calls the two
 * readers.
 */
#include "models/destination/delivery_results.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(ResultRemote,
    field<&Self::asset_id>("assetId"),
    field<&Self::asset_uuid>("assetUuid"),
    field<&Self::page>("page"),
    field<&Self::postcondition>("postcondition"));

// Only the two lists may be missing and then read as empty; an item without a state is refused.
QUILLET_JSON_RECORD_DEFINE(ResultItem,
    field<&Self::asset_id>("assetId"),
    field<&Self::state>("state"),
    field<&Self::errors>("errors").defaulted(),
    field<&Self::warnings>("warnings").defaulted(),
    field<&Self::remote>("remote"));

QUILLET_JSON_RECORD_DEFINE(ResultDocument,
    field<&Self::schema>("schema"),
    field<&Self::version>("version"),
    field<&Self::job_id>("jobId"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::account_id>("accountId"),
    field<&Self::operation>("operation"),
    field<&Self::state>("state"),
    field<&Self::error>("error"),
    field<&Self::items>("items"));

// Strictness belongs to this level alone: the result inside still skips keys it does not know.
QUILLET_JSON_RECORD_DEFINE_WITH(Receipt, record_options().strict(),
    field<&Self::schema>("schema"),
    field<&Self::version>("version"),
    field<&Self::applied>("applied"),
    field<&Self::result>("result"));

Result<ResultDocument> read_result_document(std::string_view text) { return json::from_text<ResultDocument>(text); }

Result<Receipt> read_receipt_document(std::string_view text) { return json::from_text<Receipt>(text); }

}  // namespace quillet::models
