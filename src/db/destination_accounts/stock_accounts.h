#pragma once
// The user's stock accounts: listing, loading, insertion, edits, archive and
// restore, deletion, and moving an agency's default mark. The rules on what may be
// done to an account are the callers'; the one-default-per-agency index is the
// database's.
//
// Every function works on the Catalog it is given; every time is the caller's.
// Failures are the pool's error text, the database's message text, or
// "quillet:destinationAccountNotFound" where a write names an unknown account.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/destination/stock_accounts.h"

namespace quillet::db {

Result<std::optional<models::StockAccount>> load_stock_account(Catalog catalog, std::string_view id);
// The one admission check for work on an account: the account as stored, or
// "quillet:destinationAccountNotFound", "quillet:destinationAccountArchived" (looked
// at before enabled) or "quillet:destinationAccountDisabled". Holds no lock.
Result<models::StockAccount> require_usable_account(Catalog catalog, std::string_view id);
// By agency, then unarchived before archived, then creation time.
Result<std::vector<models::StockAccount>> list_stock_accounts(Catalog catalog);
Status insert_stock_account(Catalog catalog, const models::StockAccount& account);
// Disabling also clears the default mark; enabling does not restore it.
Status update_stock_account_fields(Catalog catalog, std::string_view id, std::string_view label,
                                   const std::optional<std::string>& external_identifier, bool enabled,
                                   std::string_view updated_at);
// Archived at `archived_at`, disabled and no longer default.
Status mark_stock_account_archived(Catalog catalog, std::string_view id, std::string_view archived_at);
// Unarchived and enabled; not made default.
Status unarchive_stock_account(Catalog catalog, std::string_view id, std::string_view updated_at);
// Fails on the foreign key while integration rows name the account.
Status delete_stock_account_row(Catalog catalog, std::string_view id);
// In one transaction: clears the destination's default, marks the account. An
// unknown account undoes both.
Status set_default_stock_account(Catalog catalog, std::string_view account_id, std::string_view destination_id,
                                 std::string_view updated_at);
// Columns: id, destination_id, label, external_identifier, enabled, is_default,
// created_at_utc, updated_at_utc, archived_at_utc.
Result<models::StockAccount> map_stock_account_row(const Statement& row);

}  // namespace quillet::db
