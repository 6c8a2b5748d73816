#pragma once
// The durable state of direct transfer jobs: insertion with their items, loading,
// the job list, the next queued job for the worker, state and progress changes, the
// cancel of a queued job, the start-up repair, and a profile's active job count.
//
// Every function works on the Catalog it is given. Unknown ids change nothing and
// are no error. Failures are the pool's error text or the database's message text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/host_transfer/direct_transfer_jobs.h"

namespace quillet::db {

inline constexpr std::uint64_t kDirectTransferJobListMax = 1000;

// The states a job's row shows while it waits in the queue or runs: the end of a run
// that could not be stored at once lands only over one of them.
const std::vector<std::string_view>& direct_transfer_job_run_states();

// The job and its items in one transaction; all or nothing.
Status insert_direct_transfer_job(Catalog catalog, const models::DirectTransferJob& job);
// Several jobs with their items in one transaction: all of them or none.
Status insert_direct_transfer_jobs(Catalog catalog, std::span<const models::DirectTransferJob> jobs);
// The job with its items in insertion order; absent for an unknown id.
Result<std::optional<models::DirectTransferJob>> load_direct_transfer_job(Catalog catalog, std::string_view job_id);
// Newest first (ties by id, descending), at most 1000; a limit of 0 lists nothing.
Result<std::vector<models::DirectTransferJobSummary>> list_direct_transfer_jobs(Catalog catalog,
                                                                                std::uint64_t limit);
// The oldest queued job (ties by id), unchanged; absent when none is queued.
Result<std::optional<models::DirectTransferJob>> load_next_queued_direct_transfer_job(Catalog catalog);
// An absent error clears the stored one.
Status set_direct_transfer_job_state(Catalog catalog, std::string_view job_id, std::string_view state,
                                     const std::optional<std::string>& error);
// The same, only while the job is in one of `from_states`; false when it was in
// none (or is unknown).
Result<bool> set_direct_transfer_job_state_if(Catalog catalog, std::string_view job_id,
                                              const std::vector<std::string_view>& from_states,
                                              std::string_view state, const std::optional<std::string>& error);
// A run's end: the job takes `state` and `error`, and its items left
// "transferring" become "failed_uncertain" (their data may have reached the host)
// with the error, or the interrupted error when the end has none; queued items
// stay queued, as they never began. One transaction. With `from_states`, only while
// the job is in one of them; false when nothing was written (the job is in none of
// them, or unknown).
Result<bool> end_direct_transfer_run(Catalog catalog, std::string_view job_id, std::string_view state,
                                     const std::optional<std::string>& error,
                                     const std::vector<std::string_view>& from_states = {});
// An absent error clears the stored one.
Status update_direct_transfer_item(Catalog catalog, std::string_view item_id, std::string_view state,
                                   std::uint64_t transferred_bytes, std::uint64_t total_bytes,
                                   const std::optional<std::string>& error);
// The bytes sent so far of an item that is transferring (state "transferring", no
// error). A report is redone by the next one, so its commit does not wait for the
// disk: it survives the program's end, not the system's. Refused on a caller's
// connection inside a transaction (kMustRunAlone).
Status record_direct_transfer_progress(Catalog catalog, std::string_view item_id, std::uint64_t transferred_bytes,
                                       std::uint64_t total_bytes);
// A queued job and its queued items become "cancelled"; false (nothing changed) for
// a job in any other state.
Result<bool> cancel_queued_direct_transfer_job(Catalog catalog, std::string_view job_id);
// Start-up, before the worker resumes: items left "transferring" become
// "failed_uncertain" (the upload may or may not have reached the host) and running
// jobs "failed", both with the interrupted error. Queued jobs and items stay.
// Returns the number of rows changed, items and jobs together.
Result<std::uint64_t> fail_interrupted_direct_transfers(Catalog catalog);
// The profile's jobs in the queue or running.
Result<std::uint64_t> count_active_profile_transfers(Catalog catalog, std::string_view profile_id);
// Columns: id, job_id, asset_id, local_path, remote_path, state, transferred_bytes,
// total_bytes, error. Negative byte counts read as 0.
Result<models::DirectTransferJobItem> map_direct_transfer_item_row(const Statement& row);

}  // namespace quillet::db
