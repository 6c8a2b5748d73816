#pragma once
// The one place where secrets live: Gemini API keys (one vault file), the
// automation API key handed to connectors, and host-transfer logins. Each file
// holds one line of Base64 of a protected blob, is written atomically (mode 0600,
// folder 0700) and is read and unprotected again on every use; nothing is cached.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation_secrets/secret_records.h"
#include "db/connection/catalog_connection.h"
#include "lib/poisoning_mutex.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"
#include "models/host_transfer/host_transfer_profile.h"

namespace quillet {
class FileIo;
class Services;
}

namespace quillet::automation_secrets {

// The two process-wide locks: the vault lock serialises vault changes, the login
// lock serialises login file changes. Owned by the service context.
struct SecretLocks {
  PoisoningMutex vault;
  PoisoningMutex login;
};

// Where the secret files are and the locks that guard them.
struct SecretStore {
  std::filesystem::path dir;  // the profile's automation secrets folder
  SecretLocks& locks;
  // The user's data-protection key file (platform::data_protection_key_path).
  Result<std::filesystem::path> key_file;
  // The seam every write and removal of a secret file goes through.
  FileIo& io;
};

// The store of a program: its profile's secrets folder, its one pair of locks and
// its seam.
SecretStore secret_store(Services& services);

inline constexpr std::string_view kVaultFileName = "gemini-api-keys.dpapi";
inline constexpr std::string_view kAutomationKeyFileName = "gemini-api.dpapi";
inline constexpr std::string_view kConnectorKeyVariable = "QUILLET_GEMINI_API_KEY";

// Protect / unprotect under the store's key file and fixed entropy.
Result<std::string> dpapi_protect(const SecretStore& store, std::string_view payload);
Result<std::string> dpapi_unprotect(const SecretStore& store, std::string_view blob);

// Gemini key vault. The caller of load/save holds the vault lock.
Result<GeminiKeyVault> load_gemini_key_vault(const SecretStore& store);
Status save_gemini_key_vault(const SecretStore& store, const GeminiKeyVault& vault);
Result<std::string> read_gemini_api_key(const SecretStore& store, std::string_view id);
Status store_gemini_api_key(const SecretStore& store, std::string_view id, std::string_view key);
Status remove_gemini_api_key(const SecretStore& store, std::string_view id);
// Removes the key's row, then its secret, and gives the remaining rows. A failed row
// delete leaves the secret alone; a failed secret removal returns its error with the
// row already gone (the secret goes at the next start).
Result<std::vector<GeminiApiKey>> unregister_gemini_api_key(const SecretStore& store,
                                                            db::CatalogPool& pool,
                                                            std::string_view id);
// For the start, before any command can use the vault: drops the secrets that no key
// row names (a stop between the two steps of an add or a delete leaves one) and
// tells how many went. The vault is written only when one goes; when the vault or the
// key rows cannot be read nothing changes and that error is returned.
Result<std::size_t> drop_unnamed_gemini_api_keys(const SecretStore& store, db::CatalogPool& pool);

// Automation API key.
Status validate_api_key(std::string_view key);
Result<AutomationApiKeyStatus> automation_api_key_status(const SecretStore& store);
Result<AutomationApiKeyStatus> store_automation_api_key(const SecretStore& store,
                                                        std::string_view key);
Result<AutomationApiKeyStatus> clear_automation_api_key_file(const SecretStore& store);
// The variable a connector of `provider` receives: only "gemini-api" reads anything.
Result<std::optional<std::pair<std::string, std::string>>> secret_env_for_connector(
    const SecretStore& store, std::string_view provider);

// Host-transfer logins.
// A profile id that can name a login file: 1 to 100 bytes of a-z, 0-9 and "-".
bool is_login_profile_id(std::string_view profile_id);
Result<std::filesystem::path> host_transfer_secret_path(const SecretStore& store,
                                                        std::string_view profile_id);
Status validate_host_transfer_credentials(std::string_view username, std::string_view password,
                                          bool allow_empty_password);
Status write_host_transfer_credentials(const SecretStore& store, const std::filesystem::path& path,
                                       std::string_view username, std::string_view password);
Status save_host_transfer_login(const SecretStore& store, std::string_view profile_id,
                                std::string_view username, std::string_view password);
Status delete_host_transfer_credentials(const SecretStore& store, std::string_view profile_id);
Result<HostTransferCredentials> read_host_transfer_credentials(const SecretStore& store,
                                                               std::string_view profile_id);
Result<HostTransferCredentials> read_host_transfer_credentials_with_password(
    const SecretStore& store, std::string_view profile_id);
// The login file and the profile row change together: when the profile save fails
// the previous login file is put back byte for byte (or removed when there was none).
Status upsert_host_transfer_credentials(const SecretStore& store, db::CatalogPool& pool,
                                        std::string_view profile_id,
                                        const std::optional<HostTransferCredentials>& login,
                                        const models::HostTransferProfile& profile,
                                        const std::optional<std::string>& account_id);

}  // namespace quillet::automation_secrets
