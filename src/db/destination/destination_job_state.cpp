#include "db/destination/destination_job_state.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "db/destination/destination_jobs.h"
#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "db/sqlite.h"
#include "lib/errors.h"
#include "lib/text.h"

namespace quillet::db {

using models::DestinationJobItem;

namespace {

constexpr std::string_view kUpdateItemResult =
    "UPDATE destination_job_items SET state=?3, remote_asset_id=?4, remote_page=?5, postcondition=?6, "
    "errors_json=?7, warnings_json=?8, updated_at_utc=?9 WHERE id=?1 AND job_id=?2";

Error job_not_found(std::string_view job_id) {
  return fail_bare(err::destination_job_not_found, job_id);
}

Status require_job_changed(Connection& conn, std::string_view job_id) {
  if (conn.changes() != 1) return job_not_found(job_id);
  return {};
}

// The item's result columns, within the job `job_id`.
Status update_item_result(Connection& conn, std::string_view job_id, const DestinationJobItem& item,
                          const std::string& stamp) {
  return conn.execute(kUpdateItemResult, item.id, job_id, item.state, item.remote_asset_id, item.remote_page,
                      item.postcondition, write_json_string_list(item.errors), write_json_string_list(item.warnings),
                      stamp);
}

}  // namespace

Status mark_destination_job_running(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("UPDATE destination_jobs SET state='running', error=NULL, updated_at_utc=?2 WHERE id=?1", job_id,
                     catalog_timestamp(catalog.clock().now())));
  return require_job_changed(*conn, job_id);
}

Status set_destination_job_state(Catalog catalog, std::string_view job_id, std::string_view state,
                                 const std::optional<std::string>& error) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("UPDATE destination_jobs SET state=?2, error=?3, updated_at_utc=?4 WHERE id=?1", job_id, state,
                     error, catalog_timestamp(catalog.clock().now())));
  return require_job_changed(*conn, job_id);
}

Status set_destination_job_paths(Catalog catalog, std::string_view job_id, std::string_view run_path,
                                 std::string_view result_path, std::string_view diagnostics_dir) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(
      "UPDATE destination_jobs SET run_path=?2, result_path=?3, diagnostics_dir=?4, updated_at_utc=?5 WHERE id=?1",
      job_id, run_path, result_path, diagnostics_dir, catalog_timestamp(catalog.clock().now()));
}

Status save_destination_job_results(Catalog catalog, std::string_view job_id, std::string_view state,
                                    const std::optional<std::string>& error,
                                    const std::vector<DestinationJobItem>& items) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  for (const DestinationJobItem& item : items) QTRY(update_item_result(*conn, job_id, item, stamp));
  QTRY(conn->execute("UPDATE destination_jobs SET state=?2, error=?3, updated_at_utc=?4 WHERE id=?1", job_id, state,
                     error, stamp));
  QTRY(require_job_changed(*conn, job_id));
  return tx.commit();
}

Status save_destination_item_result(Catalog catalog, const DestinationJobItem& item) {
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  std::int64_t changed = 0;
  // By itself, outside any transaction, so that its own commit is the durable one.
  QTRY(write_alone_at_sync_level(catalog, "FULL", [&](Connection& conn) -> Status {
    QTRY(update_item_result(conn, item.job_id, item, stamp));
    changed = conn.changes();
    return {};
  }));
  if (changed != 1) return fail_code_only(err::destinationJobNotFound);
  return {};
}

Status set_destination_item_upload_state(Catalog catalog, std::string_view job_id, std::string_view asset_id,
                                         std::string_view state, const std::optional<std::string>& upload_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute(
      fmt::format("UPDATE destination_job_items SET state=?3, remote_upload_id=COALESCE(?4, remote_upload_id), "
                  "updated_at_utc=?5 WHERE job_id=?1 AND asset_id=?2 AND state NOT IN {}",
                  kSkippedDestinationItemStates),
      job_id, asset_id, state, upload_id, catalog_timestamp(catalog.clock().now())));
  if (conn->changes() != 1)
    return fail_bare(err::destination_job_item_not_found, fmt::format("{}/{}", job_id, asset_id));
  return {};
}

Result<bool> drop_destination_item_warning(Catalog catalog, std::string_view job_id, std::string_view asset_id,
                                           std::string_view warning) {
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Result<bool> {
    constexpr int kItemId = 0;
    constexpr int kWarnings = 1;
    Statement st = QTRY(conn.prepare(fmt::format(
        "SELECT id, warnings_json FROM destination_job_items WHERE job_id=?1 AND asset_id=?2 AND state NOT IN {} "
        "ORDER BY created_at_utc, rowid LIMIT 1",
        kSkippedDestinationItemStates)));
    QTRY(st.bind_all(job_id, asset_id));
    if (!QTRY(st.step())) return false;
    const std::string item_id = QTRY(rows::text(st, kItemId));
    std::vector<std::string> warnings = parse_json_string_list(QTRY(rows::opt_text(st, kWarnings)));
    const auto found = std::find(warnings.rbegin(), warnings.rend(), warning);
    if (found == warnings.rend()) return false;
    warnings.erase(std::next(found).base());
    QTRY(conn.execute("UPDATE destination_job_items SET warnings_json=?3, updated_at_utc=?4 WHERE id=?1 AND job_id=?2",
                      item_id, job_id, write_json_string_list(warnings), catalog_timestamp(catalog.clock().now())));
    return true;
  });
}

Status cancel_queued_destination_job(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  QTRY(conn->execute(
      "UPDATE destination_jobs SET state='cancelled', error=NULL, updated_at_utc=?2 WHERE id=?1 AND state='queued'",
      job_id, stamp));
  if (conn->changes() != 1) return fail_code_only(err::destinationJobNotQueued);
  QTRY(conn->execute(fmt::format("UPDATE destination_job_items SET state='cancelled', updated_at_utc=?2 "
                                 "WHERE job_id=?1 AND state NOT IN {}",
                                 kSkippedDestinationItemStates),
                     job_id, stamp));
  return tx.commit();
}

Result<bool> set_destination_job_state_if(Catalog catalog, std::string_view job_id,
                                          const std::vector<std::string_view>& from_states, std::string_view state,
                                          const std::optional<std::string>& error) {
  ConnectionLease conn = QTRY(catalog.connect());
  return set_row_state_if(*conn, "destination_jobs", job_id, from_states, state, error,
                          catalog_timestamp(catalog.clock().now()));
}

Result<std::vector<std::string>> list_destination_job_ids_in_state(Catalog catalog, std::string_view state) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT id FROM destination_jobs WHERE state=?1 ORDER BY rowid"));
  QTRY(st.bind(1, state));
  return rows::text_list(st);
}

Result<std::uint64_t> interrupt_running_destination_jobs(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute(fmt::format("UPDATE destination_jobs SET state='interrupted', updated_at_utc=?1 WHERE state IN {}",
                                 sql_text_list(destination_job_run_states())),
                     catalog_timestamp(catalog.clock().now())));
  return static_cast<std::uint64_t>(conn->changes());
}

}  // namespace quillet::db
