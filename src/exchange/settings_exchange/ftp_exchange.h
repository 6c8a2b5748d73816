#pragma once
// Host-transfer profiles carried between installations with their logins and the
// stock account each was linked to: export into the portable form, validation of a
// set of portable profiles, a dry-run preview and the import itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "lib/result.h"
#include "models/destination/stock_accounts.h"
#include "models/host_transfer/host_transfer_profile.h"
#include "models/settings/settings_exchange.h"

namespace quillet {
class Services;
}

namespace quillet::exchange::settings_exchange {

// At most this many profiles in one exchange and locally after an import.
inline constexpr std::size_t kFtpExchangeProfileLimit = 100;

// Every local profile, oldest first, with its stored user name, its password only
// when asked for and not empty, and the account it is linked to (archived ones
// included). A login that cannot be read fails the export.
Result<std::vector<PortableProfile>> export_host_transfer_profiles(Services& services,
                                                                   bool include_passwords);

// Normalises each profile's definition in place and checks the set: at most 100
// profiles, normalisable definitions with distinct ids ("quillet:ftpExchangeInvalid"),
// ids that can name a login file ("quillet:automationHostTransferInvalid"), valid
// logins ("quillet:automationTransferCredentialsInvalid"; an empty password is
// allowed), and no password without a user name ("quillet:ftpExchangeInvalid").
Status validate_ftp_exchange(std::vector<PortableProfile>& profiles);

struct FtpPreviewEntry {
  bool exists = false;     // a local profile has the same id
  bool unmatched = false;  // its linked account matches no local account
};
// One entry per profile, in order; writes nothing.
Result<std::vector<FtpPreviewEntry>> preview_ftp_exchange(Services& services,
                                                          const std::vector<PortableProfile>& profiles);

// Stores each profile with its login and account link; known profiles are skipped
// unless `replace`. A profile in use or that cannot be stored is listed in `failed`
// and the others go on.
Result<FtpExchangeResult> import_host_transfer_profiles(Services& services,
                                                        const std::vector<PortableProfile>& profiles,
                                                        bool replace);

// The enabled, unarchived local account of the same agency that the portable one
// names: by id (with the same external identifier, or neither having one), else the
// one account with the same external identifier (or, without one, the same label).
std::optional<models::StockAccount> match_portable_account(const PortableAccount& portable,
                                                           const std::vector<models::StockAccount>& local);

// The stored login; none when there is no login file.
Result<std::optional<automation_secrets::HostTransferCredentials>> lookup_host_transfer_credentials(
    const automation_secrets::SecretStore& store, std::string_view profile_id);

// The password an imported profile is stored with: its own, else the stored one when
// the profile still points at the same host, port and protocol with the same user
// name, else empty.
std::string choose_imported_password(const PortableProfile& portable,
                                     const models::HostTransferProfile* local,
                                     const std::optional<automation_secrets::HostTransferCredentials>& stored);

}  // namespace quillet::exchange::settings_exchange
