#pragma once
// Stored receipts read back and checked against their job, and one receipt applied:
// the job item of its asset brought up to date, the asset's delivery markers
// recorded, that one item row saved and, once everything is saved, the receipt
// marked applied. The job row (state, error) is never touched here: a job's final
// state comes from its result document.
//
// Every function runs inside the holder of the delivery-result lock and takes no
// lock itself.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "models/destination/delivery_results.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
class ProfileLayout;
}  // namespace quillet

namespace quillet::delivery::delivery_results {

// The job whose item list holds only the receipt's job item, updated by the
// receipt (or kept when the receipt would move a saved or submitted item back).
// Writes nothing; any misfit is "quillet:destinationResultInvalid".
Result<models::DestinationJob> project_receipt_onto_job(const models::DestinationJob& job,
                                                        const models::Receipt& receipt);

// Records the receipt item's markers, saves the updated item and rewrites the
// receipt with `applied` true. The item's marker warnings are rebuilt from this
// application alone: a marker that cannot be recorded now adds
// "local_<marker>_marker_not_saved", saves the row all the same and ends with
// "quillet:destinationReceiptNotSaved", leaving the receipt unapplied (the marker
// itself is kept and written again, and its warning goes once it lands:
// delivery_markers.h); one from an earlier try (or sent by the connector) is
// dropped once the markers are in.
Status apply_receipt_to_catalog(Services& services, const models::DestinationJob& job,
                                const std::filesystem::path& path, const models::Receipt& receipt);

// The receipt at `path`, read without following a link, bounded, strictly parsed,
// checked against the job and against its file name.
Result<models::Receipt> read_receipt(const models::DestinationJob& job, const std::filesystem::path& path);

// The job's receipts (".json" entries of its receipts folder) in the folder's
// listing order; no folder is no receipts, more than 100 is refused.
Result<std::vector<std::pair<std::filesystem::path, models::Receipt>>> list_job_receipts(
    const ProfileLayout& profile, const models::DestinationJob& job);

}  // namespace quillet::delivery::delivery_results
