#pragma once
// The automation job store: jobs with their items, as AI metadata runs create them,
// loaded whole or listed with their item counts.
//
// Every function works on the Catalog it is given. Failures are the pool's error
// text or the database's message text; a stored result that does not
// read is err::automation_result_json_invalid and the reader's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/jobs.h"

namespace quillet::db {

// The event type of a job's run settings snapshot, which a retry restarts the run from.
inline constexpr std::string_view kSettingsSnapshotEvent = "ai_run_settings_v1";

// The list never returns more than this many jobs.
inline constexpr std::uint64_t kAutomationJobListMax = 100;

// Inserts the job and its items in one transaction, every time set to the job's
// creation time and no stored result. With a settings snapshot, the job's first
// event (kSettingsSnapshotEvent) carries it as compact JSON. All or nothing.
Status insert_automation_job(Catalog catalog, const AutomationJob& job,
                             const std::optional<GeminiAutomationSettings>& settings);
// The job with its items in insertion order; absent for an unknown id.
Result<std::optional<AutomationJob>> load_automation_job(Catalog catalog, std::string_view job_id);
// The job with its items; err::automation_job_not_found and the id for an unknown id.
Result<AutomationJob> require_automation_job(Catalog catalog, std::string_view job_id);
Error automation_job_not_found(std::string_view job_id);
// Newest change first (later insertion first among equal times); the limit is
// raised to 1 and cut to 100.
Result<std::vector<AutomationJobSummary>> list_automation_jobs(Catalog catalog, std::uint64_t limit);
// Asset ids of the items in "failed" or "validation_failed", in item order.
std::vector<std::string> collect_failed_items(const std::vector<AutomationJobItem>& items);

// An item as its row holds it: the result still the stored text.
struct AutomationItemRow {
  AutomationJobItem item;
  std::optional<std::string> result_json;
};
// Columns: id, job_id, asset_id, file_name, asset_type, state, identity_token,
// proxy_path, result_json, error (the error is read before the result).
Result<AutomationItemRow> map_automation_item_row(const Statement& row);
// Columns: the nine job columns, then the item, ready, validated, failed and cached
// counts.
Result<AutomationJobSummary> map_automation_job_summary_row(const Statement& row);

}  // namespace quillet::db
