/*
 * Maps delivery jobs, their list rows, the queue state and the delivery preview to the JSON the
 * front end sees. Each table pairs a member with its camelCase key, and the order of the lines is
 * the order of the written keys. A job nests its items and a preview group nests its exclusions
 * and warnings, so a change to an inner table shows in the outer JSON too.
 */
#include "models/destination/destination_jobs.h"

#include "lib/json/record.h"

namespace quillet::models {

// The four remote fields are separate optionals, so an item can carry a remote page without a
// remote asset id.
QUILLET_JSON_RECORD_DEFINE(DestinationJobItem,
    field<&Self::id>("id"),
    field<&Self::job_id>("jobId"),
    field<&Self::asset_id>("assetId"),
    field<&Self::state>("state"),
    field<&Self::remote_asset_id>("remoteAssetId"),
    field<&Self::remote_upload_id>("remoteUploadId"),
    field<&Self::remote_page>("remotePage"),
    field<&Self::postcondition>("postcondition"),
    field<&Self::errors>("errors"),
    field<&Self::warnings>("warnings"));

// Absent batchName, useDescriptionAsTitle and sendGroupId are written as null, which keeps "not
// chosen" apart from an empty name or a plain false.
QUILLET_JSON_RECORD_DEFINE(DestinationJob,
    field<&Self::id>("id"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::account_id>("accountId"),
    field<&Self::account_label>("accountLabel"),
    field<&Self::connector_id>("connectorId"),
    field<&Self::connector_version>("connectorVersion"),
    field<&Self::operation>("operation"),
    field<&Self::submit_mode>("submitMode"),
    field<&Self::batch_name>("batchName"),
    field<&Self::use_description_as_title>("useDescriptionAsTitle"),
    field<&Self::send_group_id>("sendGroupId"),
    field<&Self::state>("state"),
    field<&Self::attempt>("attempt"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"),
    field<&Self::run_path>("runPath"),
    field<&Self::result_path>("resultPath"),
    field<&Self::diagnostics_dir>("diagnosticsDir"),
    field<&Self::error>("error"),
    field<&Self::items>("items"));

// Carries itemCount and itemStates in place of the items, and leaves out the paths, the batch name
// and the title setting. A job of three items, two failed and one uploaded, has itemCount 3 and
// itemStates {"failed":2,"uploaded":1}.
QUILLET_JSON_RECORD_DEFINE(DestinationJobSummary,
    field<&Self::id>("id"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::account_id>("accountId"),
    field<&Self::account_label>("accountLabel"),
    field<&Self::connector_id>("connectorId"),
    field<&Self::connector_version>("connectorVersion"),
    field<&Self::operation>("operation"),
    field<&Self::submit_mode>("submitMode"),
    field<&Self::state>("state"),
    field<&Self::attempt>("attempt"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::item_count>("itemCount"),
    field<&Self::queue_position>("queuePosition"),
    field<&Self::send_group_id>("sendGroupId"),
    field<&Self::item_states>("itemStates"));

QUILLET_JSON_RECORD_DEFINE(DestinationQueueState,
    field<&Self::paused>("paused"),
    field<&Self::queued_count>("queuedCount"));

// An exclusion without details is written without that key, and reading the shorter form gives the
// empty list again, so both directions agree.
QUILLET_JSON_RECORD_DEFINE(DestinationPreviewExclusion,
    field<&Self::asset_id>("assetId"),
    field<&Self::file_name>("fileName"),
    field<&Self::reason>("reason"),
    field<&Self::details>("details").defaulted().omit_when_empty());

QUILLET_JSON_RECORD_DEFINE(DestinationPreviewWarning,
    field<&Self::asset_id>("assetId"),
    field<&Self::file_name>("fileName"),
    field<&Self::code>("code"));

// Unlike the optionals of a job, blockingError vanishes when there is none; a reader of this JSON
// has to test for the key, not for null.
QUILLET_JSON_RECORD_DEFINE(DestinationPreviewGroup,
    field<&Self::account_id>("accountId"),
    field<&Self::connector_id>("connectorId"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::eligible_count>("eligibleCount"),
    field<&Self::excluded>("excluded"),
    field<&Self::warnings>("warnings"),
    field<&Self::blocking_error>("blockingError").omit_when_none());

// In the array form nothing but position tells the two texts apart, so keep the account ahead of
// the profile.
QUILLET_JSON_RECORD_DEFINE(TransferPreviewTarget,
    field<&Self::account_id>("accountId"),
    field<&Self::profile_id>("profileId"));

}  // namespace quillet::models
