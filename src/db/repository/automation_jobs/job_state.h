#pragma once
// State changes of automation jobs and their items: the steps of a run, results,
// retries and regenerations, cancellation, and the start-up repair of runs that
// were in flight when the program stopped.
//
// Every function works on the Catalog it is given; each write stamps the rows it
// changes with one change stamp. The single-row setters accept an unknown id and
// change nothing. Failures are the pool's error text, the
// database's message text, the JSON writer's message, or one of the plain texts
// below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/automation/jobs.h"

namespace quillet::db {

// The error of every job and item that the start-up repair fails.
inline constexpr std::string_view kAutomationInterruptedMessage = "Automation run was interrupted when Quillet stopped.";

// The states a job's row shows while a run of it is in flight (its preparation, a
// connector run, a Gemini run): the end of a run that could not be stored at once
// lands only over one of them, never over a row that has moved on.
const std::vector<std::string_view>& automation_job_run_states();

// One validated item of a connector run's answer.
struct AutomationItemValidation {
  std::string item_id;
  std::string state;
  std::optional<std::string> result_json;  // compact JSON of the item's result
  std::optional<std::string> error;
};

// An absent error clears the stored one.
Status set_automation_job_state(Catalog catalog, std::string_view job_id, std::string_view state,
                                const std::optional<std::string>& error);
// The same, only while the job is in one of `from_states`: a run that ended
// meanwhile keeps its end state. False when the job was in none (or is unknown).
Result<bool> set_automation_job_state_if(Catalog catalog, std::string_view job_id,
                                         const std::vector<std::string_view>& from_states, std::string_view state,
                                         const std::optional<std::string>& error);
// An absent proxy path or error clears the stored value.
Status set_automation_item_state(Catalog catalog, std::string_view item_id, std::string_view state,
                                 const std::optional<std::string>& proxy_path, const std::optional<std::string>& error);
// Clears the item's error. A token another item of the job holds fails on the
// unique constraint.
Status set_automation_item_proxy(Catalog catalog, std::string_view item_id, std::string_view state,
                                 std::string_view proxy_path, std::string_view identity_token);
// An absent result or error clears the stored value.
Status save_automation_item_result(Catalog catalog, std::string_view item_id, std::string_view state,
                                   const std::optional<AutomationMetadataResult>& result,
                                   const std::optional<std::string>& error);
// Forgets every item's proxy path; states, errors and times stay.
Status clear_automation_item_proxies(Catalog catalog, std::string_view job_id);
// Items with a proxy in "validated" or "validation_failed" go back to "ready",
// without result or error. Returns how many went back.
Result<std::uint64_t> reset_items_for_regeneration(Catalog catalog, std::string_view job_id);
// A new run's claim of the job: the reset above and the job's "starting" without
// error, one transaction, so that no moment shows reset items under the job's old
// state. An unknown job changes nothing and fails. Returns how many items went
// back.
Result<std::uint64_t> claim_automation_job_run(Catalog catalog, std::string_view job_id);

// The items of the given assets (each exactly one, in "validated", "failed" or
// "validation_failed") and the job go back to "queued"; proxy, result and errors
// are cleared. Returns the number of items; all or nothing.
Result<std::uint64_t> requeue_automation_items(Catalog catalog, std::string_view job_id,
                                               const std::vector<std::string>& asset_ids);
// The same for every failed item of the job.
Result<std::uint64_t> requeue_failed_automation_items(Catalog catalog, std::string_view job_id);
// Each listed item of the job that has a proxy takes its state, result and error,
// then the job its state and error; all or nothing.
Status save_automation_validation(Catalog catalog, std::string_view job_id, std::string_view job_state,
                                  const std::optional<std::string>& job_error,
                                  const std::vector<AutomationItemValidation>& items);
// How a run's end leaves the job's items still in a state of the run's work (in
// none of "validated", "failed", "validation_failed", "cancelled" and "ready",
// where a prepared item waits for its run).
enum class ItemsAtWork {
  // They fail with the end's error.
  fail,
  // A run cancelled: every unfinished item (in none of "validated", "failed" and
  // "validation_failed") is cancelled with the end's error.
  cancel,
  // A preparation cancelled: every item but a failed one is cancelled with the
  // end's error, and no item keeps its proxy path.
  cancel_prepared,
  // The end of a run that never began (its job refused before any of its work):
  // the items stay as they were made.
  untouched,
};
// The error of an item that an end without an error of its own found still at work.
inline constexpr std::string_view kAutomationItemUnfinishedMessage = "The run ended before this item was done.";

// A run's end: the job takes `state` and `error`, and its items end as `items`
// says; one transaction. With `from_states`, only while the job is in one of them:
// one that has moved on keeps its items as they are. False when nothing was
// written (the job is in none of them, or unknown).
Result<bool> end_automation_run(Catalog catalog, std::string_view job_id, std::string_view state,
                                const std::optional<std::string>& error, ItemsAtWork items,
                                const std::vector<std::string_view>& from_states = {});
// The item fails with the error only while it is in a state of a run's work (as
// above): an answer stored meanwhile stays.
Status fail_live_automation_item(Catalog catalog, std::string_view item_id, std::string_view error);
// The ids of the jobs in one of `states`, oldest first.
Result<std::vector<std::string>> list_automation_job_ids_in(Catalog catalog,
                                                            const std::vector<std::string_view>& states);
// Start-up: every job in a state of a run in flight, and its unfinished items,
// becomes "failed" with the interrupted-run message; so do the items a run left in
// a state of its work under a job that reads "failed". Returns the number of jobs
// failed.
Result<std::uint64_t> fail_interrupted_automation_jobs(Catalog catalog);

}  // namespace quillet::db
