/*
 * Keeps secrets in protected files and ties them to their catalog rows. A write goes from JSON or
 * plain text through protection and Base64 to an atomic file replacement; a read takes the same
 * path backwards and reports an absent file apart from an unreadable one. Changes to the vault
 * load, alter and save the whole map under the vault lock, while saving or deleting a login holds
 * the login lock. Where a row and a secret change together, the order of steps or a restored
 * backup decides what a failure leaves behind.
 */
#include "automation_secrets/secrets_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "db/automation_v2/gemini_api_keys.h"
#include "db/direct_transfer/host_transfer_profiles.h"
#include "lib/atomic_write.h"
#include "lib/base64.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "platform/data_protection.h"
#include "services/services.h"

namespace quillet::automation_secrets {

namespace {

// The grade of every step of a secret file: its writes are whole-file replacements
// (write_file_atomic), whose folder flush is best effort.
constexpr Durability kSecretGrade = Durability::replace;

// Bound into every blob; files protected under another text cannot be opened.
constexpr std::string_view kEntropy = "Quillet.SecretStore.Entropy1";
// An edit that changes the length stops the build; one that keeps it compiles, yet still shuts out
// every file already written.
static_assert(kEntropy.size() == 28);

// The raw bytes of a secret file; nothing only when the file is not there. Any
// other failure is a read error, so a caller never mistakes an unreadable vault
// for an empty one and writes the empty one back.
Result<std::optional<std::string>> read_raw_file(const std::filesystem::path& path) {
  std::string bytes;
  if (int rc = read_whole_file(path, bytes); rc != 0) {
    if (rc == ENOENT) return std::optional<std::string>{};
    return Error{coded_error_io(err::automationSecretRead, rc)};
  }
  return std::optional<std::string>{std::move(bytes)};
}

// The unprotected payload of a secret file, or nothing when the file is absent.
Result<std::optional<std::string>> read_secret_payload(const SecretStore& store, const std::filesystem::path& path) {
  auto raw = QTRY(read_raw_file(path));
  if (!raw) return std::optional<std::string>{};
  // The file should hold Base64 text, so bytes that are not UTF-8 are refused before the Unicode
  // trim. The trim lets a file with a trailing newline still decode.
  if (!is_valid_utf8(*raw)) return fail_coded(err::automationSecretRead, kInvalidUtf8Stream);
  auto blob = base64_decode(trim_unicode_whitespace(*raw));
  if (!blob) return fail_code_only(err::automationSecretRead);
  auto payload = QTRY(dpapi_unprotect(store, *blob));
  return std::optional<std::string>{std::move(payload)};
}

// Protects, encodes and writes one secret file. The folder is made private; the file
// replaces the old one only by the final rename, so a failed write leaves the
// previous file in place.
Status write_secret_file(const SecretStore& store, const std::filesystem::path& path, std::string_view payload) {
  // Protection comes first, so that a key failure returns before the folder or the old file is
  // touched.
  auto blob = QTRY(dpapi_protect(store, payload));
  const std::string text = base64_encode(blob);
  const auto folder = path.parent_path();
  if (std::error_code ec = store.io.create_folders(folder, kSecretGrade))
    return Error{coded_error_io(err::automationSecretWrite, ec)};
  // The mode is set on every write, which also narrows a folder that already existed with wider
  // bits.
  if (::chmod(folder.c_str(), 0700) != 0)
    return Error{coded_error_io(err::automationSecretWrite, errno)};
  if (auto written = write_file_atomic(store.io, path, text, kPrivateFileMode); !written)
    return fail_coded(err::automationSecretWrite, written.error());
  return ok_status();
}

// Removes a file; one that is already gone counts as removed.
Status remove_secret_file(const SecretStore& store, const std::filesystem::path& path) {
  if (const int failed = store.io.remove(path, kSecretGrade); failed != 0 && failed != ENOENT)
    return Error{coded_error_io(err::automationSecretWrite, failed)};
  return ok_status();
}

std::filesystem::path vault_path(const SecretStore& store) { return store.dir / kVaultFileName; }
std::filesystem::path automation_key_path(const SecretStore& store) {
  return store.dir / kAutomationKeyFileName;
}

Result<HostTransferCredentials> parse_login(std::string_view payload) {
  auto login = json::from_text<HostTransferCredentials>(payload);
  if (!login) return fail_coded(err::automationSecretRead, login.error());
  // A login that parses but names no user gets the "invalid" code, so callers can tell it from a
  // file that could not be read.
  if (login->username.empty()) return fail_code_only(err::automationTransferCredentialsInvalid);
  return std::move(*login);
}

}  // namespace

// The result holds references to the context's locks and file seam, so it must not outlive
// `services`. A failed key path lookup is not reported here: it stays in key_file and comes out of
// the first protect or unprotect.
SecretStore secret_store(Services& services) {
  return SecretStore{services.profile().automation_secrets_dir(), services.shared<SecretLocks>(),
                     platform::data_protection_key_path(services.environment()), services.file_io()};
}

Result<std::string> dpapi_protect(const SecretStore& store, std::string_view payload) {
  // A copy of the Result is unwrapped, which leaves the store's own path or error in place for the
  // next call.
  return platform::protect_data(store.io,
                              QTRY(Result<std::filesystem::path>(store.key_file)), payload, kEntropy);
}

Result<std::string> dpapi_unprotect(const SecretStore& store, std::string_view blob) {
  return platform::unprotect_data(QTRY(Result<std::filesystem::path>(store.key_file)), blob, kEntropy);
}

// --- Gemini key vault ---------------------------------------------------------

Result<GeminiKeyVault> load_gemini_key_vault(const SecretStore& store) {
  auto payload = QTRY(read_secret_payload(store, vault_path(store)));
  // No file yet means an empty vault, so the first key can be added without any set-up step.
  if (!payload) return GeminiKeyVault{};
  auto vault = json::from_text<GeminiKeyVault>(*payload);
  if (!vault) return fail_coded(err::automationSecretRead, vault.error());
  return std::move(*vault);
}

Status save_gemini_key_vault(const SecretStore& store, const GeminiKeyVault& vault) {
  auto payload = json::try_to_json(vault);
  if (!payload) return fail_coded(err::automationSecretWrite, payload.error());
  return write_secret_file(store, vault_path(store), *payload);
}

// An id that the vault does not hold gives "key missing", as does a vault file that does not
// exist; a broken lock or an unreadable vault gives the read error.
Result<std::string> read_gemini_api_key(const SecretStore& store, std::string_view id) {
  auto guard = store.locks.vault.lock();
  if (!guard) return fail_code_only(err::automationSecretRead);
  auto vault = QTRY(load_gemini_key_vault(store));
  auto found = vault.keys.find(std::string(id));
  if (found == vault.keys.end()) return fail_code_only(err::automationApiKeyMissing);
  return std::move(found->second);
}

Status store_gemini_api_key(const SecretStore& store, std::string_view id, std::string_view key) {
  QTRY(validate_api_key(key));
  // One guard spans load, change and save. Without it two adds could load the same vault, and the
  // later save would drop the key of the earlier one. The save functions take no lock themselves,
  // so the guard has to be held here.
  auto guard = store.locks.vault.lock();
  if (!guard) return fail_code_only(err::automationSecretWrite);
  auto vault = QTRY(load_gemini_key_vault(store));
  // An id already in the vault has its key replaced. The key is stored trimmed, the same form that
  // validate_api_key measured.
  vault.keys[std::string(id)] = trim_unicode_whitespace(key);
  return save_gemini_key_vault(store, vault);
}

Status remove_gemini_api_key(const SecretStore& store, std::string_view id) {
  auto guard = store.locks.vault.lock();
  if (!guard) return fail_code_only(err::automationSecretWrite);
  auto vault = QTRY(load_gemini_key_vault(store));
  // Erasing an unknown id is no error, and the vault is still written, even when there was no file
  // before.
  vault.keys.erase(std::string(id));
  return save_gemini_key_vault(store, vault);
}

Result<std::vector<GeminiApiKey>> unregister_gemini_api_key(const SecretStore& store,
                                                            db::CatalogPool& pool,
                                                            std::string_view id) {
  // The row goes first: a stop or a failed vault write after it leaves a secret that
  // no key names, which the next start drops, never a listed key without its secret.
  QTRY(db::delete_gemini_api_key_row(pool, id));
  // Takes the vault lock itself, so this function must not be called with that lock held.
  QTRY(remove_gemini_api_key(store, id));
  return db::list_gemini_api_keys(pool);
}

// Compares the vault with the key rows: with secrets a, b and c and rows for a and c, only b is
// erased and 1 is returned. The vault lock is held throughout, so no key can enter the vault
// between its reading and its saving.
Result<std::size_t> drop_unnamed_gemini_api_keys(const SecretStore& store, db::CatalogPool& pool) {
  auto guard = store.locks.vault.lock();
  if (!guard) return fail_code_only(err::automationSecretWrite);
  auto vault = QTRY(load_gemini_key_vault(store));
  if (vault.keys.empty()) return std::size_t{0};
  // Read after the vault, so that an unreadable vault costs no query; a failed
  // listing drops nothing rather than every key.
  const std::vector<GeminiApiKey> rows = QTRY(db::list_gemini_api_keys(pool));
  std::set<std::string, std::less<>> named;
  for (const auto& row : rows) named.insert(row.id);
  const std::size_t dropped =
      std::erase_if(vault.keys, [&named](const auto& entry) { return !named.contains(entry.first); });
  if (dropped > 0) QTRY(save_gemini_key_vault(store, vault));
  return dropped;
}

// --- Automation API key -------------------------------------------------------

Status validate_api_key(std::string_view key) {
  // Length is counted in bytes after trimming, and both limits are allowed: " abcdefgh " passes
  // with 8, "abcdefg" fails with 7, and "abcd efgh" fails for its inner space.
  const std::string trimmed = trim_unicode_whitespace(key);
  if (trimmed.size() < 8 || trimmed.size() > 512 ||
      has_unicode_white_space(trimmed))
    return fail_code_only(err::automationApiKeyInvalid);
  return ok_status();
}

Result<AutomationApiKeyStatus> automation_api_key_status(const SecretStore& store) {
  struct stat st{};
  // Only the file's presence is asked, so a key that cannot be unprotected still counts as
  // configured. Any failure of stat reads as not configured.
  return AutomationApiKeyStatus{::stat(automation_key_path(store).c_str(), &st) == 0};
}

Result<AutomationApiKeyStatus> store_automation_api_key(const SecretStore& store,
                                                        std::string_view key) {
  QTRY(validate_api_key(key));
  QTRY(write_secret_file(store, automation_key_path(store), trim_unicode_whitespace(key)));
  // The status is taken from the disk again rather than assumed from the write.
  return automation_api_key_status(store);
}

Result<AutomationApiKeyStatus> clear_automation_api_key_file(const SecretStore& store) {
  // An absent file counts as removed, so clearing twice succeeds both times.
  QTRY(remove_secret_file(store, automation_key_path(store)));
  return automation_api_key_status(store);
}

Result<std::optional<std::pair<std::string, std::string>>> secret_env_for_connector(
    const SecretStore& store, std::string_view provider) {
  using Pair = std::pair<std::string, std::string>;
  // Another provider gets an empty optional, which means no variable to set and is not an error.
  // For "gemini-api" a missing key is an error instead.
  if (provider != "gemini-api") return std::optional<Pair>{};
  auto payload = QTRY(read_secret_payload(store, automation_key_path(store)));
  if (!payload) return fail_code_only(err::automationApiKeyMissing);
  // This payload is the bare key, with no JSON parser to check it, so its encoding is checked
  // here.
  if (!is_valid_utf8(*payload)) return fail_code_only(err::automationSecretRead);
  if (payload->empty()) return fail_code_only(err::automationApiKeyMissing);
  return std::optional<Pair>{Pair{std::string(kConnectorKeyVariable), std::move(*payload)}};
}

// --- Host-transfer logins -----------------------------------------------------

bool is_login_profile_id(std::string_view id) {
  // The id becomes part of a file name. Without dots or slashes it cannot lead out of the store's
  // folder: "nas-01" gives "host-transfer-nas-01.dpapi", while "a/b" and "NAS" are refused.
  if (id.empty() || id.size() > 100) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Result<std::filesystem::path> host_transfer_secret_path(const SecretStore& store,
                                                        std::string_view profile_id) {
  if (!is_login_profile_id(profile_id)) return fail_code_only(err::automationHostTransferInvalid);
  return store.dir / ("host-transfer-" + std::string(profile_id) + ".dpapi");
}

Status validate_host_transfer_credentials(std::string_view username, std::string_view password,
                                          bool allow_empty_password) {
  // The username is judged as it will be stored, trimmed, and may have up to 320 bytes. The
  // password is judged untrimmed because its spaces count, with up to 1024 bytes.
  const std::string name = trim_unicode_whitespace(username);
  if (name.empty() || name.size() > 320 || has_control_character(name) ||
      password.size() > 1024 || (password.empty() && !allow_empty_password) ||
      has_control_character(password))
    return fail_code_only(err::automationTransferCredentialsInvalid);
  return ok_status();
}

// Neither validates nor locks: both callers here do that first, since they differ on whether an
// empty password is allowed.
Status write_host_transfer_credentials(const SecretStore& store, const std::filesystem::path& path,
                                       std::string_view username, std::string_view password) {
  HostTransferCredentials login{trim_unicode_whitespace(username), std::string(password)};
  auto payload = json::try_to_json(login);
  if (!payload) return fail_coded(err::automationSecretWrite, payload.error());
  return write_secret_file(store, path, *payload);
}

Status save_host_transfer_login(const SecretStore& store, std::string_view profile_id,
                                std::string_view username, std::string_view password) {
  auto guard = store.locks.login.lock();
  if (!guard) return fail_code_only(err::automationSecretWrite);
  // A login saved this way must have a password; only the upsert accepts an empty one.
  QTRY(validate_host_transfer_credentials(username, password, false));
  auto path = QTRY(host_transfer_secret_path(store, profile_id));
  return write_host_transfer_credentials(store, path, username, password);
}

Status delete_host_transfer_credentials(const SecretStore& store, std::string_view profile_id) {
  auto guard = store.locks.login.lock();
  if (!guard) return fail_code_only(err::automationSecretWrite);
  auto path = QTRY(host_transfer_secret_path(store, profile_id));
  return remove_secret_file(store, path);
}

Result<HostTransferCredentials> read_host_transfer_credentials(const SecretStore& store,
                                                               std::string_view profile_id) {
  // Takes no login lock: a login file is replaced by a rename, so a reader opens either the old
  // file or the new one.
  auto path = QTRY(host_transfer_secret_path(store, profile_id));
  auto payload = QTRY(read_secret_payload(store, path));
  if (!payload) return fail_code_only(err::automationTransferCredentialsMissing);
  return parse_login(*payload);
}

Result<HostTransferCredentials> read_host_transfer_credentials_with_password(
    const SecretStore& store, std::string_view profile_id) {
  auto login = QTRY(read_host_transfer_credentials(store, profile_id));
  // The upsert can store a login without a password. A caller that needs one gets the same code as
  // for an absent file.
  if (login.password.empty()) return fail_code_only(err::automationTransferCredentialsMissing);
  return login;
}

Status upsert_host_transfer_credentials(const SecretStore& store, db::CatalogPool& pool,
                                        std::string_view profile_id,
                                        const std::optional<HostTransferCredentials>& login,
                                        const models::HostTransferProfile& profile,
                                        const std::optional<std::string>& account_id) {
  // The lock is held until the row is saved or the file is put back, so that no other login change
  // falls between backup and restore and is overwritten.
  auto guard = store.locks.login.lock();
  if (!guard) return fail_code_only(err::automationSecretWrite);
  auto path = QTRY(host_transfer_secret_path(store, profile_id));
  // The backup is the file's raw text, still protected, so restoring it needs no key. If it cannot
  // be read, the call ends before anything has changed.
  auto backup = QTRY(read_raw_file(path));

  if (login) {
    QTRY(validate_host_transfer_credentials(login->username, login->password, true));
    // A failure here returns without a restore, because a failed write leaves the old file in
    // place.
    QTRY(write_host_transfer_credentials(store, path, login->username, login->password));
  } else {
    // No login given means the profile keeps none, so a stored one is removed.
    QTRY(remove_secret_file(store, path));
  }

  auto saved = db::save_host_transfer_profile(pool, profile, account_id);
  if (saved) return ok_status();
  // Undoes the file change after a failed row save. With a backup the old text is written back;
  // without one there was no file, so the new one is removed.
  Status restored = backup ? write_file_atomic(store.io, path, *backup, kPrivateFileMode) : remove_secret_file(store, path);
  // A failed restore hides the database error, because the file and the row may now disagree.
  // After a good restore the caller gets the database error itself.
  if (!restored) return fail_code_only(err::automationSecretWrite);
  return saved;
}

}  // namespace quillet::automation_secrets
