#pragma once
// The rows of the AI media proxy cache: one per proxy file, found by the revision of
// its source, reused while that revision stands, pruned least recently used first.
//
// Every function works on the Catalog it is given and runs one statement.
// Failures are the pool's error text or the database's message text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/automation/proxies.h"

namespace quillet::db {

// The row of one revision key (every part compared as stored), or absent.
Result<std::optional<AutomationProxy>> find_automation_proxy(Catalog catalog, std::string_view asset_id,
                                                             std::int64_t source_size,
                                                             std::string_view source_modified_at,
                                                             models::AssetType asset_type,
                                                             std::int64_t profile_version);
// Renews the last-used time; an unknown id changes nothing.
Status touch_automation_proxy(Catalog catalog, std::string_view id);
// Removes the row (not the file); an unknown id changes nothing.
Status delete_automation_proxy(Catalog catalog, std::string_view id);
// Inserts the row; on an existing id replaces path, size, state, last-used time and
// error and keeps the rest. A new id whose revision, token or path another row holds
// fails on the unique constraint.
Status upsert_automation_proxy(Catalog catalog, const AutomationProxy& proxy);
// Every row, least recently used first.
Result<std::vector<AutomationProxy>> list_automation_proxies_lru(Catalog catalog);
// Proxy paths still named by items of jobs that are queued, preparing, running or
// cancelling.
Result<std::unordered_set<std::string>> list_active_proxy_paths(Catalog catalog);
// Columns: the table's thirteen, in table order.
Result<AutomationProxy> map_automation_proxy_row(const Statement& row);

}  // namespace quillet::db
