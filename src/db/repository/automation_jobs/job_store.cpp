/*
 * Stores automation jobs with their items and reads them back, either one job whole or many as
 * rows of counts. The column constants tie each select list to the mapper that reads it, and one
 * template reads the job's own columns for both kinds of read. A whole load takes the job row
 * first, then the item rows with their results still as text, and parses that text last. Each
 * database function leases its own connection and returns at the first failure, so a write counts
 * only once its commit is reached.
 */
#include "db/repository/automation_jobs/job_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"
#include "lib/json/codec.h"

namespace quillet::db {

namespace {

// Where the columns stand in the job selects below (the summary's counts follow
// the job's own columns) and in the item select; a select list and its constants
// change together.
namespace job_col {
// Positions count from 0 in select order. The single-job select ends at kError (8), so the
// constants from kItemCount (9) on are valid only for rows of the joined list select.
enum : int {
  kId,
  kKind,
  kConnectorId,
  kConnectorVersion,
  kState,
  kBatchSize,
  kCreatedAtUtc,
  kUpdatedAtUtc,
  kError,
  kItemCount,
  kReadyItemCount,
  kValidatedItemCount,
  kFailedItemCount,
  kCachedItemCount,
};
}  // namespace job_col

namespace item_col {
enum : int {
  kId,
  kJobId,
  kAssetId,
  kFileName,
  kAssetType,
  kState,
  kIdentityToken,
  kProxyPath,
  kResultJson,
  kError,
};
}  // namespace item_col

// The job's own fields.
template <class Job>
Status read_job_columns(const Statement& row, Job& job) {
  // Works on AutomationJob and AutomationJobSummary alike, since both carry these field names. A
  // failed read leaves the job partly filled, so callers must drop it on error, as both do here.
  job.id = QTRY(rows::text(row, job_col::kId));
  job.kind = QTRY(rows::text(row, job_col::kKind));
  job.connector_id = QTRY(rows::text(row, job_col::kConnectorId));
  job.connector_version = QTRY(rows::opt_text(row, job_col::kConnectorVersion));
  job.state = QTRY(rows::text(row, job_col::kState));
  job.batch_size = QTRY(rows::count(row, job_col::kBatchSize));
  job.created_at_utc = QTRY(rows::text(row, job_col::kCreatedAtUtc));
  job.updated_at_utc = QTRY(rows::text(row, job_col::kUpdatedAtUtc));
  job.error = QTRY(rows::opt_text(row, job_col::kError));
  return {};
}

}  // namespace

// Any failure before the commit at the end returns early and stores nothing, including a settings
// snapshot that cannot be written as JSON.
Status insert_automation_job(Catalog catalog, const AutomationJob& job,
                             const std::optional<GeminiAutomationSettings>& settings) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  QTRY(conn->execute(
      "INSERT INTO automation_jobs(id, kind, connector_id, connector_version, state, batch_size, created_at_utc, "
      "updated_at_utc, error) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      job.id, job.kind, job.connector_id, job.connector_version, job.state, static_cast<std::int64_t>(job.batch_size),
      job.created_at_utc, job.updated_at_utc, job.error));
  {
    // One statement serves every item. Ten bound values fill twelve columns: the result is a
    // literal NULL, so a result already set on an item is not stored, and ?10 gives both times.
    Statement st = QTRY(conn->prepare(
        "INSERT INTO automation_job_items(id, job_id, asset_id, file_name, asset_type, state, identity_token, "
        "proxy_path, result_json, error, created_at_utc, updated_at_utc) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9, ?10, ?10)"));
    for (const AutomationJobItem& item : job.items) {
      // SQLite refuses new bindings on a statement that has been run and not reset.
      st.reset();
      // The item's own job_id is written, not job.id. The caller must set them equal, because
      // loading finds items by that column.
      QTRY(st.bind_all(item.id, item.job_id, item.asset_id, item.file_name, asset_type_code(item.asset_type), item.state,
                       item.identity_token, item.proxy_path, item.error, job.created_at_utc));
      QTRY(st.run());
    }
  }
  if (settings) {
    const std::string details = QTRY(json::try_to_json(*settings));
    QTRY(conn->execute(
        "INSERT INTO automation_events(job_id,at_utc,level,event_type,message,details_json) "
        "VALUES(?1,?2,'info',?3,'AI run configuration saved.',?4)",
        job.id, job.created_at_utc, kSettingsSnapshotEvent, details));
  }
  return tx.commit();
}

// Leaves the result as raw text, so unreadable JSON does not fail here; load_automation_job parses
// it afterwards.
Result<AutomationItemRow> map_automation_item_row(const Statement& row) {
  AutomationItemRow out;
  AutomationJobItem& item = out.item;
  item.id = QTRY(rows::text(row, item_col::kId));
  item.job_id = QTRY(rows::text(row, item_col::kJobId));
  item.asset_id = QTRY(rows::text(row, item_col::kAssetId));
  item.file_name = QTRY(rows::text(row, item_col::kFileName));
  item.asset_type = QTRY(rows::asset_type(row, item_col::kAssetType));
  item.state = QTRY(rows::text(row, item_col::kState));
  item.identity_token = QTRY(rows::text(row, item_col::kIdentityToken));
  item.proxy_path = QTRY(rows::opt_text(row, item_col::kProxyPath));
  item.error = QTRY(rows::opt_text(row, item_col::kError));
  out.result_json = QTRY(rows::opt_text(row, item_col::kResultJson));
  return out;
}

Error automation_job_not_found(std::string_view job_id) {
  return fail_bare(err::automation_job_not_found, job_id);
}

// Only an absent job becomes the not-found error; a database or parse failure from the load passes
// through unchanged.
Result<AutomationJob> require_automation_job(Catalog catalog, std::string_view job_id) {
  std::optional<AutomationJob> job = QTRY(load_automation_job(catalog, job_id));
  if (!job) return automation_job_not_found(job_id);
  return std::move(*job);
}

Result<std::optional<AutomationJob>> load_automation_job(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  AutomationJob job;
  {
    // The block ends this statement before the item query starts on the same connection.
    Statement st = QTRY(conn->prepare(
        "SELECT id, kind, connector_id, connector_version, state, batch_size, created_at_utc, updated_at_utc, error "
        "FROM automation_jobs WHERE id=?1"));
    QTRY(st.bind(1, job_id));
    // No row means an unknown id: an empty optional, not an error, and the items are never
    // queried.
    if (!QTRY(st.step())) return std::optional<AutomationJob>();
    QTRY(read_job_columns(st, job));
  }
  // Items inserted with their job share one creation time, so among them rowid decides and keeps
  // the insertion order.
  Statement st = QTRY(conn->prepare(
      "SELECT id, job_id, asset_id, file_name, asset_type, state, identity_token, proxy_path, result_json, error "
      "FROM automation_job_items WHERE job_id=?1 ORDER BY created_at_utc, rowid"));
  QTRY(st.bind(1, job_id));
  std::vector<AutomationItemRow> item_rows = QTRY(rows::collect<AutomationItemRow>(st, map_automation_item_row));
  job.items.reserve(item_rows.size());
  for (AutomationItemRow& r : item_rows) {
    // A NULL result leaves the item's result unset. One stored result that does not parse fails
    // the whole load rather than returning the job without it.
    if (r.result_json) {
      auto result = parse_automation_metadata_result_json(*r.result_json);
      if (!result) return fail_bare(err::automation_result_json_invalid, result.error());
      r.item.result = std::move(*result);
    }
    job.items.push_back(std::move(r.item));
  }
  return std::optional<AutomationJob>(std::move(job));
}

// Needs a row of the joined list select; the plain job select has no count columns to read.
Result<AutomationJobSummary> map_automation_job_summary_row(const Statement& row) {
  AutomationJobSummary s;
  QTRY(read_job_columns(row, s));
  s.item_count = QTRY(rows::count(row, job_col::kItemCount));
  s.ready_item_count = QTRY(rows::count(row, job_col::kReadyItemCount));
  s.validated_item_count = QTRY(rows::count(row, job_col::kValidatedItemCount));
  s.failed_item_count = QTRY(rows::count(row, job_col::kFailedItemCount));
  s.cached_item_count = QTRY(rows::count(row, job_col::kCachedItemCount));
  return s;
}

Result<std::vector<AutomationJobSummary>> list_automation_jobs(Catalog catalog, std::uint64_t limit) {
  // A limit of 0 becomes 1 and 500 becomes 100. The small range also makes the later cast to a
  // signed integer lossless.
  const std::uint64_t clamped = std::clamp<std::uint64_t>(limit, 1, kAutomationJobListMax);
  ConnectionLease conn = QTRY(catalog.connect());
  // The left join keeps a job without items: COUNT(i.id) skips its single NULL row and each CASE
  // falls to 0. The counts overlap, so they do not add up to the item count. One ready item, one
  // validated with a result and one failed give 3 items, 2 ready, 1 validated and 1 failed.
  Statement st = QTRY(conn->prepare(
      "SELECT j.id, j.kind, j.connector_id, j.connector_version, j.state, j.batch_size, j.created_at_utc, "
      "j.updated_at_utc, j.error, COUNT(i.id), "
      "COALESCE(SUM(CASE WHEN i.state IN ('ready', 'validated') THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN i.state = 'validated' AND i.result_json IS NOT NULL THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN i.state IN ('failed', 'validation_failed') THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN i.proxy_path IS NOT NULL THEN 1 ELSE 0 END), 0) "
      "FROM automation_jobs j LEFT JOIN automation_job_items i ON i.job_id = j.id "
      "GROUP BY j.id ORDER BY j.updated_at_utc DESC, j.rowid DESC LIMIT ?1"));
  QTRY(st.bind(1, static_cast<std::int64_t>(clamped)));
  return rows::collect<AutomationJobSummary>(st, map_automation_job_summary_row);
}

// Gives asset ids, not item ids, for the same two states that the job list counts as failed.
std::vector<std::string> collect_failed_items(const std::vector<AutomationJobItem>& items) {
  std::vector<std::string> out;
  for (const AutomationJobItem& item : items)
    if (item.state == "failed" || item.state == "validation_failed") out.push_back(item.asset_id);
  return out;
}

}  // namespace quillet::db
