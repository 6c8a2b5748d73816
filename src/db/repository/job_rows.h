#pragma once
// What the job and account tables share: the reading of counts and asset type codes,
// and IN lists. A state change is stamped with catalog_timestamp of its catalog's
// clock, one stamp for every row one operation writes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::db {

// "?,?,?" with `count` placeholders.
std::string sql_placeholders(std::size_t count);
// "('a','b')": our own state names (never outside text) as an SQL list.
std::string sql_text_list(const std::vector<std::string_view>& values);

// The row `id` of `table` (one of our own table names, never outside text) takes
// `state` and `error` only while its state is one of `from_states`, so a writer
// that lost a race to another never overwrites the state that one left. Whether
// the row changed.
Result<bool> set_row_state_if(Connection& conn, std::string_view table, std::string_view id,
                              const std::vector<std::string_view>& from_states, std::string_view state,
                              const std::optional<std::string>& error, const std::string& stamp);

// Runs `write` on the catalog's connection by itself, so that its commit is its own,
// with PRAGMA synchronous at `level` (one of SQLite's names, never outside text);
// the connection's own level is put back afterwards, and a borrowed connection
// whose level could not be put back is closed rather than lent out again. A
// caller's connection inside a transaction is refused (kMustRunAlone): the commit
// would be the caller's.
Status write_alone_at_sync_level(Catalog catalog, std::string_view level,
                                 const std::function<Status(Connection&)>& write);

// The code stored for an asset type: its position, 0 to 3.
std::int64_t asset_type_code(models::AssetType type);

namespace rows {

// An integer column read as a count: a negative value reads as 0.
Result<std::uint64_t> count(const Statement& row, int col);
// An asset type code: 0 to 3 give their type, any other 32-bit value `unknown`; a
// value beyond 32 bits fails the row.
Result<models::AssetType> asset_type(const Statement& row, int col);

// The first row of a prepared statement through `map`; absent when there is none.
template <class T, class Map>
Result<std::optional<T>> first(Statement& st, Map map) {
  if (!QTRY(st.step())) return std::optional<T>();
  return std::optional<T>(QTRY(map(static_cast<const Statement&>(st))));
}

}  // namespace rows
}  // namespace quillet::db
