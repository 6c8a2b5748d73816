#include "exchange/settings_exchange/ftp_exchange.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "db/destination/destination_queue.h"
#include "db/destination_accounts/account_integrations.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/direct_transfer/direct_transfer_jobs.h"
#include "db/direct_transfer/host_transfer_profiles.h"
#include "transfer/host_transfer/profile_rules.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::exchange::settings_exchange {

namespace {

using automation_secrets::HostTransferCredentials;
using models::HostTransferProfile;
using models::StockAccount;

const HostTransferProfile* find_profile(const std::vector<HostTransferProfile>& profiles,
                                        std::string_view id) {
  for (const auto& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

HostTransferProfile definition_of(const PortableProfile& p) {
  return HostTransferProfile{p.id,   p.title,           p.protocol,     p.host,
                             p.port, p.remote_directory, p.host_key_sha256};
}

// Whether the profile, the account it is linked to now or the account it is about
// to be linked to has transfers under way; a failed query answers for the profile.
Status refuse_in_use(db::CatalogPool& pool, std::string_view profile_id,
                     const std::optional<std::string>& current_account,
                     const std::optional<StockAccount>& matched) {
  if (QTRY(db::count_active_profile_transfers(pool, profile_id)) > 0)
    return fail_code_only(err::automationHostTransferInUse);
  if (current_account && QTRY(db::count_active_account_destination_jobs(pool, *current_account)) > 0)
    return fail_code_only(err::automationHostTransferInUse);
  if (matched && QTRY(db::count_active_account_destination_jobs(pool, matched->id)) > 0)
    return fail_code_only(err::automationHostTransferInUse);
  return ok_status();
}

}  // namespace

Result<std::optional<HostTransferCredentials>> lookup_host_transfer_credentials(
    const automation_secrets::SecretStore& store, std::string_view profile_id) {
  auto login = automation_secrets::read_host_transfer_credentials(store, profile_id);
  if (login) return std::optional<HostTransferCredentials>{std::move(*login)};
  if (login.error() == coded_error_code_only(err::automationTransferCredentialsMissing))
    return std::optional<HostTransferCredentials>{};
  return Error{std::move(login).error()};
}

Result<std::vector<PortableProfile>> export_host_transfer_profiles(Services& services,
                                                                   bool include_passwords) {
  db::CatalogPool& pool = services.catalog();
  const auto store = automation_secrets::secret_store(services);
  const auto accounts = QTRY(db::list_stock_accounts(pool));
  const auto profiles = QTRY(db::load_host_transfer_profiles(pool));
  std::vector<PortableProfile> out;
  out.reserve(profiles.size());
  for (const auto& profile : profiles) {
    auto login = QTRY(lookup_host_transfer_credentials(store, profile.id));
    auto account_id = QTRY(db::find_profile_account_id(pool, profile.id));
    PortableProfile p{profile.id,   profile.title,           profile.protocol,       profile.host,
                      profile.port, profile.remote_directory, profile.host_key_sha256, std::nullopt,
                      std::nullopt, std::nullopt};
    if (account_id) {
      for (const auto& a : accounts)
        if (a.id == *account_id) {
          p.linked_account = PortableAccount{a.id, a.destination_id, a.label, a.external_identifier};
          break;
        }
    }
    if (login) {
      p.username = login->username;
      if (include_passwords && !login->password.empty()) p.password = login->password;
    }
    out.push_back(std::move(p));
  }
  return out;
}

Status validate_ftp_exchange(std::vector<PortableProfile>& profiles) {
  if (profiles.size() > kFtpExchangeProfileLimit) return fail_code_only(err::ftpExchangeInvalid);
  std::set<std::string> ids;
  for (auto& p : profiles) {
    models::HostTransferProfileInput input{p.id,   p.title,           std::string(models::transfer_protocol_text(p.protocol)),
                                           p.host, p.port,            p.remote_directory,
                                           p.host_key_sha256, std::nullopt};
    auto normalised = transfer::host_transfer::normalize_host_transfer_profile(input);
    if (!normalised) return fail_code_only(err::ftpExchangeInvalid);
    p.id = std::move(normalised->id);
    p.title = std::move(normalised->title);
    p.protocol = normalised->protocol;
    p.host = std::move(normalised->host);
    p.port = normalised->port;
    p.remote_directory = std::move(normalised->remote_directory);
    p.host_key_sha256 = std::move(normalised->host_key_sha256);
    if (!ids.insert(p.id).second) return fail_code_only(err::ftpExchangeInvalid);
    if (!automation_secrets::is_login_profile_id(p.id))
      return fail_code_only(err::automationHostTransferInvalid);
    if (p.username) {
      if (!automation_secrets::validate_host_transfer_credentials(*p.username, p.password.value_or(""), true))
        return fail_code_only(err::automationTransferCredentialsInvalid);
    } else if (p.password) {
      return fail_code_only(err::ftpExchangeInvalid);
    }
  }
  return ok_status();
}

std::optional<StockAccount> match_portable_account(const PortableAccount& portable,
                                                   const std::vector<StockAccount>& local) {
  std::vector<const StockAccount*> candidates;
  for (const auto& a : local)
    if (a.enabled && !a.archived_at_utc && a.destination_id == portable.destination_id)
      candidates.push_back(&a);
  for (const StockAccount* a : candidates)
    if (a->id == portable.id && a->external_identifier == portable.external_identifier) return *a;
  const StockAccount* only = nullptr;
  std::size_t found = 0;
  for (const StockAccount* a : candidates) {
    const bool same = portable.external_identifier ? a->external_identifier == portable.external_identifier
                                                  : a->label == portable.label;
    if (same) {
      only = a;
      ++found;
    }
  }
  if (found == 1) return *only;
  return std::nullopt;
}

std::string choose_imported_password(const PortableProfile& portable, const HostTransferProfile* local,
                                     const std::optional<HostTransferCredentials>& stored) {
  if (portable.password) return *portable.password;
  if (local && local->protocol == portable.protocol && local->host == portable.host &&
      local->port == portable.port && stored && portable.username &&
      trim_unicode_whitespace(*portable.username) == stored->username)
    return stored->password;
  return {};
}

Result<std::vector<FtpPreviewEntry>> preview_ftp_exchange(Services& services,
                                                          const std::vector<PortableProfile>& profiles) {
  const auto local = QTRY(db::load_host_transfer_profiles(services.catalog()));
  const auto accounts = QTRY(db::list_stock_accounts(services.catalog()));
  std::vector<FtpPreviewEntry> out;
  out.reserve(profiles.size());
  for (const auto& p : profiles)
    out.push_back({find_profile(local, p.id) != nullptr,
                   p.linked_account && !match_portable_account(*p.linked_account, accounts)});
  return out;
}

Result<FtpExchangeResult> import_host_transfer_profiles(Services& services,
                                                        const std::vector<PortableProfile>& profiles,
                                                        bool replace) {
  std::vector<PortableProfile> checked = profiles;
  QTRY(validate_ftp_exchange(checked));
  db::CatalogPool& pool = services.catalog();
  const auto store = automation_secrets::secret_store(services);
  const auto local = QTRY(db::load_host_transfer_profiles(pool));
  const auto accounts = QTRY(db::list_stock_accounts(pool));

  std::size_t new_profiles = 0;
  for (const auto& p : checked)
    if (!find_profile(local, p.id)) ++new_profiles;
  if (new_profiles + local.size() > kFtpExchangeProfileLimit)
    return fail_code_only(err::automationHostTransferInvalid);

  FtpExchangeResult result;
  for (const auto& p : checked) {
    const HostTransferProfile* existing = find_profile(local, p.id);
    if (existing && !replace) {
      ++result.skipped;
      continue;
    }
    std::optional<StockAccount> matched;
    if (p.linked_account) matched = match_portable_account(*p.linked_account, accounts);

    auto stored = [&]() -> Status {
      auto current_account = QTRY(db::find_profile_account_id(pool, p.id));
      QTRY(refuse_in_use(pool, p.id, current_account, matched));
      auto login = QTRY(lookup_host_transfer_credentials(store, p.id));
      std::optional<HostTransferCredentials> new_login;
      if (p.username) new_login = HostTransferCredentials{*p.username, choose_imported_password(p, existing, login)};
      // Without a matching account the profile stays with the account it has.
      const std::optional<std::string> account = matched ? std::optional<std::string>{matched->id} : current_account;
      return automation_secrets::upsert_host_transfer_credentials(store, pool, p.id, new_login, definition_of(p),
                                                                  account);
    }();
    if (!stored) {
      result.failed.push_back({p.title, stored.error()});
      continue;
    }
    ++(existing ? result.updated : result.added);
    if (p.linked_account && !matched) ++result.unlinked;
  }
  return result;
}

}  // namespace quillet::exchange::settings_exchange
