#pragma once
// State changes of delivery jobs and their items while a job moves from the queue
// through a connector run to its results, and the start-up mark of jobs that were
// in flight when the program stopped.
//
// Every function works on the Catalog it is given; each write stamps the rows it
// changes with one change stamp. Failures are the pool's error text, the
// database's message text, the plain not-found texts of destination_jobs.h, or the
// coded errors named below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/destination/destination_jobs.h"

namespace quillet::db {

// "running" with no error, whatever the job's state was.
Status mark_destination_job_running(Catalog catalog, std::string_view job_id);
// An absent error clears the stored one.
Status set_destination_job_state(Catalog catalog, std::string_view job_id, std::string_view state,
                                 const std::optional<std::string>& error);
// An unknown id changes nothing.
Status set_destination_job_paths(Catalog catalog, std::string_view job_id, std::string_view run_path,
                                 std::string_view result_path, std::string_view diagnostics_dir);
// The listed items of the job (items of other jobs change nothing) and the job, in
// one transaction; the upload ids stay.
Status save_destination_job_results(Catalog catalog, std::string_view job_id, std::string_view state,
                                    const std::optional<std::string>& error,
                                    const std::vector<models::DestinationJobItem>& items);
// One item's result, committed with full durability on its own. No such item in its
// job: "quillet:destinationJobNotFound". The connection's durability level is put
// back afterwards. A caller's connection inside a transaction is refused
// (kMustRunAlone): the commit that makes the result durable would be the caller's.
Status save_destination_item_result(Catalog catalog, const models::DestinationJobItem& item);
// The job's item of the asset, unless skipped; an absent upload id keeps the
// stored one.
Status set_destination_item_upload_state(Catalog catalog, std::string_view job_id, std::string_view asset_id,
                                         std::string_view state, const std::optional<std::string>& upload_id);
// Takes the last `warning` out of the warnings of the job's item of the asset that
// is not skipped, in one transaction that writes nothing else of the item; false
// when there is no such item or it does not carry the warning.
Result<bool> drop_destination_item_warning(Catalog catalog, std::string_view job_id, std::string_view asset_id,
                                           std::string_view warning);
// A queued job and its items that are not skipped become "cancelled"; any other
// job (or none) is "quillet:destinationJobNotQueued" and nothing changes.
Status cancel_queued_destination_job(Catalog catalog, std::string_view job_id);
// The job gets `state` and `error` (none clears it) only while it is in one of
// `from_states`; false when it was in none (or is unknown). A start claims its job
// from the state it checked, and a cancel or a failure writes only over the states
// it expects, so a change that won the race (a cancel, a run's end) is never
// overwritten.
Result<bool> set_destination_job_state_if(Catalog catalog, std::string_view job_id,
                                          const std::vector<std::string_view>& from_states, std::string_view state,
                                          const std::optional<std::string>& error);
// The ids of the jobs in `state`, oldest first.
Result<std::vector<std::string>> list_destination_job_ids_in_state(Catalog catalog, std::string_view state);
// Start-up: jobs in flight become "interrupted" (their error and items stay, queued
// jobs stay queued). Returns the number of jobs.
Result<std::uint64_t> interrupt_running_destination_jobs(Catalog catalog);

}  // namespace quillet::db
