#pragma once
// The destination (delivery) job store: a job with its items and optional batch
// name, inserted whole and loaded whole.
//
// Every function works on the Catalog it is given. Failures are the pool's error
// text or the database's message text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository/row_reader.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/destination/destination_jobs.h"

namespace quillet::db {

// The states a job's row shows while a run of it is in flight: the end of a run
// that could not be stored at once lands only over one of them, and the start-up
// marks the jobs it finds in them interrupted.
const std::vector<std::string_view>& destination_job_run_states();
// Job states that still hold the queue or the runner: "queued" and those of a run.
const std::vector<std::string_view>& active_destination_job_states();
// Item states given at creation to assets that are not to be sent; nothing changes
// such an item afterwards.
inline constexpr std::string_view kSkippedDestinationItemStates =
    "('skipped_submitted','skipped_uploaded','skipped_stock_policy','skipped_transfer_not_configured')";

// The job, its batch name and its items (both item times the job's creation time)
// in one transaction; all or nothing.
Status insert_destination_job_row(Catalog catalog, const models::DestinationJob& job);
// The job with its items in insertion order; absent for an unknown id.
Result<std::optional<models::DestinationJob>> load_destination_job(Catalog catalog, std::string_view job_id);

// The columns that a job and its list row share, from 0: id, destination_id,
// account_id, account_label, connector_id, connector_version, operation, submit_mode.
template <class Job>
Status read_destination_job_head(const Statement& row, Job& job);

// Columns: id, destination_id, account_id, account_label, connector_id,
// connector_version, operation, submit_mode, state, attempt, created_at_utc,
// updated_at_utc, run_path, result_path, diagnostics_dir, error, the batch name,
// use_description_as_title, send_group_id.
Result<models::DestinationJob> map_destination_job_row(const Statement& row);
// Columns: id, job_id, asset_id, state, remote_asset_id, remote_upload_id,
// remote_page, postcondition, errors_json, warnings_json.
Result<models::DestinationJobItem> map_destination_item_row(const Statement& row);

// A stored message list: the strings of a JSON array of strings (JSON white space
// after it allowed); anything else, or nothing, is the empty list.
std::vector<std::string> parse_json_string_list(const std::optional<std::string>& text);
// The stored form of a message list: a compact JSON array.
std::string write_json_string_list(const std::vector<std::string>& list);

// Where the selects of jobs and of job summaries list the head they share; their
// own columns follow it, from kHeadEnd on.
namespace destination_head_col {
enum : int {
  kId,
  kDestinationId,
  kAccountId,
  kAccountLabel,
  kConnectorId,
  kConnectorVersion,
  kOperation,
  kSubmitMode,
  kHeadEnd,
};
}  // namespace destination_head_col

template <class Job>
Status read_destination_job_head(const Statement& row, Job& job) {
  namespace col = destination_head_col;
  job.id = QTRY(rows::text(row, col::kId));
  job.destination_id = QTRY(rows::text(row, col::kDestinationId));
  job.account_id = QTRY(rows::text(row, col::kAccountId));
  job.account_label = QTRY(rows::text(row, col::kAccountLabel));
  job.connector_id = QTRY(rows::text(row, col::kConnectorId));
  job.connector_version = QTRY(rows::text(row, col::kConnectorVersion));
  job.operation = QTRY(rows::text(row, col::kOperation));
  job.submit_mode = QTRY(rows::text(row, col::kSubmitMode));
  return {};
}

}  // namespace quillet::db
