/*
 * Combines the profile and its account link from the catalog database with the login from the
 * secret store into the views that callers see. Operations on an existing profile look its id up
 * first, and those that change something end by reading the whole list again, so the caller gets
 * the stored state and not an echo of its input. An error ends an operation at that step and does
 * not undo the writes before it, so the order of the steps matters.
 */
#include "transfer/host_transfer/profiles.h"

#include <optional>
#include <utility>

#include "db/destination_accounts/account_integrations.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/direct_transfer/direct_transfer_jobs.h"
#include "db/direct_transfer/host_transfer_profiles.h"
#include "transfer/host_transfer/profile_rules.h"
#include "transfer/host_transfer/session.h"
#include "lib/errors.h"
#include "lib/text.h"

namespace quillet::transfer::host_transfer {
namespace {

using automation_secrets::HostTransferCredentials;
using models::HostTransferProfile;
using models::TransferProtocol;

// The result points into `profiles`, so it holds only while that vector lives unchanged; it is
// null when no id matches. The comparison is exact: "Shop" does not find "shop".
const HostTransferProfile* find_in(const std::vector<HostTransferProfile>& profiles, std::string_view id) {
  for (const HostTransferProfile& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

// A login that cannot be read is shown as no login, so one bad secret does not hide the profile. A
// database error does fail the view.
Result<models::HostTransferProfileView> view_of(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                                const HostTransferProfile& p) {
  models::HostTransferProfileView view{p, false, std::nullopt, false, std::nullopt, std::nullopt};
  Result<HostTransferCredentials> login = automation_secrets::read_host_transfer_credentials(store, p.id);
  if (login) {
    view.credential_username = login.value().username;
    view.credential_password_saved = !login.value().password.empty();
  }
  // A saved password is enough for the other protocols, but SFTP needs a host key as well: with a
  // password and no key it stays unconfigured.
  view.configured = view.credential_password_saved && (p.protocol != TransferProtocol::Sftp || p.host_key_sha256);
  const std::optional<std::string> account_id = QTRY(db::find_profile_account_id(pool, p.id));
  if (account_id) {
    const std::optional<models::StockAccount> account = QTRY(db::load_stock_account(pool, *account_id));
    // When the linked account can no longer be loaded, both link fields stay empty, so a view
    // never carries half a link.
    if (account) {
      view.linked_account_id = account->id;
      view.linked_destination_id = account->destination_id;
    }
  }
  return view;
}

}  // namespace

// Returns a copy, because the loaded list ends with this call. Several functions below call it
// only to refuse an unknown id.
Result<HostTransferProfile> find_host_transfer_profile(db::CatalogPool& pool, std::string_view id) {
  const std::vector<HostTransferProfile> profiles = QTRY(db::load_host_transfer_profiles(pool));
  const HostTransferProfile* found = find_in(profiles, id);
  if (found == nullptr) return fail_code_only(err::automationHostTransferInvalid);
  return *found;
}

Result<ProfileViews> list_host_transfer_profile_views(db::CatalogPool& pool,
                                                      const automation_secrets::SecretStore& store) {
  const std::vector<HostTransferProfile> profiles = QTRY(db::load_host_transfer_profiles(pool));
  ProfileViews views;
  views.reserve(profiles.size());
  for (const HostTransferProfile& p : profiles) views.push_back(QTRY(view_of(pool, store, p)));
  return views;
}

// Goes through the full view so that the answer matches the flag in the list; a failed account
// lookup is therefore an error here too.
Result<bool> host_transfer_profile_configured(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                              std::string_view id) {
  const HostTransferProfile profile = QTRY(find_host_transfer_profile(pool, id));
  return QTRY(view_of(pool, store, profile)).configured;
}

Result<ProfileViews> upsert_host_transfer_profile(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                                  const models::HostTransferProfileInput& input) {
  // Stays empty when the input has no account id or a blank one, and the profile is then saved
  // without an account. The account is checked before the profile's own rules, so its error comes
  // first when both are wrong.
  std::optional<std::string> account_id;
  if (input.linked_account_id) {
    std::string trimmed = trim_unicode_whitespace(*input.linked_account_id);
    if (!trimmed.empty()) {
      QTRY(db::require_usable_account(pool, trimmed));
      account_id = std::move(trimmed);
    }
  }
  HostTransferProfile profile = QTRY(normalize_host_transfer_profile(input));
  {
    // The lookup uses the normalised id, so " Shop-1 " meets the stored "shop-1". It has to come
    // before the save, while the earlier host key can still be read.
    const std::vector<HostTransferProfile> profiles = QTRY(db::load_host_transfer_profiles(pool));
    const HostTransferProfile* stored = find_in(profiles, profile.id);
    profile.host_key_sha256 =
        carry_host_key_on_update(profile, stored ? std::optional<HostTransferProfile>(*stored) : std::nullopt);
  }
  // The count and the insert go together, so two racing saves cannot pass the limit.
  if (!QTRY(db::save_host_transfer_profile_within_limit(pool, profile, account_id, kProfileLimit)))
    return fail_code_only(err::automationHostTransferInvalid);
  return list_host_transfer_profile_views(pool, store);
}

Result<ProfileViews> remove_host_transfer_profile(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                                  std::string_view id) {
  QTRY(find_host_transfer_profile(pool, id));
  // Both refusals, unknown id and running transfers, come before the first delete, so a refused
  // removal changes nothing.
  if (QTRY(db::count_active_profile_transfers(pool, id)) > 0) return fail_code_only(err::automationHostTransferInUse);
  QTRY(db::delete_profile_integrations(pool, id));
  // A false result stops here, before the login is touched.
  if (!QTRY(db::delete_host_transfer_profile_row(pool, id))) return fail_code_only(err::automationHostTransferInvalid);
  // An id that cannot name a login file never had one stored.
  if (automation_secrets::is_login_profile_id(id))
    QTRY(automation_secrets::delete_host_transfer_credentials(store, id));
  return list_host_transfer_profile_views(pool, store);
}

Result<ProfileViews> store_host_transfer_credentials(db::CatalogPool& pool,
                                                     const automation_secrets::SecretStore& store,
                                                     std::string_view id, std::string_view username,
                                                     std::string_view password) {
  // Keeps a login from being saved under an id that no profile has.
  QTRY(find_host_transfer_profile(pool, id));
  QTRY(automation_secrets::save_host_transfer_login(store, id, username, password));
  return list_host_transfer_profile_views(pool, store);
}

Result<ProfileViews> erase_host_transfer_credentials(db::CatalogPool& pool,
                                                     const automation_secrets::SecretStore& store,
                                                     std::string_view id) {
  QTRY(find_host_transfer_profile(pool, id));
  QTRY(automation_secrets::delete_host_transfer_credentials(store, id));
  return list_host_transfer_profile_views(pool, store);
}

// Unlike the views, which tell only whether a password is saved, this returns the password itself,
// and a failed read is passed on as an error.
Result<std::string> read_host_transfer_password(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                                std::string_view id) {
  QTRY(find_host_transfer_profile(pool, id));
  return QTRY(automation_secrets::read_host_transfer_credentials_with_password(store, id)).password;
}

}  // namespace quillet::transfer::host_transfer
