/*
 * Stores direct transfer jobs and their items in two catalog tables and moves both through their
 * states by text values. Insertion, the end of a run and the cancel of a queued job write job and
 * item rows in one transaction, so the two tables agree afterwards. Writes that depend on the
 * present state leave the test to the UPDATE and tell from its outcome whether they took effect.
 * Reads go through column enums that match the select lists by position, so a column added to a
 * select must be added to its enum at the same place.
 */
#include "db/direct_transfer/direct_transfer_jobs.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/error_codes.h"
#include "lib/text.h"

namespace quillet::db {

using models::DirectTransferJob;
using models::DirectTransferJobItem;
using models::DirectTransferJobSummary;

namespace {

// Bytes are bound as 64-bit integers; a count beyond that range cannot be a file's.
std::int64_t byte_count(std::uint64_t n) {
  // Without the cap a count of 2^63 would turn negative in the cast, and a negative count reads
  // back as 0. Capped, it is stored as 9223372036854775807.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace

// Shared by the active-job count below and by callers that need a from_states list, so both mean
// the same by an unfinished job. The list is built once and returned by reference; it lives until
// the program ends.
const std::vector<std::string_view>& direct_transfer_job_run_states() {
  static const std::vector<std::string_view> states{"queued", "running"};
  return states;
}

Status insert_direct_transfer_job(Catalog catalog, const DirectTransferJob& job) {
  return insert_direct_transfer_jobs(catalog, std::span<const DirectTransferJob>(&job, 1));
}

// Both statements are prepared once and reused for each row. Any failure returns before the
// commit, so jobs already inserted by the same call are dropped too. An empty span commits an
// empty transaction and succeeds.
Status insert_direct_transfer_jobs(Catalog catalog, std::span<const DirectTransferJob> jobs) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  Statement job_row = QTRY(conn->prepare(
      "INSERT INTO direct_transfer_jobs(id, profile_id, profile_title, state, created_at_utc, updated_at_utc, error, "
      "send_group_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  Statement item_row = QTRY(conn->prepare(
      "INSERT INTO direct_transfer_job_items(id, job_id, asset_id, local_path, remote_path, state, "
      "transferred_bytes, total_bytes, error) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  for (const DirectTransferJob& job : jobs) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before bind_all, on the first pass as well as later ones.
    job_row.reset();
    QTRY(job_row.bind_all(job.id, job.profile_id, job.profile_title, job.state, job.created_at_utc,
                          job.updated_at_utc, job.error, job.send_group_id));
    QTRY(job_row.run());
    for (const DirectTransferJobItem& item : job.items) {
      item_row.reset();
      // The item's own job_id is stored, not the id of the job that holds it. The caller must have
      // set the two equal, or loading the job will not find the item.
      QTRY(item_row.bind_all(item.id, item.job_id, item.asset_id, item.local_path, item.remote_path, item.state,
                             byte_count(item.transferred_bytes), byte_count(item.total_bytes), item.error));
      QTRY(item_row.run());
    }
  }
  return tx.commit();
}

namespace {
// Where the item select lists its columns.
namespace transfer_item_col {
enum : int {
  kId = 0,
  kJobId = 1,
  kAssetId = 2,
  kLocalPath = 3,
  kRemotePath = 4,
  kState = 5,
  kTransferredBytes = 6,
  kTotalBytes = 7,
  kError = 8,
};
}  // namespace transfer_item_col
}  // namespace

// Expects the columns in the order of transfer_item_col; a select that uses this mapper must list
// them the same way. Only the error may be NULL and then reads as absent.
Result<DirectTransferJobItem> map_direct_transfer_item_row(const Statement& row) {
  DirectTransferJobItem item;
  item.id = QTRY(rows::text(row, transfer_item_col::kId));
  item.job_id = QTRY(rows::text(row, transfer_item_col::kJobId));
  item.asset_id = QTRY(rows::text(row, transfer_item_col::kAssetId));
  item.local_path = QTRY(rows::text(row, transfer_item_col::kLocalPath));
  item.remote_path = QTRY(rows::text(row, transfer_item_col::kRemotePath));
  item.state = QTRY(rows::text(row, transfer_item_col::kState));
  item.transferred_bytes = QTRY(rows::count(row, transfer_item_col::kTransferredBytes));
  item.total_bytes = QTRY(rows::count(row, transfer_item_col::kTotalBytes));
  item.error = QTRY(rows::opt_text(row, transfer_item_col::kError));
  return item;
}

namespace {
// Where the selects of jobs and of job summaries list the head they share; their own
// columns follow it, from kHeadEnd on.
namespace transfer_head_col {
// kHeadEnd is the number of head columns, not a column itself. A new head column goes before it
// and moves the columns that follow in both selects.
enum : int {
  kId = 0,
  kProfileId = 1,
  kProfileTitle = 2,
  kState = 3,
  kCreatedAtUtc = 4,
  kUpdatedAtUtc = 5,
  kError = 6,
  kHeadEnd = 7,
};
}  // namespace transfer_head_col

// Where the job select lists the columns after the head.
namespace transfer_job_col {
enum : int {
  kSendGroupId = transfer_head_col::kHeadEnd,
};
}  // namespace transfer_job_col

// A template because jobs and summaries are separate types that name these fields alike. It fills
// only the head; the caller reads its own columns from kHeadEnd on.
template <class Job>
Status read_transfer_job_head(const Statement& row, Job& job) {
  job.id = QTRY(rows::text(row, transfer_head_col::kId));
  job.profile_id = QTRY(rows::text(row, transfer_head_col::kProfileId));
  job.profile_title = QTRY(rows::text(row, transfer_head_col::kProfileTitle));
  job.state = QTRY(rows::text(row, transfer_head_col::kState));
  job.created_at_utc = QTRY(rows::text(row, transfer_head_col::kCreatedAtUtc));
  job.updated_at_utc = QTRY(rows::text(row, transfer_head_col::kUpdatedAtUtc));
  job.error = QTRY(rows::opt_text(row, transfer_head_col::kError));
  return {};
}
}  // namespace

// Reads the job row first and its items with a second select on the same connection. The inner
// block ends the first statement before the second is prepared.
Result<std::optional<DirectTransferJob>> load_direct_transfer_job(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  std::optional<DirectTransferJob> job;
  {
    Statement st = QTRY(conn->prepare(
        "SELECT id, profile_id, profile_title, state, created_at_utc, updated_at_utc, error, send_group_id "
        "FROM direct_transfer_jobs WHERE id = ?1"));
    QTRY(st.bind(1, job_id));
    job = QTRY(rows::first<DirectTransferJob>(st, [](const Statement& row) -> Result<DirectTransferJob> {
      DirectTransferJob j;
      QTRY(read_transfer_job_head(row, j));
      j.send_group_id = QTRY(rows::opt_text(row, transfer_job_col::kSendGroupId));
      return j;
    }));
  }
  // An unknown id ends here with an empty optional, which is a success and not an error. A job
  // without items passes on and gets an empty list.
  if (!job) return job;
  // Items have no position column in this select; the rowid order stands in for it, since rows are
  // inserted in the order of job.items.
  Statement st = QTRY(conn->prepare(
      "SELECT id, job_id, asset_id, local_path, remote_path, state, transferred_bytes, total_bytes, error "
      "FROM direct_transfer_job_items WHERE job_id = ?1 ORDER BY rowid"));
  QTRY(st.bind(1, job_id));
  job->items = QTRY(rows::collect<DirectTransferJobItem>(st, map_direct_transfer_item_row));
  return job;
}

namespace {
// Where the summary select lists the columns after the head.
namespace transfer_summary_col {
// The three counts stand between the head and the group id, so kSendGroupId is 10 here but 7 in
// the job select. The two enums cannot be exchanged.
enum : int {
  kItemCount = transfer_head_col::kHeadEnd,
  kCompletedCount,
  kFailedCount,
  kSendGroupId,
};
}  // namespace transfer_summary_col
}  // namespace

Result<std::vector<DirectTransferJobSummary>> list_direct_transfer_jobs(Catalog catalog, std::uint64_t limit) {
  // A limit of 5000 becomes 1000, and 0 stays 0. The cap also keeps the cast below from giving a
  // negative number, which SQLite would take as no limit at all.
  const std::uint64_t clamped = std::min(limit, kDirectTransferJobListMax);
  ConnectionLease conn = QTRY(catalog.connect());
  // The LEFT JOIN keeps jobs without items: such a job yields one row with NULL item columns, for
  // which COUNT(i.id) is 0 and both CASE sums fall to ELSE 0. An inner join would drop the job
  // from the list. With items completed, failed, failed_uncertain and queued, the counts are 4, 1
  // and 2.
  Statement st = QTRY(conn->prepare(
      "SELECT j.id, j.profile_id, j.profile_title, j.state, j.created_at_utc, j.updated_at_utc, j.error, "
      "COUNT(i.id), SUM(CASE WHEN i.state = 'completed' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN i.state IN ('failed', 'failed_uncertain') THEN 1 ELSE 0 END), j.send_group_id "
      "FROM direct_transfer_jobs j LEFT JOIN direct_transfer_job_items i ON i.job_id = j.id "
      "GROUP BY j.id ORDER BY j.created_at_utc DESC, j.id DESC LIMIT ?1"));
  QTRY(st.bind(1, static_cast<std::int64_t>(clamped)));
  return rows::collect<DirectTransferJobSummary>(st, [](const Statement& row) -> Result<DirectTransferJobSummary> {
    DirectTransferJobSummary s;
    QTRY(read_transfer_job_head(row, s));
    s.item_count = QTRY(rows::count(row, transfer_summary_col::kItemCount));
    s.completed_count = QTRY(rows::count(row, transfer_summary_col::kCompletedCount));
    s.failed_count = QTRY(rows::count(row, transfer_summary_col::kFailedCount));
    s.send_group_id = QTRY(rows::opt_text(row, transfer_summary_col::kSendGroupId));
    return s;
  });
}

// Finds the id first and then loads the whole job by it. The job is not claimed: until its state
// is changed, a second call returns the same one.
Result<std::optional<DirectTransferJob>> load_next_queued_direct_transfer_job(Catalog catalog) {
  std::optional<std::string> job_id;
  {
    // The block gives the connection back before load_direct_transfer_job leases its own, so one
    // call does not hold two at a time.
    ConnectionLease conn = QTRY(catalog.connect());
    Statement st = QTRY(
        conn->prepare("SELECT id FROM direct_transfer_jobs WHERE state = 'queued' ORDER BY created_at_utc, id LIMIT 1"));
    job_id = QTRY(rows::first<std::string>(st, [](const Statement& row) { return rows::text(row, 0); }));
  }
  if (!job_id) return std::optional<DirectTransferJob>();
  return load_direct_transfer_job(catalog, *job_id);
}

// Writes whatever state it is given, without looking at the present one. Use the conditional form
// below when another writer may have changed the job in the meantime.
Status set_direct_transfer_job_state(Catalog catalog, std::string_view job_id, std::string_view state,
                                     const std::optional<std::string>& error) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("UPDATE direct_transfer_jobs SET state = ?2, error = ?3, updated_at_utc = ?4 WHERE id = ?1",
                       job_id, state, error, catalog_timestamp(catalog.clock().now()));
}

Result<bool> set_direct_transfer_job_state_if(Catalog catalog, std::string_view job_id,
                                              const std::vector<std::string_view>& from_states,
                                              std::string_view state, const std::optional<std::string>& error) {
  ConnectionLease conn = QTRY(catalog.connect());
  return set_row_state_if(*conn, "direct_transfer_jobs", job_id, from_states, state, error,
                          catalog_timestamp(catalog.clock().now()));
}

// Job and items change together, so no reader sees a finished job with items still transferring.
// The job is written first because its outcome decides whether the items may be touched.
Result<bool> end_direct_transfer_run(Catalog catalog, std::string_view job_id, std::string_view state,
                                     const std::optional<std::string>& error,
                                     const std::vector<std::string_view>& from_states) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  // An empty list means no condition on the state, not that no state is allowed. Both branches
  // return false before the items are reached; the UPDATE matched no row, so leaving without a
  // commit loses nothing.
  if (from_states.empty()) {
    QTRY(conn->execute("UPDATE direct_transfer_jobs SET state = ?2, error = ?3, updated_at_utc = ?4 WHERE id = ?1",
                       job_id, state, error, stamp));
    if (conn->changes() != 1) return false;
  } else if (!QTRY(set_row_state_if(*conn, "direct_transfer_jobs", job_id, from_states, state, error, stamp))) {
    return false;
  }
  // The job keeps an absent error as NULL, while its items always get a text. A job ended as
  // completed without an error, with one item still transferring, leaves that item
  // failed_uncertain with the interrupted text.
  QTRY(conn->execute("UPDATE direct_transfer_job_items SET state = 'failed_uncertain', error = ?2 "
                     "WHERE job_id = ?1 AND state = 'transferring'",
                     job_id, error ? std::string_view(*error) : err::direct_transfer_interrupted.text()));
  QTRY(tx.commit());
  return true;
}

namespace {

// Shared by the final item update and the progress report, so both write the same four columns and
// cap the byte counts alike. The error is always overwritten; an absent one stores NULL.
Status update_direct_item_row(Connection& conn, std::string_view item_id, std::string_view state,
                              std::uint64_t transferred_bytes, std::uint64_t total_bytes,
                              const std::optional<std::string>& error) {
  return conn.execute(
      "UPDATE direct_transfer_job_items SET state = ?2, transferred_bytes = ?3, total_bytes = ?4, error = ?5 "
      "WHERE id = ?1",
      item_id, state, byte_count(transferred_bytes), byte_count(total_bytes), error);
}

}  // namespace

Status update_direct_transfer_item(Catalog catalog, std::string_view item_id, std::string_view state,
                                   std::uint64_t transferred_bytes, std::uint64_t total_bytes,
                                   const std::optional<std::string>& error) {
  ConnectionLease conn = QTRY(catalog.connect());
  return update_direct_item_row(*conn, item_id, state, transferred_bytes, total_bytes, error);
}

Status record_direct_transfer_progress(Catalog catalog, std::string_view item_id, std::uint64_t transferred_bytes,
                                       std::uint64_t total_bytes) {
  // The row is chosen by id alone and set to transferring, so a report must come before the item's
  // final state is written; a later one would replace it.
  return write_alone_at_sync_level(catalog, "NORMAL", [&](Connection& conn) {
    return update_direct_item_row(conn, item_id, "transferring", transferred_bytes, total_bytes, std::nullopt);
  });
}

Result<bool> cancel_queued_direct_transfer_job(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  // The state test sits in the UPDATE itself, so a job that starts running just before is left
  // alone, with no gap between a check and the write.
  QTRY(conn->execute("UPDATE direct_transfer_jobs SET state='cancelled', updated_at_utc=?2 WHERE id=?1 AND state='queued'",
                     job_id, catalog_timestamp(catalog.clock().now())));
  // Must be read before the next statement runs, which would replace the count with its own.
  const bool cancelled = conn->changes() == 1;
  if (cancelled)
    QTRY(conn->execute("UPDATE direct_transfer_job_items SET state='cancelled' WHERE job_id=?1 AND state='queued'",
                       job_id));
  QTRY(tx.commit());
  return cancelled;
}

Result<std::uint64_t> fail_interrupted_direct_transfers(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Items are chosen by their own state, not through their job, so this does not depend on the job
  // update that follows.
  QTRY(conn->execute(
      "UPDATE direct_transfer_job_items SET state='failed_uncertain', error=?1 WHERE state='transferring'",
      err::direct_transfer_interrupted.text()));
  // Each UPDATE replaces the connection's change count, so it is taken after each one and added
  // up: two items and one job give 3.
  auto changed = static_cast<std::uint64_t>(conn->changes());
  QTRY(conn->execute("UPDATE direct_transfer_jobs SET state='failed', error=?1, updated_at_utc=?2 WHERE state='running'",
                     err::direct_transfer_interrupted.text(), catalog_timestamp(catalog.clock().now())));
  changed += static_cast<std::uint64_t>(conn->changes());
  return changed;
}

Result<std::uint64_t> count_active_profile_transfers(Catalog catalog, std::string_view profile_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  // The states come from the program's own list and can stand in the SQL text; the profile id is
  // outside data and is bound.
  const std::int64_t n = QTRY(conn->query_int64(
      fmt::format("SELECT COUNT(*) FROM direct_transfer_jobs WHERE profile_id = ?1 AND state IN {}",
                  sql_text_list(direct_transfer_job_run_states())),
      profile_id));
  return static_cast<std::uint64_t>(n);
}

}  // namespace quillet::db
