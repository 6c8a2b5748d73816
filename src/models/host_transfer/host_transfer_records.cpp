/*
 * Maps the connection draft and the answers about profiles, checks and folders to JSON. The
 * password is a key of the draft alone; the view has just a flag that one is saved.
 */
#include "models/host_transfer/host_transfer_records.h"

#include "lib/json/record.h"

namespace quillet::models {

// A draft without a login still reads, with the missing texts left empty.
QUILLET_JSON_RECORD_DEFINE(HostTransferDraftInput,
    field<&Self::profile>("profile"),
    field<&Self::username>("username").defaulted(),
    field<&Self::password>("password").defaulted());

// The profile's keys share one object with the view's own, so a key added to either must not
// repeat one of the other, such as "id" or "host".
QUILLET_JSON_RECORD_DEFINE(HostTransferProfileView,
    inline_record<&Self::profile>(),
    field<&Self::configured>("configured"),
    field<&Self::credential_username>("credentialUsername"),
    field<&Self::credential_password_saved>("credentialPasswordSaved"),
    field<&Self::linked_account_id>("linkedAccountId"),
    field<&Self::linked_destination_id>("linkedDestinationId"));

QUILLET_JSON_RECORD_DEFINE(HostTransferCheckResult,
    field<&Self::host_key_sha256>("hostKeySha256"),
    field<&Self::host_key_discovered>("hostKeyDiscovered"),
    field<&Self::remote_directory>("remoteDirectory"),
    field<&Self::directory_exists>("directoryExists"));

QUILLET_JSON_RECORD_DEFINE(HostTransferFolderListing,
    field<&Self::host_key_sha256>("hostKeySha256"),
    field<&Self::host_key_discovered>("hostKeyDiscovered"),
    field<&Self::path>("path"),
    field<&Self::folders>("folders"),
    field<&Self::truncated>("truncated"));

}  // namespace quillet::models
