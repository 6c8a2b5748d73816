#pragma once
// The catalog's records of the user's Gemini API keys: label, place in the user's
// order, enabled flag and last known health. The secret itself is kept elsewhere,
// under the key's id.
//
// Every function works on the Catalog it is given. An unknown id changes nothing
// and is no error. Failures are the pool's error text or the database's message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"

namespace quillet::db {

// In the user's order, then by registration time.
Result<std::vector<GeminiApiKey>> list_gemini_api_keys(Catalog catalog);
// A new key: enabled, "unchecked", last in the order (largest stored place + 1).
Status insert_gemini_api_key(Catalog catalog, std::string_view id, std::string_view label);
Status delete_gemini_api_key_row(Catalog catalog, std::string_view id);
// Each listed key takes its list position as its place, in one transaction.
Status update_gemini_api_key_order(Catalog catalog, const std::vector<std::string>& ids);
Status update_gemini_api_key_enabled(Catalog catalog, std::string_view id, bool enabled);
// Records a health state; the time is also the last-check time. An absent cooldown
// or error clears the stored one.
Status update_gemini_api_key_state(Catalog catalog, std::string_view id, std::string_view state,
                                   const std::optional<std::string>& cooldown_until,
                                   const std::optional<std::string>& last_error);
// Columns: id, label, sort_order, enabled, state, cooldown_until_utc,
// last_checked_at_utc, last_error.
Result<GeminiApiKey> map_gemini_api_key_row(const Statement& row);

}  // namespace quillet::db
