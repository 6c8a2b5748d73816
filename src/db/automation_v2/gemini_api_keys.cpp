#include "db/automation_v2/gemini_api_keys.h"

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/text.h"

namespace quillet::db {

namespace {
// Where the key selects list their columns.
namespace key_col {
enum : int {
  kId = 0,
  kLabel = 1,
  kSortOrder = 2,
  kEnabled = 3,
  kState = 4,
  kCooldownUntilUtc = 5,
  kLastCheckedAtUtc = 6,
  kLastError = 7,
};
}  // namespace key_col
}  // namespace

Result<GeminiApiKey> map_gemini_api_key_row(const Statement& row) {
  GeminiApiKey k;
  k.id = QTRY(rows::text(row, key_col::kId));
  k.label = QTRY(rows::text(row, key_col::kLabel));
  k.sort_order = QTRY(rows::int64(row, key_col::kSortOrder));
  k.enabled = QTRY(rows::flag(row, key_col::kEnabled));
  k.state = QTRY(rows::text(row, key_col::kState));
  k.cooldown_until_utc = QTRY(rows::opt_text(row, key_col::kCooldownUntilUtc));
  k.last_checked_at_utc = QTRY(rows::opt_text(row, key_col::kLastCheckedAtUtc));
  k.last_error = QTRY(rows::opt_text(row, key_col::kLastError));
  return k;
}

Result<std::vector<GeminiApiKey>> list_gemini_api_keys(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT id,label,sort_order,enabled,state,cooldown_until_utc,last_checked_at_utc,last_error "
      "FROM gemini_api_keys ORDER BY sort_order, created_at_utc"));
  return rows::collect<GeminiApiKey>(st, map_gemini_api_key_row);
}

Status insert_gemini_api_key(Catalog catalog, std::string_view id, std::string_view label) {
  ConnectionLease conn = QTRY(catalog.connect());
  // The place is read by the insert itself: keys added at once each see the one
  // added before them.
  return conn->execute(
      "INSERT INTO gemini_api_keys(id,label,sort_order,enabled,state,created_at_utc,updated_at_utc) "
      "SELECT ?1,?2,COALESCE(MAX(sort_order),-1)+1,1,'unchecked',?3,?3 FROM gemini_api_keys",
      id, label, catalog_timestamp(catalog.clock().now()));
}

Status delete_gemini_api_key_row(Catalog catalog, std::string_view id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("DELETE FROM gemini_api_keys WHERE id=?1", id);
}

Status update_gemini_api_key_order(Catalog catalog, const std::vector<std::string>& ids) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  {
    Statement st = QTRY(conn->prepare("UPDATE gemini_api_keys SET sort_order=?2,updated_at_utc=?3 WHERE id=?1"));
    for (std::size_t position = 0; position < ids.size(); ++position) {
      st.reset();
      QTRY(st.bind_all(ids[position], static_cast<std::int64_t>(position), catalog_timestamp(catalog.clock().now())));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

Status update_gemini_api_key_enabled(Catalog catalog, std::string_view id, bool enabled) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("UPDATE gemini_api_keys SET enabled=?2,updated_at_utc=?3 WHERE id=?1", id, enabled,
                       catalog_timestamp(catalog.clock().now()));
}

Status update_gemini_api_key_state(Catalog catalog, std::string_view id, std::string_view state,
                                   const std::optional<std::string>& cooldown_until,
                                   const std::optional<std::string>& last_error) {
  const std::string now = catalog_timestamp(catalog.clock().now());
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(
      "UPDATE gemini_api_keys SET state=?2,cooldown_until_utc=?3,last_checked_at_utc=?4,last_error=?5,"
      "updated_at_utc=?4 WHERE id=?1",
      id, state, cooldown_until, now, last_error);
}

}  // namespace quillet::db
