#include "db/automation_v2/gemini_accounts.h"

#include <fmt/format.h>

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"

namespace quillet::db {

namespace {

constexpr std::string_view kColumns =
    "id, label, position, enabled, suspended_at_utc, suspended_reason, created_at_utc, updated_at_utc";

Error not_found() { return fail_code_only(err::geminiAccountNotFound); }

// A single-row write that must have found its account.
Status require_one(Connection& conn) {
  if (conn.changes() != 1) return not_found();
  return {};
}

}  // namespace

namespace {
// Where the account selects list their columns.
namespace account_col {
enum : int {
  kId = 0,
  kLabel = 1,
  kPosition = 2,
  kEnabled = 3,
  kSuspendedAtUtc = 4,
  kSuspendedReason = 5,
  kCreatedAtUtc = 6,
  kUpdatedAtUtc = 7,
};
}  // namespace account_col
}  // namespace

Result<GeminiAccount> map_gemini_account_row(const Statement& row) {
  GeminiAccount a;
  a.id = QTRY(rows::text(row, account_col::kId));
  a.label = QTRY(rows::text(row, account_col::kLabel));
  a.position = QTRY(rows::int64(row, account_col::kPosition));
  a.enabled = QTRY(rows::flag(row, account_col::kEnabled));
  a.suspended_at_utc = QTRY(rows::opt_text(row, account_col::kSuspendedAtUtc));
  a.suspended_reason = QTRY(rows::opt_text(row, account_col::kSuspendedReason));
  a.created_at_utc = QTRY(rows::text(row, account_col::kCreatedAtUtc));
  a.updated_at_utc = QTRY(rows::text(row, account_col::kUpdatedAtUtc));
  return a;
}

Result<std::optional<GeminiAccount>> load_gemini_account(Catalog catalog, std::string_view id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(fmt::format("SELECT {} FROM gemini_accounts WHERE id=?1", kColumns)));
  QTRY(st.bind(1, id));
  return rows::first<GeminiAccount>(st, map_gemini_account_row);
}

Result<std::vector<GeminiAccount>> list_gemini_accounts(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(
      conn->prepare(fmt::format("SELECT {} FROM gemini_accounts ORDER BY position, created_at_utc, id", kColumns)));
  return rows::collect<GeminiAccount>(st, map_gemini_account_row);
}

Result<std::int64_t> next_gemini_account_position(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->query_int64("SELECT COALESCE(MAX(position), -1) + 1 FROM gemini_accounts");
}

Status insert_gemini_account(Catalog catalog, const GeminiAccount& a) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(
      fmt::format("INSERT INTO gemini_accounts({}) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", kColumns), a.id, a.label,
      a.position, a.enabled, a.suspended_at_utc, a.suspended_reason, a.created_at_utc, a.updated_at_utc);
}

Status update_gemini_account_settings(Catalog catalog, std::string_view id, std::string_view label, bool enabled,
                                      std::string_view updated_at) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("UPDATE gemini_accounts SET label=?2, enabled=?3, updated_at_utc=?4 WHERE id=?1", id, label,
                     enabled, updated_at));
  return require_one(*conn);
}

Status set_gemini_account_suspension(Catalog catalog, std::string_view id, const std::optional<std::string>& reason,
                                     std::string_view at) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute(
      "UPDATE gemini_accounts SET suspended_at_utc = CASE WHEN ?2 IS NULL THEN NULL ELSE ?3 END, "
      "suspended_reason = ?2, updated_at_utc = ?3 WHERE id=?1",
      id, reason, at));
  return require_one(*conn);
}

Status update_gemini_account_order(Catalog catalog, const std::vector<std::string>& ids,
                                   std::string_view updated_at) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  {
    Statement st = QTRY(conn->prepare("UPDATE gemini_accounts SET position=?2, updated_at_utc=?3 WHERE id=?1"));
    for (std::size_t position = 0; position < ids.size(); ++position) {
      st.reset();
      QTRY(st.bind_all(ids[position], static_cast<std::int64_t>(position), updated_at));
      QTRY(st.run());
      QTRY(require_one(*conn));
    }
  }
  return tx.commit();
}

Status delete_gemini_account_row(Catalog catalog, std::string_view id) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("DELETE FROM gemini_accounts WHERE id=?1", id));
  return require_one(*conn);
}

}  // namespace quillet::db
