#include "db/direct_transfer/direct_transfer_jobs.h"

#include <algorithm>

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/error_codes.h"

namespace quillet::db {

using models::DirectTransferJob;
using models::DirectTransferJobItem;
using models::DirectTransferJobSummary;

namespace {

// Bytes are bound as 64-bit integers; a count beyond that range cannot be a file's.
std::int64_t byte_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace

Status insert_direct_transfer_job(CatalogPool& pool, const DirectTransferJob& job) {
  return insert_direct_transfer_jobs(pool, std::span<const DirectTransferJob>(&job, 1));
}

Status insert_direct_transfer_jobs(CatalogPool& pool, std::span<const DirectTransferJob> jobs) {
  PooledConnection conn = QTRY(pool.borrow());
  Transaction tx = QTRY(Transaction::begin(*conn));
  Statement job_row = QTRY(conn->prepare(
      "INSERT INTO direct_transfer_jobs(id, profile_id, profile_title, state, created_at_utc, updated_at_utc, error, "
      "send_group_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  Statement item_row = QTRY(conn->prepare(
      "INSERT INTO direct_transfer_job_items(id, job_id, asset_id, local_path, remote_path, state, "
      "transferred_bytes, total_bytes, error) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  for (const DirectTransferJob& job : jobs) {
    job_row.reset();
    QTRY(job_row.bind_all(job.id, job.profile_id, job.profile_title, job.state, job.created_at_utc,
                          job.updated_at_utc, job.error, job.send_group_id));
    QTRY(job_row.run());
    for (const DirectTransferJobItem& item : job.items) {
      item_row.reset();
      QTRY(item_row.bind_all(item.id, item.job_id, item.asset_id, item.local_path, item.remote_path, item.state,
                             byte_count(item.transferred_bytes), byte_count(item.total_bytes), item.error));
      QTRY(item_row.run());
    }
  }
  return tx.commit();
}

Result<DirectTransferJobItem> map_direct_transfer_item_row(const Statement& row) {
  DirectTransferJobItem item;
  item.id = QTRY(rows::text(row, 0));
  item.job_id = QTRY(rows::text(row, 1));
  item.asset_id = QTRY(rows::text(row, 2));
  item.local_path = QTRY(rows::text(row, 3));
  item.remote_path = QTRY(rows::text(row, 4));
  item.state = QTRY(rows::text(row, 5));
  item.transferred_bytes = QTRY(rows::count(row, 6));
  item.total_bytes = QTRY(rows::count(row, 7));
  item.error = QTRY(rows::opt_text(row, 8));
  return item;
}

Result<std::optional<DirectTransferJob>> load_direct_transfer_job(CatalogPool& pool, std::string_view job_id) {
  PooledConnection conn = QTRY(pool.borrow());
  std::optional<DirectTransferJob> job;
  {
    Statement st = QTRY(conn->prepare(
        "SELECT id, profile_id, profile_title, state, created_at_utc, updated_at_utc, error, send_group_id "
        "FROM direct_transfer_jobs WHERE id = ?1"));
    QTRY(st.bind(1, job_id));
    job = QTRY(rows::first<DirectTransferJob>(st, [](const Statement& row) -> Result<DirectTransferJob> {
      DirectTransferJob j;
      j.id = QTRY(rows::text(row, 0));
      j.profile_id = QTRY(rows::text(row, 1));
      j.profile_title = QTRY(rows::text(row, 2));
      j.state = QTRY(rows::text(row, 3));
      j.created_at_utc = QTRY(rows::text(row, 4));
      j.updated_at_utc = QTRY(rows::text(row, 5));
      j.error = QTRY(rows::opt_text(row, 6));
      j.send_group_id = QTRY(rows::opt_text(row, 7));
      return j;
    }));
  }
  if (!job) return job;
  Statement st = QTRY(conn->prepare(
      "SELECT id, job_id, asset_id, local_path, remote_path, state, transferred_bytes, total_bytes, error "
      "FROM direct_transfer_job_items WHERE job_id = ?1 ORDER BY rowid"));
  QTRY(st.bind(1, job_id));
  job->items = QTRY(rows::collect<DirectTransferJobItem>(st, map_direct_transfer_item_row));
  return job;
}

Result<std::vector<DirectTransferJobSummary>> list_direct_transfer_jobs(CatalogPool& pool, std::uint64_t limit) {
  const std::uint64_t clamped = std::min(limit, kDirectTransferJobListMax);
  PooledConnection conn = QTRY(pool.borrow());
  Statement st = QTRY(conn->prepare(
      "SELECT j.id, j.profile_id, j.profile_title, j.state, j.created_at_utc, j.updated_at_utc, j.error, "
      "COUNT(i.id), SUM(CASE WHEN i.state = 'completed' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN i.state IN ('failed', 'failed_uncertain') THEN 1 ELSE 0 END), j.send_group_id "
      "FROM direct_transfer_jobs j LEFT JOIN direct_transfer_job_items i ON i.job_id = j.id "
      "GROUP BY j.id ORDER BY j.created_at_utc DESC, j.id DESC LIMIT ?1"));
  QTRY(st.bind(1, static_cast<std::int64_t>(clamped)));
  return rows::collect<DirectTransferJobSummary>(st, [](const Statement& row) -> Result<DirectTransferJobSummary> {
    DirectTransferJobSummary s;
    s.id = QTRY(rows::text(row, 0));
    s.profile_id = QTRY(rows::text(row, 1));
    s.profile_title = QTRY(rows::text(row, 2));
    s.state = QTRY(rows::text(row, 3));
    s.created_at_utc = QTRY(rows::text(row, 4));
    s.updated_at_utc = QTRY(rows::text(row, 5));
    s.error = QTRY(rows::opt_text(row, 6));
    s.item_count = QTRY(rows::count(row, 7));
    s.completed_count = QTRY(rows::count(row, 8));
    s.failed_count = QTRY(rows::count(row, 9));
    s.send_group_id = QTRY(rows::opt_text(row, 10));
    return s;
  });
}

Result<std::optional<DirectTransferJob>> load_next_queued_direct_transfer_job(CatalogPool& pool) {
  std::optional<std::string> job_id;
  {
    PooledConnection conn = QTRY(pool.borrow());
    Statement st = QTRY(
        conn->prepare("SELECT id FROM direct_transfer_jobs WHERE state = 'queued' ORDER BY created_at_utc, id LIMIT 1"));
    job_id = QTRY(rows::first<std::string>(st, [](const Statement& row) { return rows::text(row, 0); }));
  }
  if (!job_id) return std::optional<DirectTransferJob>();
  return load_direct_transfer_job(pool, *job_id);
}

Status set_direct_transfer_job_state(CatalogPool& pool, std::string_view job_id, std::string_view state,
                                     const std::optional<std::string>& error) {
  PooledConnection conn = QTRY(pool.borrow());
  return conn->execute("UPDATE direct_transfer_jobs SET state = ?2, error = ?3, updated_at_utc = ?4 WHERE id = ?1",
                       job_id, state, error, change_stamp());
}

Status update_direct_transfer_item(CatalogPool& pool, std::string_view item_id, std::string_view state,
                                   std::uint64_t transferred_bytes, std::uint64_t total_bytes,
                                   const std::optional<std::string>& error) {
  PooledConnection conn = QTRY(pool.borrow());
  return conn->execute(
      "UPDATE direct_transfer_job_items SET state = ?2, transferred_bytes = ?3, total_bytes = ?4, error = ?5 "
      "WHERE id = ?1",
      item_id, state, byte_count(transferred_bytes), byte_count(total_bytes), error);
}

Result<bool> cancel_queued_direct_transfer_job(CatalogPool& pool, std::string_view job_id) {
  PooledConnection conn = QTRY(pool.borrow());
  Transaction tx = QTRY(Transaction::begin(*conn));
  QTRY(conn->execute("UPDATE direct_transfer_jobs SET state='cancelled', updated_at_utc=?2 WHERE id=?1 AND state='queued'",
                     job_id, change_stamp()));
  const bool cancelled = conn->changes() == 1;
  if (cancelled)
    QTRY(conn->execute("UPDATE direct_transfer_job_items SET state='cancelled' WHERE job_id=?1 AND state='queued'",
                       job_id));
  QTRY(tx.commit());
  return cancelled;
}

Result<std::uint64_t> fail_interrupted_direct_transfers(CatalogPool& pool) {
  PooledConnection conn = QTRY(pool.borrow());
  QTRY(conn->execute(
      "UPDATE direct_transfer_job_items SET state='failed_uncertain', error=?1 WHERE state='transferring'",
      err::direct_transfer_interrupted.text()));
  auto changed = static_cast<std::uint64_t>(conn->changes());
  QTRY(conn->execute("UPDATE direct_transfer_jobs SET state='failed', error=?1, updated_at_utc=?2 WHERE state='running'",
                     err::direct_transfer_interrupted.text(), change_stamp()));
  changed += static_cast<std::uint64_t>(conn->changes());
  return changed;
}

Result<std::uint64_t> count_active_profile_transfers(CatalogPool& pool, std::string_view profile_id) {
  PooledConnection conn = QTRY(pool.borrow());
  const std::int64_t n = QTRY(conn->query_int64(
      "SELECT COUNT(*) FROM direct_transfer_jobs WHERE profile_id = ?1 AND state IN ('queued', 'running')",
      profile_id));
  return static_cast<std::uint64_t>(n);
}

}  // namespace quillet::db
