#include "models/automation/proxies.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(AutomationProxy,
    field<&Self::id>("id"),
    field<&Self::assetId>("assetId"),
    field<&Self::sourceSize>("sourceSize"),
    field<&Self::sourceModifiedAtUtc>("sourceModifiedAtUtc"),
    field<&Self::assetType>("assetType"),
    field<&Self::profileVersion>("profileVersion"),
    field<&Self::identityToken>("identityToken"),
    field<&Self::proxyPath>("proxyPath"),
    field<&Self::proxySize>("proxySize"),
    field<&Self::state>("state"),
    field<&Self::createdAtUtc>("createdAtUtc"),
    field<&Self::lastUsedAtUtc>("lastUsedAtUtc"),
    field<&Self::error>("error"));

}  // namespace quillet
