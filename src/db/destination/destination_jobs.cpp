#include "db/destination/destination_jobs.h"

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/json/codec.h"

namespace quillet::db {

using models::DestinationJob;
using models::DestinationJobItem;

std::vector<std::string> parse_json_string_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto list = json::from_text<std::vector<std::string>>(*text);
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::string write_json_string_list(const std::vector<std::string>& list) { return json::to_json(list); }

Status insert_destination_job_row(CatalogPool& pool, const DestinationJob& job) {
  PooledConnection conn = QTRY(pool.borrow());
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

Result<DestinationJob> map_destination_job_row(const Statement& row) {
  DestinationJob job;
  QTRY(read_destination_job_head(row, job));
  job.batch_name = QTRY(rows::opt_text(row, 16));
  if (!row.column_is_null(17)) job.use_description_as_title = QTRY(rows::flag(row, 17));
  job.send_group_id = QTRY(rows::opt_text(row, 18));
  job.state = QTRY(rows::text(row, 8));
  job.attempt = QTRY(rows::int64(row, 9));
  job.created_at_utc = QTRY(rows::text(row, 10));
  job.updated_at_utc = QTRY(rows::text(row, 11));
  job.run_path = QTRY(rows::opt_text(row, 12));
  job.result_path = QTRY(rows::opt_text(row, 13));
  job.diagnostics_dir = QTRY(rows::opt_text(row, 14));
  job.error = QTRY(rows::opt_text(row, 15));
  return job;
}

Result<DestinationJobItem> map_destination_item_row(const Statement& row) {
  DestinationJobItem item;
  item.id = QTRY(rows::text(row, 0));
  item.job_id = QTRY(rows::text(row, 1));
  item.asset_id = QTRY(rows::text(row, 2));
  item.state = QTRY(rows::text(row, 3));
  item.remote_asset_id = QTRY(rows::opt_text(row, 4));
  item.remote_upload_id = QTRY(rows::opt_text(row, 5));
  item.remote_page = QTRY(rows::opt_text(row, 6));
  item.postcondition = QTRY(rows::opt_text(row, 7));
  item.errors = parse_json_string_list(QTRY(rows::opt_text(row, 8)));
  item.warnings = parse_json_string_list(QTRY(rows::opt_text(row, 9)));
  return item;
}

Result<std::optional<DestinationJob>> load_destination_job(CatalogPool& pool, std::string_view job_id) {
  PooledConnection conn = QTRY(pool.borrow());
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
