/*
 * Binds the relocation, copy, sidecar, delivery job and host transfer records to their JSON keys,
 * so that the shared record code can convert them. There is no other logic here: each definition
 * pairs a member with its key and marks with defaulted() the keys a sender may leave out.
 */
#include "models/catalog/requests.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(RelocateAssetsRequest,
    field<&Self::asset_ids>("assetIds"),
    field<&Self::destination_folder>("destinationFolder"),
    field<&Self::basename_template>("basenameTemplate"));

QUILLET_JSON_RECORD_DEFINE(CopyAssetsRequest,
    field<&Self::asset_ids>("assetIds"),
    field<&Self::destination_folder>("destinationFolder"),
    field<&Self::basename_template>("basenameTemplate"));

// The JSON texts are lower case and stand apart from the enumerator names, so renaming an
// enumerator leaves the exchanged text unchanged.
QUILLET_JSON_ENUM_DEFINE(ImsPropsDisposition, {Keep, "keep"}, {Backup, "backup"}, {Delete, "delete"});

QUILLET_JSON_RECORD_DEFINE(ImsSidecarPollResult,
    field<&Self::changed_ids>("changedIds"),
    field<&Self::conflict_ids>("conflictIds"),
    field<&Self::errors>("errors"));

QUILLET_JSON_RECORD_DEFINE(ImsSidecarWatcherStatus,
    field<&Self::root_folder>("rootFolder"),
    field<&Self::native_active>("nativeActive"),
    field<&Self::error>("error"));

// Only accountId lacks defaulted(). The order of the fields counts too: the array form is matched
// by position, so a new field belongs at the end.
QUILLET_JSON_RECORD_DEFINE(DestinationJobRequest,
    field<&Self::asset_ids>("assetIds").defaulted(),
    field<&Self::account_id>("accountId"),
    field<&Self::transfer_profile_id>("transferProfileId").defaulted(),
    field<&Self::operation>("operation").defaulted(),
    field<&Self::batch_name>("batchName").defaulted(),
    field<&Self::use_description_as_title>("useDescriptionAsTitle").defaulted(),
    field<&Self::send_group_id>("sendGroupId").defaulted());

QUILLET_JSON_RECORD_DEFINE(HostTransferProfileInput,
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::protocol>("protocol"),
    field<&Self::host>("host"),
    field<&Self::port>("port"),
    field<&Self::remote_directory>("remoteDirectory").defaulted(),
    field<&Self::host_key_sha256>("hostKeySha256").defaulted(),
    field<&Self::linked_account_id>("linkedAccountId").defaulted());

}  // namespace quillet::models
