/*
 * Reads the delivery queue out of the job tables and sets its pause flag. The queue has no table
 * of its own: a job waits while its state is 'queued', and its place follows from rowid. The job
 * list is built in two passes, first one page of jobs, then the item counts of just those jobs,
 * joined in memory by job id. Values from callers are bound as parameters, while the SQL text is
 * put together from fixed clauses and state lists.
 */
#include "db/destination/destination_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "db/destination/destination_jobs.h"
#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"

namespace quillet::db {

using models::DestinationJobSummary;
using models::DestinationQueueState;

namespace {

// Every clause ends in rowid, so jobs with equal timestamps still have one fixed order and LIMIT
// cuts at a definite place. The last return serves a value outside the enumerators.
std::string order_clause(DestinationJobOrder order) {
  switch (order) {
    case DestinationJobOrder::ActiveFirst:
      // The CASE gives 0 to active jobs and 1 to the rest, so a job queued yesterday comes before
      // one that finished today.
      return fmt::format("CASE WHEN j.state IN {} THEN 0 ELSE 1 END, j.created_at_utc DESC, j.rowid DESC",
                         sql_text_list(active_destination_job_states()));
    case DestinationJobOrder::RecentlyUpdated:
      return "j.updated_at_utc DESC, j.rowid DESC";
  }
  return "j.rowid DESC";
}

// A negative number is raised to 0 before the cast, since -1 would turn into a huge unsigned
// count.
Result<std::uint64_t> query_count(Connection& conn, std::string_view sql, std::string_view id) {
  const std::int64_t n = QTRY(conn.query_int64(sql, id));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

}  // namespace

// The flag and the count come from two statements with no transaction around them, so a job queued
// in between is counted beside the flag read earlier.
Result<DestinationQueueState> get_destination_queue_state(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  DestinationQueueState state;
  {
    Statement st = QTRY(conn->prepare("SELECT paused FROM destination_queue_control WHERE id=1"));
    if (!QTRY(st.step())) return fail(std::string(kQueryReturnedNoRows));
    state.paused = QTRY(rows::flag(st, 0));
  }
  Statement st = QTRY(conn->prepare("SELECT COUNT(*) FROM destination_jobs WHERE state='queued'"));
  // COUNT(*) without GROUP BY yields one row even for an empty table, so no queued jobs gives 0
  // and not this error.
  if (!QTRY(st.step())) return fail(std::string(kQueryReturnedNoRows));
  state.queued_count = QTRY(rows::count(st, 0));
  return state;
}

// The inner block gives the lease back before the state is read, which takes a lease of its own;
// without it one call would hold two at once. An UPDATE that matches no row is no error in SQL, so
// a missing control row shows up only in the read that follows.
Result<DestinationQueueState> set_destination_queue_paused(Catalog catalog, bool paused) {
  {
    ConnectionLease conn = QTRY(catalog.connect());
    QTRY(conn->execute("UPDATE destination_queue_control SET paused=?1 WHERE id=1", paused));
  }
  return get_destination_queue_state(catalog);
}

// The same rowid order underlies the queue position in query_destination_jobs, so the first id
// here is the job at position 1.
Result<std::vector<std::string>> list_queued_destination_job_ids(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT id FROM destination_jobs WHERE state='queued' ORDER BY rowid"));
  return rows::text_list(st);
}

namespace {
// Where the summary select lists the summary's own columns, after the shared head.
namespace summary_col {
// These must keep the order of the select in query_destination_jobs. The head fills 0 to 7, so
// kState is 8 and kSendGroupId is 15; a column added in one place only would shift all reads after
// it.
enum : int {
  kState = destination_head_col::kHeadEnd,
  kAttempt,
  kCreatedAtUtc,
  kUpdatedAtUtc,
  kError,
  kItemCount,
  kQueuePosition,
  kSendGroupId,
};
}  // namespace summary_col
}  // namespace

Result<DestinationJobSummary> map_destination_job_summary_row(const Statement& row) {
  DestinationJobSummary s;
  QTRY(read_destination_job_head(row, s));
  s.state = QTRY(rows::text(row, summary_col::kState));
  s.attempt = QTRY(rows::int64(row, summary_col::kAttempt));
  s.created_at_utc = QTRY(rows::text(row, summary_col::kCreatedAtUtc));
  s.updated_at_utc = QTRY(rows::text(row, summary_col::kUpdatedAtUtc));
  s.error = QTRY(rows::opt_text(row, summary_col::kError));
  s.item_count = QTRY(rows::count(row, summary_col::kItemCount));
  // The select gives NULL for a job that is not queued, and the field then stays as constructed.
  if (!row.column_is_null(summary_col::kQueuePosition))
    s.queue_position = QTRY(rows::count(row, summary_col::kQueuePosition));
  s.send_group_id = QTRY(rows::opt_text(row, summary_col::kSendGroupId));
  return s;
}

namespace {
// Where the item state count select lists its columns.
namespace item_state_count_col {
enum : int {
  kJobId = 0,
  kState = 1,
  kCount = 2,
};
}  // namespace item_state_count_col
}  // namespace

Result<std::vector<DestinationJobSummary>> query_destination_jobs(Catalog catalog, std::uint64_t limit,
                                                                DestinationJobOrder order) {
  // A limit of 0 becomes 1 and 2000 becomes 500. The cap also bounds the placeholders in the
  // second statement, one for each job.
  const std::uint64_t clamped = std::clamp<std::uint64_t>(limit, 1, kDestinationJobListMax);
  ConnectionLease conn = QTRY(catalog.connect());
  std::vector<DestinationJobSummary> jobs;
  {
    // The position counts the queued jobs up to and including this one: with queued rowids 3, 7
    // and 9, the job at 7 gets position 2. It depends neither on the order asked for nor on the
    // limit.
    Statement st = QTRY(conn->prepare(
        "SELECT j.id, j.destination_id, j.account_id, j.account_label, j.connector_id, j.connector_version, "
        "j.operation, j.submit_mode, j.state, j.attempt, j.created_at_utc, j.updated_at_utc, j.error, "
        "(SELECT COUNT(*) FROM destination_job_items i WHERE i.job_id = j.id), "
        "CASE WHEN j.state='queued' THEN (SELECT COUNT(*) FROM destination_jobs q "
        "WHERE q.state='queued' AND q.rowid <= j.rowid) ELSE NULL END, "
        "j.send_group_id FROM destination_jobs j ORDER BY " +
        order_clause(order) + " LIMIT ?1"));
    QTRY(st.bind(1, static_cast<std::int64_t>(clamped)));
    jobs = QTRY(rows::collect<DestinationJobSummary>(st, map_destination_job_summary_row));
  }
  if (jobs.empty()) return jobs;

  // Maps each job id to its place in the list, because the grouped rows come in no promised order
  // and the list must keep its own.
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) index.emplace(jobs[i].id, i);
  Statement st = QTRY(conn->prepare(fmt::format(
      "SELECT job_id, state, COUNT(*) FROM destination_job_items WHERE job_id IN ({}) GROUP BY job_id, state",
      sql_placeholders(jobs.size()))));
  // SQL parameters count from 1, the vector from 0.
  for (std::size_t i = 0; i < jobs.size(); ++i) QTRY(st.bind(static_cast<int>(i + 1), jobs[i].id));
  for (;;) {
    if (!QTRY(st.step())) break;
    std::string job_id = QTRY(rows::text(st, item_state_count_col::kJobId));
    std::string state = QTRY(rows::text(st, item_state_count_col::kState));
    const std::uint64_t n = QTRY(rows::count(st, item_state_count_col::kCount));
    auto it = index.find(job_id);
    // GROUP BY yields each pair of job and state once, so a plain assignment is enough. A job
    // without items has no row here and keeps an empty map.
    if (it != index.end()) jobs[it->second].item_states[std::move(state)] = n;
  }
  return jobs;
}

Result<bool> asset_in_active_destination_job(Catalog catalog, std::string_view destination_id,
                                             const std::vector<std::string>& asset_ids) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      fmt::format("SELECT 1 FROM destination_job_items i JOIN destination_jobs j ON j.id=i.job_id "
                  "WHERE j.destination_id=?1 AND i.asset_id=?2 AND j.state IN {} LIMIT 1",
                  sql_text_list(active_destination_job_states()))));
  for (const std::string& asset_id : asset_ids) {
    // One prepared statement serves all assets. SQLite refuses new bindings on a statement that
    // has been stepped and not reset, so the reset has to come first.
    st.reset();
    QTRY(st.bind_all(destination_id, asset_id));
    if (QTRY(st.step())) return true;
  }
  // Also the answer for an empty asset list.
  return false;
}

Result<std::uint64_t> count_account_destination_jobs(Catalog catalog, std::string_view account_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return query_count(*conn, "SELECT COUNT(*) FROM destination_jobs WHERE account_id = ?1", account_id);
}

// Takes its states from the list that the asset check and the ActiveFirst order use, so all three
// agree on what is active.
Result<std::uint64_t> count_active_account_destination_jobs(Catalog catalog, std::string_view account_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return query_count(
      *conn,
      fmt::format("SELECT COUNT(*) FROM destination_jobs WHERE account_id=?1 AND state IN {}",
                  sql_text_list(active_destination_job_states())),
      account_id);
}

}  // namespace quillet::db
