/*
 * Maps direct transfer jobs, their items and their list rows to JSON, with keys written in the
 * order of the lines. The full job nests its items, while the list row replaces them with counts.
 */
#include "models/host_transfer/direct_transfer_jobs.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(DirectTransferJobItem,
    field<&Self::id>("id"),
    field<&Self::job_id>("jobId"),
    field<&Self::asset_id>("assetId"),
    field<&Self::local_path>("localPath"),
    field<&Self::remote_path>("remotePath"),
    field<&Self::state>("state"),
    field<&Self::transferred_bytes>("transferredBytes"),
    field<&Self::total_bytes>("totalBytes"),
    field<&Self::error>("error"));

// The title is stored beside the profile id, so renaming a profile does not alter the jobs already
// made.
QUILLET_JSON_RECORD_DEFINE(DirectTransferJob,
    field<&Self::id>("id"),
    field<&Self::profile_id>("profileId"),
    field<&Self::profile_title>("profileTitle"),
    field<&Self::state>("state"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::send_group_id>("sendGroupId"),
    field<&Self::items>("items"));

// The two outcome counts need not add up to itemCount: with five items, three completed and one
// failed, one is in some other state.
QUILLET_JSON_RECORD_DEFINE(DirectTransferJobSummary,
    field<&Self::id>("id"),
    field<&Self::profile_id>("profileId"),
    field<&Self::profile_title>("profileTitle"),
    field<&Self::state>("state"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::item_count>("itemCount"),
    field<&Self::completed_count>("completedCount"),
    field<&Self::failed_count>("failedCount"),
    field<&Self::send_group_id>("sendGroupId"));

}  // namespace quillet::models
