#pragma once
// Gemini web accounts: Google accounts signed into browser profiles of the web
// connector, in the user's order, each enabled or not and suspended or not.
//
// Every function works on the Catalog it is given; every time is the caller's.
// Failures are the pool's error text, the database's message text, or
// "quillet:geminiAccountNotFound" where a write names an unknown account.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"

namespace quillet::db {

Result<std::optional<GeminiAccount>> load_gemini_account(Catalog catalog, std::string_view id);
// By place in the order, then creation time, then id.
Result<std::vector<GeminiAccount>> list_gemini_accounts(Catalog catalog);
// One past the largest stored place; 0 for none.
Result<std::int64_t> next_gemini_account_position(Catalog catalog);
Status insert_gemini_account(Catalog catalog, const GeminiAccount& account);
Status update_gemini_account_settings(Catalog catalog, std::string_view id, std::string_view label, bool enabled,
                                      std::string_view updated_at);
// A reason (an empty one included) suspends the account at `at`; none lifts the
// suspension. The enabled flag is left alone.
Status set_gemini_account_suspension(Catalog catalog, std::string_view id, const std::optional<std::string>& reason,
                                     std::string_view at);
// Each listed account takes its list position as its place, in one transaction;
// an unknown id undoes all of it.
Status update_gemini_account_order(Catalog catalog, const std::vector<std::string>& ids,
                                   std::string_view updated_at);
Status delete_gemini_account_row(Catalog catalog, std::string_view id);
// Columns: id, label, position, enabled, suspended_at_utc, suspended_reason,
// created_at_utc, updated_at_utc.
Result<GeminiAccount> map_gemini_account_row(const Statement& row);

}  // namespace quillet::db
