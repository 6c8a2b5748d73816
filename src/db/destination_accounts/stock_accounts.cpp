#include "db/destination_accounts/stock_accounts.h"

#include <fmt/format.h>

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"

namespace quillet::db {

using models::StockAccount;

namespace {

constexpr std::string_view kAccountColumns =
    "id, destination_id, label, external_identifier, enabled, is_default, created_at_utc, updated_at_utc, "
    "archived_at_utc";

Status require_one(Connection& conn) {
  if (conn.changes() != 1) return fail(coded_error_code_only(err::destinationAccountNotFound));
  return {};
}

}  // namespace

Result<StockAccount> map_stock_account_row(const Statement& row) {
  StockAccount a;
  a.id = QTRY(rows::text(row, 0));
  a.destination_id = QTRY(rows::text(row, 1));
  a.label = QTRY(rows::text(row, 2));
  a.external_identifier = QTRY(rows::opt_text(row, 3));
  a.enabled = QTRY(rows::flag(row, 4));
  a.is_default = QTRY(rows::flag(row, 5));
  a.created_at_utc = QTRY(rows::text(row, 6));
  a.updated_at_utc = QTRY(rows::text(row, 7));
  a.archived_at_utc = QTRY(rows::opt_text(row, 8));
  return a;
}

Result<std::optional<StockAccount>> load_stock_account(CatalogPool& pool, std::string_view id) {
  PooledConnection conn = QTRY(pool.borrow());
  Statement st = QTRY(conn->prepare(fmt::format("SELECT {} FROM stock_accounts WHERE id=?1", kAccountColumns)));
  QTRY(st.bind(1, id));
  return rows::first<StockAccount>(st, map_stock_account_row);
}

Result<StockAccount> require_usable_account(CatalogPool& pool, std::string_view id) {
  std::optional<StockAccount> account = QTRY(load_stock_account(pool, id));
  if (!account) return fail(coded_error_code_only(err::destinationAccountNotFound));
  if (account->archived_at_utc) return fail(coded_error_code_only(err::destinationAccountArchived));
  if (!account->enabled) return fail(coded_error_code_only(err::destinationAccountDisabled));
  return std::move(*account);
}

Result<std::vector<StockAccount>> list_stock_accounts(CatalogPool& pool) {
  PooledConnection conn = QTRY(pool.borrow());
  Statement st = QTRY(conn->prepare(fmt::format(
      "SELECT {} FROM stock_accounts ORDER BY destination_id, archived_at_utc IS NOT NULL, created_at_utc",
      kAccountColumns)));
  return rows::collect<StockAccount>(st, map_stock_account_row);
}

Status insert_stock_account(CatalogPool& pool, const StockAccount& a) {
  PooledConnection conn = QTRY(pool.borrow());
  return conn->execute(
      fmt::format("INSERT INTO stock_accounts({}) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", kAccountColumns), a.id,
      a.destination_id, a.label, a.external_identifier, a.enabled, a.is_default, a.created_at_utc, a.updated_at_utc,
      a.archived_at_utc);
}

Status update_stock_account_fields(CatalogPool& pool, std::string_view id, std::string_view label,
                                   const std::optional<std::string>& external_identifier, bool enabled,
                                   std::string_view updated_at) {
  PooledConnection conn = QTRY(pool.borrow());
  QTRY(conn->execute(
      "UPDATE stock_accounts SET label=?2, external_identifier=?3, enabled=?4, is_default = is_default AND ?4, "
      "updated_at_utc=?5 WHERE id=?1",
      id, label, external_identifier, enabled, updated_at));
  return require_one(*conn);
}

Status mark_stock_account_archived(CatalogPool& pool, std::string_view id, std::string_view archived_at) {
  PooledConnection conn = QTRY(pool.borrow());
  QTRY(conn->execute(
      "UPDATE stock_accounts SET archived_at_utc=?2, is_default=0, enabled=0, updated_at_utc=?2 WHERE id=?1", id,
      archived_at));
  return require_one(*conn);
}

Status unarchive_stock_account(CatalogPool& pool, std::string_view id, std::string_view updated_at) {
  PooledConnection conn = QTRY(pool.borrow());
  QTRY(conn->execute("UPDATE stock_accounts SET archived_at_utc=NULL, enabled=1, updated_at_utc=?2 WHERE id=?1", id,
                     updated_at));
  return require_one(*conn);
}

Status delete_stock_account_row(CatalogPool& pool, std::string_view id) {
  PooledConnection conn = QTRY(pool.borrow());
  QTRY(conn->execute("DELETE FROM stock_accounts WHERE id=?1", id));
  return require_one(*conn);
}

Status set_default_stock_account_in_transaction(CatalogPool& pool, std::string_view account_id,
                                                std::string_view destination_id, std::string_view updated_at) {
  PooledConnection conn = QTRY(pool.borrow());
  Transaction tx = QTRY(Transaction::begin(*conn));
  QTRY(conn->execute(
      "UPDATE stock_accounts SET is_default=0, updated_at_utc=?2 WHERE destination_id=?1 AND is_default=1",
      destination_id, updated_at));
  QTRY(conn->execute("UPDATE stock_accounts SET is_default=1, updated_at_utc=?2 WHERE id=?1", account_id,
                     updated_at));
  QTRY(require_one(*conn));
  return tx.commit();
}

}  // namespace quillet::db
