#pragma once
// The payloads and results of the secrets store.

#include <map>
#include <string>

#include "lib/json/record_decl.h"

namespace quillet::automation_secrets {

// Gemini API keys by key id, ordered by id (bytes).
struct GeminiKeyVault {
  std::map<std::string, std::string> keys;
};
QUILLET_JSON_RECORD(GeminiKeyVault);

// The login of a host-transfer profile; the username is kept trimmed, the
// password exactly as entered.
struct HostTransferCredentials {
  std::string username;
  std::string password;
};
QUILLET_JSON_RECORD(HostTransferCredentials);

// Whether the automation API key file exists.
struct AutomationApiKeyStatus {
  bool configured = false;
};
QUILLET_JSON_RECORD(AutomationApiKeyStatus);

}  // namespace quillet::automation_secrets
