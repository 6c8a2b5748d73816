#pragma once
// The delivery queue's stored side: the pause flag, the queued jobs in queue order,
// the job list with queue positions and item-state counts, the check that keeps an
// asset out of two active jobs of one agency, and an account's job counts.
//
// Every function works on the Catalog it is given and runs plain statements
// without a transaction of its own. Failures are the pool's error text or the database's
// message text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/destination/destination_jobs.h"

namespace quillet::db {

// The orders a job list can be asked for; each is a fixed clause of the program's
// own, so no caller's text ever reaches the SQL.
enum class DestinationJobOrder {
  // Active jobs first, then newest created, then newest inserted (the activity view).
  ActiveFirst,
  // Most recently changed first, then newest inserted (the start-up re-apply).
  RecentlyUpdated,
};

inline constexpr std::uint64_t kDestinationJobListMax = 500;

// The pause flag and the number of queued jobs; a missing queue control row is the
// database layer's no-row error.
Result<models::DestinationQueueState> get_destination_queue_state(Catalog catalog);
// Sets the flag, then reads the state anew.
Result<models::DestinationQueueState> set_destination_queue_paused(Catalog catalog, bool paused);
// Queued jobs in queue (insertion) order.
Result<std::vector<std::string>> list_queued_destination_job_ids(Catalog catalog);
// At most `limit` jobs (raised to 1, cut to 500) in the given order, each with its
// item count, its queue position when queued, and its items counted by state.
Result<std::vector<models::DestinationJobSummary>> query_destination_jobs(Catalog catalog, std::uint64_t limit,
                                                                        DestinationJobOrder order);
// True when one of the assets is an item (in any item state) of an active job of the
// destination; stops at the first hit.
Result<bool> asset_in_active_destination_job(Catalog catalog, std::string_view destination_id,
                                             const std::vector<std::string>& asset_ids);
Result<std::uint64_t> count_account_destination_jobs(Catalog catalog, std::string_view account_id);
Result<std::uint64_t> count_active_account_destination_jobs(Catalog catalog, std::string_view account_id);

// Columns: the job's id to error (13), the item count, the queue position,
// send_group_id. The item-state counts are left empty.
Result<models::DestinationJobSummary> map_destination_job_summary_row(const Statement& row);

}  // namespace quillet::db
