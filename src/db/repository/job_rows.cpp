#include "db/repository/job_rows.h"

#include "db/repository/row_reader.h"

namespace quillet::db {

std::string sql_placeholders(std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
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
