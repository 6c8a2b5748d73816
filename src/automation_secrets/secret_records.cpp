/*
 * Ties the fields of the secrets store's records to their JSON member names, which are therefore
 * also the stored format of vault and login files.
 */
#include "automation_secrets/secret_records.h"

#include "lib/json/record.h"

namespace quillet::automation_secrets {

using namespace json;

QUILLET_JSON_RECORD_DEFINE(GeminiKeyVault, field<&Self::keys>("keys"));
QUILLET_JSON_RECORD_DEFINE(HostTransferCredentials, field<&Self::username>("username"),
                           field<&Self::password>("password"));
QUILLET_JSON_RECORD_DEFINE(AutomationApiKeyStatus, field<&Self::configured>("configured"));

}  // namespace quillet::automation_secrets
