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

}  // namespace quillet::models
