#pragma once
// The rows of delivery jobs that their runs write: each write goes through the
// context's RunKeeper, so that one the catalog refuses (a full disk) is kept and
// written again until it lands. Until a job's end has landed, its row still shows
// its run; a kept end lands only over a row that still does, so that a job moved
// on meanwhile (a restored backup interrupts it) keeps its row.

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_runs {

// Writes the job's end state and error (none clears it). Refused: the end is kept,
// in place of what was kept for the job, and the refusal returned. Once a kept end
// has landed, the runner's status, when it still shows that end, shows the job's
// error in place of why it was not stored.
Status store_destination_end(Services& services, const std::string& job_id, const std::string& state,
                             const std::optional<std::string>& error);
// A start that failed: the job's row says "failed" with the error, but only while
// it is still where the start found it (`checked_state`) or, after a start that
// may have claimed it, shows the start. A cancel that came in meanwhile keeps its
// row. False when the job had moved on. A write that fails after a start counts as
// done: it is kept as an unstored end is, so that no row is left showing a run
// that never started once the disk works again.
bool fail_destination_start(Services& services, const std::string& job_id, std::string_view checked_state,
                            const std::string& error, bool after_start);
// A state of the job while its run runs, and the "cancelling" of a user's cancel
// (only over a state a cancel may still move).
void store_destination_run_state(Services& services, const std::string& job_id, const std::string& state);
void store_destination_cancelling(Services& services, const std::string& job_id);
// The upload state of the job's item of the asset; an absent upload id keeps the
// stored one. The job's end lands only after it.
void store_destination_item_state(Services& services, const std::string& job_id, const std::string& asset_id,
                                  const std::string& state, const std::optional<std::string>& upload_id);

}  // namespace quillet::delivery::delivery_runs
