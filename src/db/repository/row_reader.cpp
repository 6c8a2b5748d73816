/*
 * Turns SQLite columns into typed results, checking the stored type before reading because SQLite
 * itself would silently convert. The nullable readers test for NULL first and otherwise apply the
 * same type rules as the strict ones. The statement helpers at the end build on these reads and
 * pass the first failure up to the caller.
 */
#include "db/repository/row_reader.h"

#include <fmt/format.h>

#include <limits>

namespace quillet::db::rows {

namespace {

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  // Reached only by a value outside the enumerators.
  return "Null";
}

}  // namespace

std::string invalid_column_type(const Statement& row, int col) {
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(row.column_type(col)), col,
                     row.column_name(col));
}

std::string integer_out_of_range(std::int64_t value, int col) {
  return fmt::format("Integer {} out of range at index {}", value, col);
}

Result<std::string> text(const Statement& row, int col) {
  // NULL fails here too, so a nullable column needs opt_text.
  if (row.column_type(col) != ColumnType::Text) return fail(invalid_column_type(row, col));
  return row.column_text(col);
}

Result<std::string_view> text_view(const Statement& row, int col) {
  if (row.column_type(col) != ColumnType::Text) return fail(invalid_column_type(row, col));
  return row.column_text_view(col);
}

Result<std::optional<std::string>> opt_text(const Statement& row, int col) {
  if (row.column_is_null(col)) return std::optional<std::string>();
  if (row.column_type(col) != ColumnType::Text) return fail(invalid_column_type(row, col));
  return std::optional<std::string>(row.column_text(col));
}

Result<std::int64_t> int64(const Statement& row, int col) {
  if (row.column_type(col) != ColumnType::Integer) return fail(invalid_column_type(row, col));
  return row.column_int64(col);
}

Result<std::int32_t> int32(const Statement& row, int col) {
  std::int64_t v = QTRY(int64(row, col));
  // The range is tested on the 64-bit value before narrowing; 4294967296 would otherwise come out
  // of the cast as 0.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return fail(integer_out_of_range(v, col));
  return static_cast<std::int32_t>(v);
}

Result<std::optional<std::int32_t>> opt_int32(const Statement& row, int col) {
  if (row.column_is_null(col)) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(QTRY(int32(row, col)));
}

Result<std::optional<std::int64_t>> opt_int64(const Statement& row, int col) {
  if (row.column_is_null(col)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(QTRY(int64(row, col)));
}

Result<std::optional<double>> opt_real(const Statement& row, int col) {
  switch (row.column_type(col)) {
    case ColumnType::Null: return std::optional<double>();
    case ColumnType::Float:
    // SQLite can hold a whole number as an integer, so 3 is read as 3.0; integers beyond 2^53 may
    // lose their last digits.
    case ColumnType::Integer: return std::optional<double>(row.column_double(col));
    default: return fail(invalid_column_type(row, col));
  }
}

Result<int> column_index(const Statement& st, std::string_view name) {
  const int n = st.column_count();
  // The comparison is exact, letter case included, and the first match wins, so a joined select
  // should give its extra columns names that no earlier column has.
  for (int i = 0; i < n; ++i)
    if (st.column_name(i) == name) return i;
  return fail(fmt::format("Invalid column name: {}", name));
}

// Any nonzero integer is true, -1 included, while NULL is an error rather than false.
Result<bool> flag(const Statement& row, int col) { return QTRY(int64(row, col)) != 0; }

Result<std::optional<bool>> opt_flag(const Statement& row, int col) {
  if (row.column_is_null(col)) return std::optional<bool>();
  return std::optional<bool>(QTRY(int64(row, col)) != 0);
}

std::string placeholders(std::size_t n) {
  std::string out;
  // Two characters per mark is enough: three values give "?,?,?", five characters in six reserved.
  // Zero gives an empty string.
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// SQLite numbers a bare "?" one above the highest parameter so far, so `first_param` must match
// what `head` already uses. A head with ?1 and two values makes the marks 2 and 3, which needs
// `first_param` 2. Binding the parameters of `head` and `tail` is left to the caller. An empty
// list leaves "IN ()", which SQLite accepts and which matches nothing.
Result<Statement> prepare_in_list(Connection& conn, std::string_view head, std::span<const std::string> values,
                                  std::string_view tail, int first_param) {
  std::string sql;
  sql.reserve(head.size() + values.size() * 2 + tail.size());
  sql.append(head).append(placeholders(values.size())).append(tail);
  Statement st = QTRY(conn.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i)
    QTRY(st.bind(first_param + static_cast<int>(i), values[i]));
  return st;
}

Status run_for_each_value(Catalog catalog, std::string_view sql, const std::vector<std::string>& values,
                          std::optional<std::string_view> second) {
  if (values.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  {
    // The inner block ends the statement's life before the commit, so it is no longer open on the
    // connection by then.
    Statement st = QTRY(conn->prepare(sql));
    for (const std::string& value : values) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
      // comes before the binds.
      st.reset();
      QTRY(st.bind(1, value));
      if (second) QTRY(st.bind(2, *second));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

// Steps the statement to its end, so parameters must be bound beforehand. One NULL or non-text
// value in column 0 fails the whole list.
Result<std::vector<std::string>> text_list(Statement& st) {
  return collect<std::string>(st, [](const Statement& row) { return text(row, 0); });
}

}  // namespace quillet::db::rows
