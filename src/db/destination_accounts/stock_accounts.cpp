/*
 * Stores stock accounts and moves them between the enabled, disabled, archived and default states.
 * The reads share one column list and one row mapper, and the writes that aim at an existing
 * account check afterwards that exactly one row was touched, so an unknown id becomes an error and
 * not a silent success. Disabling or archiving an account also takes its default mark away. Making
 * an account the default changes other rows too and is therefore done in a transaction.
 */
#include "db/destination_accounts/stock_accounts.h"

#include <fmt/format.h>

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"

namespace quillet::db {

using models::StockAccount;

namespace {

// Used by the selects and by the insert. Its order must agree with account_col and with the values
// bound in insert_stock_account: nine names, nine parameters.
constexpr std::string_view kAccountColumns =
    "id, destination_id, label, external_identifier, enabled, is_default, created_at_utc, updated_at_utc, "
    "archived_at_utc";

// The count belongs to the connection's latest INSERT, UPDATE or DELETE, so this must run right
// after the statement it checks and on the same connection. SQLite counts matched rows even when
// the values do not change, so saving the same label again still gives 1.
Status require_one(Connection& conn) {
  if (conn.changes() != 1) return fail_code_only(err::destinationAccountNotFound);
  return {};
}

}  // namespace

namespace {
// Where the account selects list their columns.
namespace account_col {
enum : int {
  kId = 0,
  kDestinationId = 1,
  kLabel = 2,
  kExternalIdentifier = 3,
  kEnabled = 4,
  kIsDefault = 5,
  kCreatedAtUtc = 6,
  kUpdatedAtUtc = 7,
  kArchivedAtUtc = 8,
};
}  // namespace account_col
}  // namespace

Result<StockAccount> map_stock_account_row(const Statement& row) {
  StockAccount a;
  a.id = QTRY(rows::text(row, account_col::kId));
  a.destination_id = QTRY(rows::text(row, account_col::kDestinationId));
  a.label = QTRY(rows::text(row, account_col::kLabel));
  // The external identifier and the archive time may be NULL, hence the optional reads; the other
  // columns are read as required.
  a.external_identifier = QTRY(rows::opt_text(row, account_col::kExternalIdentifier));
  a.enabled = QTRY(rows::flag(row, account_col::kEnabled));
  a.is_default = QTRY(rows::flag(row, account_col::kIsDefault));
  a.created_at_utc = QTRY(rows::text(row, account_col::kCreatedAtUtc));
  a.updated_at_utc = QTRY(rows::text(row, account_col::kUpdatedAtUtc));
  a.archived_at_utc = QTRY(rows::opt_text(row, account_col::kArchivedAtUtc));
  return a;
}

Result<std::optional<StockAccount>> load_stock_account(Catalog catalog, std::string_view id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(fmt::format("SELECT {} FROM stock_accounts WHERE id=?1", kAccountColumns)));
  QTRY(st.bind(1, id));
  return rows::first<StockAccount>(st, map_stock_account_row);
}

// Gives back an account only if it exists, is not archived and is enabled, with a separate error
// for each case.
Result<StockAccount> require_usable_account(Catalog catalog, std::string_view id) {
  std::optional<StockAccount> account = QTRY(load_stock_account(catalog, id));
  if (!account) return fail_code_only(err::destinationAccountNotFound);
  // Must come before the enabled test: archiving also sets enabled to 0, so the other way round an
  // archived account would be reported as disabled.
  if (account->archived_at_utc) return fail_code_only(err::destinationAccountArchived);
  if (!account->enabled) return fail_code_only(err::destinationAccountDisabled);
  return std::move(*account);
}

Result<std::vector<StockAccount>> list_stock_accounts(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  // IS NOT NULL yields 0 or 1, so within a destination the accounts in use come before the
  // archived ones, each group oldest first.
  Statement st = QTRY(conn->prepare(fmt::format(
      "SELECT {} FROM stock_accounts ORDER BY destination_id, archived_at_utc IS NOT NULL, created_at_utc",
      kAccountColumns)));
  return rows::collect<StockAccount>(st, map_stock_account_row);
}

// Writes the flags and times just as given and does not clear another account's default mark;
// set_default_stock_account does that.
Status insert_stock_account(Catalog catalog, const StockAccount& a) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(
      fmt::format("INSERT INTO stock_accounts({}) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", kAccountColumns), a.id,
      a.destination_id, a.label, a.external_identifier, a.enabled, a.is_default, a.created_at_utc, a.updated_at_utc,
      a.archived_at_utc);
}

Status update_stock_account_fields(Catalog catalog, std::string_view id, std::string_view label,
                                   const std::optional<std::string>& external_identifier, bool enabled,
                                   std::string_view updated_at) {
  ConnectionLease conn = QTRY(catalog.connect());
  // The right-hand is_default is the value before the update. A default account stays default
  // while enabled and loses the mark when disabled; enabling it again does not bring the mark
  // back, since 0 AND 1 is 0.
  QTRY(conn->execute(
      "UPDATE stock_accounts SET label=?2, external_identifier=?3, enabled=?4, is_default = is_default AND ?4, "
      "updated_at_utc=?5 WHERE id=?1",
      id, label, external_identifier, enabled, updated_at));
  return require_one(*conn);
}

Status mark_stock_account_archived(Catalog catalog, std::string_view id, std::string_view archived_at) {
  ConnectionLease conn = QTRY(catalog.connect());
  // The WHERE clause tests the id alone, so archiving an archived account succeeds and replaces
  // its archive time.
  QTRY(conn->execute(
      "UPDATE stock_accounts SET archived_at_utc=?2, is_default=0, enabled=0, updated_at_utc=?2 WHERE id=?1", id,
      archived_at));
  return require_one(*conn);
}

// Enables the account whatever its setting was before archiving. The default mark is not restored
// and has to be set anew.
Status unarchive_stock_account(Catalog catalog, std::string_view id, std::string_view updated_at) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("UPDATE stock_accounts SET archived_at_utc=NULL, enabled=1, updated_at_utc=?2 WHERE id=?1", id,
                     updated_at));
  return require_one(*conn);
}

Status delete_stock_account_row(Catalog catalog, std::string_view id) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("DELETE FROM stock_accounts WHERE id=?1", id));
  return require_one(*conn);
}

// The second update goes by id alone, so the caller must pass the destination that the account
// belongs to; otherwise the mark is cleared in one destination and set in another.
Status set_default_stock_account(Catalog catalog, std::string_view account_id, std::string_view destination_id,
                                 std::string_view updated_at) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  // Clearing comes first because the account may already be the default: it goes to 0 and then
  // back to 1. In the reverse order the new mark would be cleared as well.
  QTRY(conn->execute(
      "UPDATE stock_accounts SET is_default=0, updated_at_utc=?2 WHERE destination_id=?1 AND is_default=1",
      destination_id, updated_at));
  QTRY(conn->execute("UPDATE stock_accounts SET is_default=1, updated_at_utc=?2 WHERE id=?1", account_id,
                     updated_at));
  // Checks the second update only, since clearing may rightly match no row. For an unknown account
  // it returns before the commit, so the old default is not given up for nothing.
  QTRY(require_one(*conn));
  return tx.commit();
}

}  // namespace quillet::db
