/*
 * Keeps the catalog's stock account rows and, for each agency, which account is its default. Input
 * is trimmed and checked first, then the row is written, then ensure_single_default runs where the
 * change may have left the agency without a usable default. Edits end by reading the account
 * again, so the caller gets the row after any change of default. State lives in the catalog and
 * the browser profiles; nothing is held here between calls.
 */
#include "delivery/stock_accounts/stock_accounts.h"

#include <algorithm>
#include <vector>

#include "connectors/browser_profiles.h"
#include "db/destination/destination_queue.h"
#include "db/destination_accounts/account_integrations.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/direct_transfer/direct_transfer_jobs.h"
#include "db/repository/definitions.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "services/services.h"

namespace quillet::delivery::stock_accounts {

namespace {

std::string now_text(Services& services) { return catalog_timestamp(services.clock().now()); }

// Turns an absent row into destinationAccountNotFound, while a failed read keeps the catalog's own
// error.
Result<models::StockAccount> require_account(Services& services, std::string_view account_id) {
  std::optional<models::StockAccount> account = QTRY(db::load_stock_account(services.catalog(), account_id));
  if (!account) return fail_code_only(err::destinationAccountNotFound);
  return std::move(*account);
}

// The one test of whether an account may be the default; a default flag on a disabled or archived
// account counts for nothing.
bool active(const models::StockAccount& account) { return account.enabled && !account.archived_at_utc; }

}  // namespace

std::optional<std::string> trim_optional_account_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<models::StockAccount> create_stock_account(Services& services, const models::StockAccountInput& input) {
  const std::string destination = trim_unicode_whitespace(input.destination_id);
  if (destination.empty()) return fail_code_only(err::destinationAccountDestinationRequired);
  const std::string label = trim_unicode_whitespace(input.label);
  if (label.empty()) return fail_code_only(err::destinationAccountLabelRequired);
  // The trimmed name must equal a definition's name exactly, letter case included, so that
  // accounts group under one spelling of the agency.
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  if (std::none_of(definitions.begin(), definitions.end(),
                   [&](const models::StockDefinition& d) { return d.name == destination; }))
    return fail_code_only(err::destinationAccountDestinationUnknown);

  const std::vector<models::StockAccount> accounts = QTRY(db::list_stock_accounts(services.catalog()));
  models::StockAccount account;
  account.id = new_uuid_v4();
  account.destination_id = destination;
  account.label = label;
  account.external_identifier = trim_optional_account_text(input.external_identifier);
  account.enabled = true;
  // The first active account of an agency becomes its default. With one archived account there the
  // new one is default; with one active account it is not.
  account.is_default = std::none_of(accounts.begin(), accounts.end(), [&](const models::StockAccount& a) {
    return a.destination_id == destination && active(a);
  });
  // One reading of the clock serves both fields, so a new account's two times are equal.
  account.created_at_utc = account.updated_at_utc = now_text(services);
  QTRY(db::insert_stock_account(services.catalog(), account));
  return account;
}

// A blank label is refused before the account is looked up, so that error wins even for an unknown
// id.
Result<models::StockAccount> update_account(Services& services, std::string_view account_id,
                                            const models::StockAccountUpdate& update) {
  const std::string label = trim_unicode_whitespace(update.label);
  if (label.empty()) return fail_code_only(err::destinationAccountLabelRequired);
  const models::StockAccount before = QTRY(require_account(services, account_id));
  QTRY(db::update_stock_account_fields(services.catalog(), account_id, label,
                                       trim_optional_account_text(update.external_identifier), update.enabled,
                                       now_text(services)));
  // `before` holds the flag as it was ahead of the write; only disabling the default can take the
  // role from this account here.
  if (before.is_default && !update.enabled) QTRY(ensure_single_default(services, before.destination_id));
  return require_account(services, account_id);
}

Result<models::StockAccount> archive_account(Services& services, std::string_view account_id) {
  const models::StockAccount before = QTRY(require_account(services, account_id));
  QTRY(db::mark_stock_account_archived(services.catalog(), account_id, now_text(services)));
  // Runs after the row is marked, so the archived account is no longer a candidate when the list
  // is read again.
  if (before.is_default) QTRY(ensure_single_default(services, before.destination_id));
  return require_account(services, account_id);
}

Result<models::StockAccount> restore_account(Services& services, std::string_view account_id) {
  const models::StockAccount before = QTRY(require_account(services, account_id));
  QTRY(db::unarchive_stock_account(services.catalog(), account_id, now_text(services)));
  // Called whatever the account's earlier flag: it may now be the agency's only active account. An
  // active default already there keeps its role.
  QTRY(ensure_single_default(services, before.destination_id));
  return require_account(services, account_id);
}

// The agency comes from the loaded account, not the caller, so the two can't disagree.
Result<models::StockAccount> set_default_account(Services& services, std::string_view account_id) {
  const models::StockAccount account = QTRY(db::require_usable_account(services.catalog(), account_id));
  QTRY(db::set_default_stock_account(services.catalog(), account_id, account.destination_id, now_text(services)));
  return require_account(services, account_id);
}

Status ensure_single_default(Services& services, std::string_view destination_id) {
  const std::vector<models::StockAccount> accounts = QTRY(db::list_stock_accounts(services.catalog()));
  // Points into `accounts`, which must stay alive and unchanged until the write below.
  const models::StockAccount* oldest = nullptr;
  // Accounts created at 09:00 (disabled), 10:00 and 11:00, none an active default, give the 10:00
  // one. An active default anywhere in the list ends the search without a write.
  for (const models::StockAccount& account : accounts) {
    if (account.destination_id != destination_id || !active(account)) continue;
    if (account.is_default) return {};
    // The listing order breaks ties: the first of equal times stays.
    if (!oldest || account.created_at_utc < oldest->created_at_utc) oldest = &account;
  }
  // No active account is a success: the agency simply has no default.
  if (!oldest) return {};
  return db::set_default_stock_account(services.catalog(), oldest->id, destination_id, now_text(services));
}

Result<models::StockAccountUsage> account_usage(Services& services, std::string_view account_id) {
  QTRY(require_account(services, account_id));
  models::StockAccountUsage usage;
  usage.account_id = std::string(account_id);
  usage.destination_job_count = QTRY(db::count_account_destination_jobs(services.catalog(), account_id));
  usage.active_destination_job_count = QTRY(db::count_active_account_destination_jobs(services.catalog(), account_id));
  usage.integration_count = QTRY(db::count_account_integrations(services.catalog(), account_id));
  // Only active jobs count against deletion: five finished jobs and two integrations still allow
  // it, one active job does not.
  usage.can_delete_permanently = usage.active_destination_job_count == 0;
  return usage;
}

Status delete_account_permanently(Services& services, std::string_view account_id) {
  // Copied before anything is deleted, because its agency is needed once the row is gone.
  const models::StockAccount account = QTRY(require_account(services, account_id));
  const models::StockAccountUsage usage = QTRY(account_usage(services, account_id));
  if (!usage.can_delete_permanently) return fail_code_only(err::destinationAccountInUse);
  // Every linked profile is checked before the first deletion, so a refusal here leaves everything
  // in place.
  for (const std::string& profile_id : QTRY(db::list_account_transfer_profile_ids(services.catalog(), account_id)))
    if (QTRY(db::count_active_profile_transfers(services.catalog(), profile_id)) > 0)
      return fail_code_only(err::destinationAccountSessionActive);
  QTRY(db::delete_account_integrations(services.catalog(), account_id));
  QTRY(connectors::delete_account_profiles(services.profile(), account_id));
  // The row goes last: if an earlier step fails, the account can still be found and the deletion
  // asked for again.
  QTRY(db::delete_stock_account_row(services.catalog(), account_id));
  return ensure_single_default(services, account.destination_id);
}

Status reset_stock_account_profile(Services& services, std::string_view account_id) {
  // Only the existence check matters here; an unknown id fails before any profile is touched.
  QTRY(require_account(services, account_id));
  return connectors::reset_account_profile(services.file_io(), services.profile(), account_id);
}

}  // namespace quillet::delivery::stock_accounts
