#include "db/automation_v2/gemini_api_keys.h"

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"

namespace quillet::db {

Result<GeminiApiKey> map_gemini_api_key_row(const Statement& row) {
  GeminiApiKey k;
  k.id = QTRY(rows::text(row, 0));
  k.label = QTRY(rows::text(row, 1));
  k.sort_order = QTRY(rows::int64(row, 2));
  k.enabled = QTRY(rows::flag(row, 3));
  k.state = QTRY(rows::text(row, 4));
  k.cooldown_until_utc = QTRY(rows::opt_text(row, 5));
  k.last_checked_at_utc = QTRY(rows::opt_text(row, 6));
  k.last_error = QTRY(rows::opt_text(row, 7));
  return k;
}

Result<std::vector<GeminiApiKey>> list_gemini_api_keys(CatalogPool& pool) {
  PooledConnection conn = QTRY(pool.borrow());
  Statement st = QTRY(conn->prepare(
      "SELECT id,label,sort_order,enabled,state,cooldown_until_utc,last_checked_at_utc,last_error "
      "FROM gemini_api_keys ORDER BY sort_order, created_at_utc"));
  return rows::collect<GeminiApiKey>(st, map_gemini_api_key_row);
}

Status insert_gemini_api_key(CatalogPool& pool, std::string_view id, std::string_view label) {
  PooledConnection conn = QTRY(pool.borrow());
  const std::int64_t sort_order = QTRY(conn->query_int64("SELECT COALESCE(MAX(sort_order), -1)+1 FROM gemini_api_keys"));
  return conn->execute(
      "INSERT INTO gemini_api_keys(id,label,sort_order,enabled,state,created_at_utc,updated_at_utc) "
      "VALUES(?1,?2,?3,1,'unchecked',?4,?4)",
      id, label, sort_order, change_stamp());
}

Status delete_gemini_api_key_row(CatalogPool& pool, std::string_view id) {
  PooledConnection conn = QTRY(pool.borrow());
  return conn->execute("DELETE FROM gemini_api_keys WHERE id=?1", id);
}

Status update_gemini_api_key_order(CatalogPool& pool, const std::vector<std::string>& ids) {
  PooledConnection conn = QTRY(pool.borrow());
  Transaction tx = QTRY(Transaction::begin(*conn));
  {
    Statement st = QTRY(conn->prepare("UPDATE gemini_api_keys SET sort_order=?2,updated_at_utc=?3 WHERE id=?1"));
    for (std::size_t position = 0; position < ids.size(); ++position) {
      st.reset();
      QTRY(st.bind_all(ids[position], static_cast<std::int64_t>(position), change_stamp()));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

Status update_gemini_api_key_enabled(CatalogPool& pool, std::string_view id, bool enabled) {
  PooledConnection conn = QTRY(pool.borrow());
  return conn->execute("UPDATE gemini_api_keys SET enabled=?2,updated_at_utc=?3 WHERE id=?1", id, enabled,
                       change_stamp());
}

Status update_gemini_api_key_state(CatalogPool& pool, std::string_view id, std::string_view state,
                                   const std::optional<std::string>& cooldown_until,
                                   const std::optional<std::string>& last_error) {
  const std::string now = change_stamp();
  PooledConnection conn = QTRY(pool.borrow());
  return conn->execute(
      "UPDATE gemini_api_keys SET state=?2,cooldown_until_utc=?3,last_checked_at_utc=?4,last_error=?5,"
      "updated_at_utc=?4 WHERE id=?1",
      id, state, cooldown_until, now, last_error);
}

}  // namespace quillet::db
