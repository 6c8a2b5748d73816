#pragma once
// Whether background work would be cut off by replacing the program now: a delivery,
// direct transfer or automation job in an active state.

#include "db/connection/catalog_connection.h"
#include "lib/result.h"

namespace quillet::db {

// One read across the three job tables; a snapshot, changes nothing. Automation
// jobs that are only queued, starting or waiting for the user do not count here:
// the runner's own status covers them.
Result<bool> has_active_background_jobs(Catalog catalog);

}  // namespace quillet::db
