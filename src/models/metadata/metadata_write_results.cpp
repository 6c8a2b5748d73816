/*
 * Ties the write answer's success count and its error texts to JSON keys.
 */
#include "models/metadata/metadata_write_results.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(SuccessCountResult,
    field<&Self::success_count, json::Usize>("successCount"),
    field<&Self::errors>("errors"));

}  // namespace quillet::models
