#pragma once
// The event log of each automation job, kept to 2000 events: its first run
// settings snapshot and the newest others.
//
// Every function works on the Catalog it is given. Failures are the pool's error
// text or the database's message text (an unknown job fails the
// append on its foreign key).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/jobs.h"

namespace quillet::db {

inline constexpr std::int64_t kAutomationEventCap = 2000;

// Stores the event with a change stamp and trims the job's log to the cap, in one
// transaction: the first "ai_run_settings_v1" event stays, the oldest others go.
// Details are stored as compact JSON.
Status append_automation_event(Catalog catalog, std::string_view job_id, std::string_view level,
                               std::string_view event_type, std::string_view message,
                               const std::optional<json::Value>& details);
// The job's events, oldest first; empty for an unknown job.
Result<std::vector<AutomationEvent>> list_automation_events(Catalog catalog, std::string_view job_id);
// Columns: id, job_id, at_utc, level, event_type, message, details_json. Details
// that do not read as one JSON value are absent, never an error.
Result<AutomationEvent> map_automation_event_row(const Statement& row);

}  // namespace quillet::db
