/*
 * Maps the commit answer to JSON; successCount is a separate field, so its writer must keep it
 * equal to the number of committedIds.
 */
#include "models/metadata/draft_commit_result.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(DraftCommitResult,
    field<&Self::success_count>("successCount"),
    field<&Self::committed_ids>("committedIds"),
    field<&Self::errors>("errors"));

}  // namespace quillet::models
