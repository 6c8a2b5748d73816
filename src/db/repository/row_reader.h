#pragma once
// Checked column reads for the repository's row mappers: a value of the wrong
// SQLite type (a NULL in a text column included) or an integer beyond the target
// width fails the row with the wrapper's message instead of being converted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"

namespace quillet::db::rows {

// "Invalid column type Text at index: 6, name: is_system".
std::string invalid_column_type(const Statement& row, int col);
// "Integer 4294967296 out of range at index 7".
std::string integer_out_of_range(std::int64_t value, int col);

Result<std::string> text(const Statement& row, int col);
// The same without a copy: valid until the statement steps or resets.
Result<std::string_view> text_view(const Statement& row, int col);
Result<std::optional<std::string>> opt_text(const Statement& row, int col);
Result<std::int64_t> int64(const Statement& row, int col);
Result<std::int32_t> int32(const Statement& row, int col);
Result<std::optional<std::int32_t>> opt_int32(const Statement& row, int col);
Result<std::optional<std::int64_t>> opt_int64(const Statement& row, int col);
// A REAL column; an INTEGER value is taken and widened.
Result<std::optional<double>> opt_real(const Statement& row, int col);
// An integer column read as a flag: true when not 0.
Result<bool> flag(const Statement& row, int col);
// The same for a nullable column: NULL is no value.
Result<std::optional<bool>> opt_flag(const Statement& row, int col);

// Every row of a prepared statement through `map`; the first failing step or row
// fails the whole read.
template <class T, class Map>
Result<std::vector<T>> collect(Statement& st, Map map) {
  std::vector<T> out;
  for (;;) {
    bool has_row = QTRY(st.step());
    if (!has_row) return out;
    out.push_back(QTRY(map(static_cast<const Statement&>(st))));
  }
}

// The position of the result column called `name`; "Invalid column name: <name>"
// when the statement has none.
Result<int> column_index(const Statement& st, std::string_view name);

// Column 0 of every row as text.
Result<std::vector<std::string>> text_list(Statement& st);

// ---- IN lists -------------------------------------------------------------------

// "?,?,?": n parameter marks joined by ",".
std::string placeholders(std::size_t n);

// Prepares `head`, one "?" per value joined by ",", and `tail`, and binds the
// values as texts from parameter `first_param` on, in order.
Result<Statement> prepare_in_list(Connection& conn, std::string_view head, std::span<const std::string> values,
                                  std::string_view tail = ")", int first_param = 1);

// Values per IN list when a lookup walks many ids, well below SQLite's limit on
// bound parameters.
inline constexpr std::size_t kInListChunk = 400;

// Calls fn(chunk) for consecutive pieces of at most `size` values, in order; the
// first failure ends the walk.
template <class Fn>
Status for_each_chunk(std::span<const std::string> values, std::size_t size, Fn fn) {
  for (std::size_t begin = 0; begin < values.size(); begin += size) {
    const std::size_t n = values.size() - begin < size ? values.size() - begin : size;
    QTRY(fn(values.subspan(begin, n)));
  }
  return {};
}

// fn(conn) inside one transaction of `mode` on the catalog's connection (nested in
// the caller's transaction when it holds one), committed when fn succeeds and
// rolled back otherwise; fn returns a Result.
template <class Fn>
auto in_transaction(Catalog catalog, TransactionMode mode, Fn fn) -> decltype(fn(std::declval<Connection&>())) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn, mode));
  auto result = fn(*conn);
  if (!result.ok()) return result;
  QTRY(tx.commit());
  return result;
}

// The `asset_id` of each record, in order.
template <class Record>
std::vector<std::string> asset_ids_of(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const Record& r : records) ids.push_back(r.asset_id);
  return ids;
}

// One transaction on the catalog's connection: `sql` prepared once and run for each
// value bound as ?1 (and `second`, when given, as ?2), in order; the first
// failure rolls everything back. An empty list returns at once, without a
// connection.
Status run_for_each_value(Catalog catalog, std::string_view sql, const std::vector<std::string>& values,
                          std::optional<std::string_view> second = std::nullopt);

}  // namespace quillet::db::rows
