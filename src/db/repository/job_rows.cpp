#include "db/repository/job_rows.h"

#include <fmt/format.h>

#include "db/repository/row_reader.h"

namespace quillet::db {

std::string sql_placeholders(std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

std::string sql_text_list(const std::vector<std::string_view>& values) {
  std::string out = "(";
  for (std::string_view value : values) out += fmt::format("{}'{}'", out.size() == 1 ? "" : ",", value);
  return out + ")";
}

Result<bool> set_row_state_if(Connection& conn, std::string_view table, std::string_view id,
                              const std::vector<std::string_view>& from_states, std::string_view state,
                              const std::optional<std::string>& error, const std::string& stamp) {
  if (from_states.empty()) return false;
  Statement st = QTRY(conn.prepare(fmt::format(
      "UPDATE {} SET state=?2, error=?3, updated_at_utc=?4 WHERE id=?1 AND state IN ({})", table,
      sql_placeholders(from_states.size()))));
  QTRY(st.bind_all(id, state, error, stamp));
  for (std::size_t i = 0; i < from_states.size(); ++i) QTRY(st.bind(static_cast<int>(5 + i), from_states[i]));
  QTRY(st.run());
  return conn.changes() == 1;
}

Status write_alone_at_sync_level(Catalog catalog, std::string_view level,
                                 const std::function<Status(Connection&)>& write) {
  ConnectionLease conn = QTRY(catalog.connect());
  if (conn->in_transaction()) return fail(std::string(kMustRunAlone));
  const std::int64_t own = QTRY(conn->query_int64("PRAGMA synchronous"));
  QTRY(conn->exec(fmt::format("PRAGMA synchronous={}", level)));
  Status written = write(*conn);
  Status restored = conn->exec(fmt::format("PRAGMA synchronous={}", own));
  if (!restored.ok()) conn.discard();
  if (!written.ok()) return written;
  return restored;
}

std::int64_t asset_type_code(models::AssetType type) { return static_cast<std::int64_t>(type); }

namespace rows {

Result<std::uint64_t> count(const Statement& row, int col) {
  const std::int64_t v = QTRY(int64(row, col));
  return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v);
}

Result<models::AssetType> asset_type(const Statement& row, int col) {
  const std::int32_t code = QTRY(int32(row, col));
  if (code < 0 || code > 3) return models::AssetType::Unknown;
  return static_cast<models::AssetType>(code);
}

}  // namespace rows
}  // namespace quillet::db
