#include "db/automation_v2/automation_events.h"

#include "db/repository/automation_jobs/job_store.h"
#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"

namespace quillet::db {

Status append_automation_event(Catalog catalog, std::string_view job_id, std::string_view level,
                               std::string_view event_type, std::string_view message,
                               const std::optional<json::Value>& details) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  std::optional<std::string> details_json;
  if (details) details_json = json::write_compact(*details);
  QTRY(conn->execute(
      "INSERT INTO automation_events(job_id,at_utc,level,event_type,message,details_json) "
      "VALUES(?1,?2,?3,?4,?5,?6)",
      job_id, stamp, level, event_type, message, details_json));
  // The job's first settings snapshot is what a retry restarts the run from, so it
  // outlives the trim; it still counts toward the cap, and the oldest other events
  // make room instead.
  QTRY(conn->execute(
      "WITH kept(id) AS (SELECT id FROM automation_events WHERE job_id=?1 AND event_type=?3 "
      "ORDER BY id LIMIT 1) "
      "DELETE FROM automation_events WHERE job_id=?1 AND id NOT IN kept AND id NOT IN "
      "(SELECT id FROM automation_events WHERE job_id=?1 AND id NOT IN kept ORDER BY id DESC "
      "LIMIT ?2-(SELECT COUNT(*) FROM kept))",
      job_id, kAutomationEventCap, kSettingsSnapshotEvent));
  return tx.commit();
}

namespace {
// Where the event select lists its columns.
namespace event_col {
enum : int {
  kId = 0,
  kJobId = 1,
  kAtUtc = 2,
  kLevel = 3,
  kEventType = 4,
  kMessage = 5,
  kDetailsJson = 6,
};
}  // namespace event_col
}  // namespace

Result<AutomationEvent> map_automation_event_row(const Statement& row) {
  const std::optional<std::string> details_text = QTRY(rows::opt_text(row, event_col::kDetailsJson));
  AutomationEvent e;
  e.id = QTRY(rows::int64(row, event_col::kId));
  e.job_id = QTRY(rows::text(row, event_col::kJobId));
  e.at_utc = QTRY(rows::text(row, event_col::kAtUtc));
  e.level = QTRY(rows::text(row, event_col::kLevel));
  e.event_type = QTRY(rows::text(row, event_col::kEventType));
  e.message = QTRY(rows::text(row, event_col::kMessage));
  if (details_text) {
    auto parsed = json::parse_json_value(*details_text);
    if (parsed) e.details = std::move(*parsed);
  }
  return e;
}

Result<std::vector<AutomationEvent>> list_automation_events(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT id,job_id,at_utc,level,event_type,message,details_json FROM automation_events "
      "WHERE job_id=?1 ORDER BY id"));
  QTRY(st.bind(1, job_id));
  return rows::collect<AutomationEvent>(st, map_automation_event_row);
}

}  // namespace quillet::db
