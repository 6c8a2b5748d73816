#include "db/destination/destination_jobs.h"

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/json/codec.h"

namespace quillet::db {

using models::DestinationJob;
using models::DestinationJobItem;

const std::vector<std::string_view>& destination_job_run_states() {
  static const std::vector<std::string_view> states{"starting", "running", "cancelling", "waiting_for_user",
                                                    "result_pending"};
  return states;
}

const std::vector<std::string_view>& active_destination_job_states() {
  static const std::vector<std::string_view> states = [] {
    std::vector<std::string_view> active{"queued"};
    active.insert(active.end(), destination_job_run_states().begin(), destination_job_run_states().end());
    return active;
  }();
  return states;
}

std::vector<std::string> parse_json_string_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto list = json::from_text<std::vector<std::string>>(*text);
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::string write_json_string_list(const std::vector<std::string>& list) { return json::to_json(list); }

Status insert_destination_job_row(Catalog catalog, const DestinationJob& job) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  QTRY(conn->execute(
      "INSERT INTO destination_jobs(id, destination_id, account_id, account_label, connector_id, connector_version, "
      "operation, submit_mode, state, attempt, created_at_utc, updated_at_utc, run_path, result_path, "
      "diagnostics_dir, error, use_description_as_title, send_group_id) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
      job.id, job.destination_id, job.account_id, job.account_label, job.connector_id, job.connector_version,
      job.operation, job.submit_mode, job.state, job.attempt, job.created_at_utc, job.updated_at_utc, job.run_path,
      job.result_path, job.diagnostics_dir, job.error, job.use_description_as_title, job.send_group_id));
  if (job.batch_name)
    QTRY(conn->execute("INSERT INTO destination_job_batch_names(job_id, batch_name) VALUES(?1, ?2)", job.id,
                       *job.batch_name));
  {
    Statement st = QTRY(conn->prepare(
        "INSERT INTO destination_job_items(id, job_id, asset_id, state, remote_asset_id, remote_upload_id, "
        "remote_page, postcondition, errors_json, warnings_json, created_at_utc, updated_at_utc) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)"));
    for (const DestinationJobItem& item : job.items) {
      st.reset();
      QTRY(st.bind_all(item.id, item.job_id, item.asset_id, item.state, item.remote_asset_id, item.remote_upload_id,
                       item.remote_page, item.postcondition, write_json_string_list(item.errors),
                       write_json_string_list(item.warnings), job.created_at_utc));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

namespace {
// Where the job select lists the job's own columns, after the shared head.
namespace job_col {
enum : int {
  kState = destination_head_col::kHeadEnd,
  kAttempt,
  kCreatedAtUtc,
  kUpdatedAtUtc,
  kRunPath,
  kResultPath,
  kDiagnosticsDir,
  kError,
  kBatchName,
  kUseDescriptionAsTitle,
  kSendGroupId,
};
}  // namespace job_col
}  // namespace

Result<DestinationJob> map_destination_job_row(const Statement& row) {
  DestinationJob job;
  QTRY(read_destination_job_head(row, job));
  job.batch_name = QTRY(rows::opt_text(row, job_col::kBatchName));
  if (!row.column_is_null(job_col::kUseDescriptionAsTitle))
    job.use_description_as_title = QTRY(rows::flag(row, job_col::kUseDescriptionAsTitle));
  job.send_group_id = QTRY(rows::opt_text(row, job_col::kSendGroupId));
  job.state = QTRY(rows::text(row, job_col::kState));
  job.attempt = QTRY(rows::int64(row, job_col::kAttempt));
  job.created_at_utc = QTRY(rows::text(row, job_col::kCreatedAtUtc));
  job.updated_at_utc = QTRY(rows::text(row, job_col::kUpdatedAtUtc));
  job.run_path = QTRY(rows::opt_text(row, job_col::kRunPath));
  job.result_path = QTRY(rows::opt_text(row, job_col::kResultPath));
  job.diagnostics_dir = QTRY(rows::opt_text(row, job_col::kDiagnosticsDir));
  job.error = QTRY(rows::opt_text(row, job_col::kError));
  return job;
}

namespace {
// Where the item selects list their columns.
namespace item_col {
enum : int {
  kId = 0,
  kJobId = 1,
  kAssetId = 2,
  kState = 3,
  kRemoteAssetId = 4,
  kRemoteUploadId = 5,
  kRemotePage = 6,
  kPostcondition = 7,
  kErrors = 8,
  kWarnings = 9,
};
}  // namespace item_col
}  // namespace

Result<DestinationJobItem> map_destination_item_row(const Statement& row) {
  DestinationJobItem item;
  item.id = QTRY(rows::text(row, item_col::kId));
  item.job_id = QTRY(rows::text(row, item_col::kJobId));
  item.asset_id = QTRY(rows::text(row, item_col::kAssetId));
  item.state = QTRY(rows::text(row, item_col::kState));
  item.remote_asset_id = QTRY(rows::opt_text(row, item_col::kRemoteAssetId));
  item.remote_upload_id = QTRY(rows::opt_text(row, item_col::kRemoteUploadId));
  item.remote_page = QTRY(rows::opt_text(row, item_col::kRemotePage));
  item.postcondition = QTRY(rows::opt_text(row, item_col::kPostcondition));
  item.errors = parse_json_string_list(QTRY(rows::opt_text(row, item_col::kErrors)));
  item.warnings = parse_json_string_list(QTRY(rows::opt_text(row, item_col::kWarnings)));
  return item;
}

Result<std::optional<DestinationJob>> load_destination_job(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  std::optional<DestinationJob> job;
  {
    Statement st = QTRY(conn->prepare(
        "SELECT id, destination_id, account_id, account_label, connector_id, connector_version, operation, "
        "submit_mode, state, attempt, created_at_utc, updated_at_utc, run_path, result_path, diagnostics_dir, error, "
        "(SELECT batch_name FROM destination_job_batch_names WHERE job_id=destination_jobs.id), "
        "use_description_as_title, send_group_id FROM destination_jobs WHERE id=?1"));
    QTRY(st.bind(1, job_id));
    job = QTRY(rows::first<DestinationJob>(st, map_destination_job_row));
  }
  if (!job) return job;
  Statement st = QTRY(conn->prepare(
      "SELECT id, job_id, asset_id, state, remote_asset_id, remote_upload_id, remote_page, postcondition, "
      "errors_json, warnings_json FROM destination_job_items WHERE job_id=?1 ORDER BY created_at_utc, rowid"));
  QTRY(st.bind(1, job_id));
  job->items = QTRY(rows::collect<DestinationJobItem>(st, map_destination_item_row));
  return job;
}

}  // namespace quillet::db
