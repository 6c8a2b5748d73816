#include "models/automation/proxies.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(AutomationProxy,
    field<&Self::id>("id"),
    field<&Self::asset_id>("assetId"),
    field<&Self::source_size>("sourceSize"),
    field<&Self::source_modified_at_utc>("sourceModifiedAtUtc"),
    field<&Self::asset_type>("assetType"),
    field<&Self::profile_version>("profileVersion"),
    field<&Self::identity_token>("identityToken"),
    field<&Self::proxy_path>("proxyPath"),
    field<&Self::proxy_size>("proxySize"),
    field<&Self::state>("state"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::last_used_at_utc>("lastUsedAtUtc"),
    field<&Self::error>("error"));

}  // namespace quillet
