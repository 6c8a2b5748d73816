/*
 * Maps stock accounts, the forms that create and edit them, their verified identity and their
 * usage to JSON. The forms are narrower than the stored account, so ids, timestamps and the
 * default flag cannot come in through them.
 */
#include "models/destination/stock_accounts.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(StockAccount,
    field<&Self::id>("id"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::label>("label"),
    field<&Self::external_identifier>("externalIdentifier"),
    field<&Self::enabled>("enabled"),
    field<&Self::is_default>("isDefault"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"),
    field<&Self::archived_at_utc>("archivedAtUtc"));

QUILLET_JSON_RECORD_DEFINE(AccountIdentity,
    field<&Self::remote_account_key>("remoteAccountKey"),
    field<&Self::remote_account_label>("remoteAccountLabel"),
    field<&Self::identity_verified_at_utc>("identityVerifiedAtUtc"));

QUILLET_JSON_RECORD_DEFINE(StockAccountInput,
    field<&Self::destination_id>("destinationId"),
    field<&Self::label>("label"),
    field<&Self::external_identifier>("externalIdentifier"));

// There is no destinationId, so an edit cannot move an account to another agency. An absent
// identifier means none; the struct has no way to say "leave it unchanged".
QUILLET_JSON_RECORD_DEFINE(StockAccountUpdate,
    field<&Self::label>("label"),
    field<&Self::external_identifier>("externalIdentifier"),
    field<&Self::enabled>("enabled"));

// The counts and the verdict are independent fields; whoever fills them has to keep
// canDeletePermanently in line with the counts.
QUILLET_JSON_RECORD_DEFINE(StockAccountUsage,
    field<&Self::account_id>("accountId"),
    field<&Self::destination_job_count>("destinationJobCount"),
    field<&Self::active_destination_job_count>("activeDestinationJobCount"),
    field<&Self::integration_count>("integrationCount"),
    field<&Self::can_delete_permanently>("canDeletePermanently"));

}  // namespace quillet::models
