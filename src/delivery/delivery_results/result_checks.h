#pragma once
// The checks a result document passes against its job before anything is
// written, shared by run results and by receipts (whose job is the one-item view
// of the receipt's asset): the document's identity and state, each item's bounds
// and markers, every active job item matched once. What passes comes with the item
// records to write and the markers to record.

#include <string>
#include <utility>
#include <vector>

#include "delivery/delivery_results/delivery_markers.h"
#include "lib/result.h"
#include "models/destination/delivery_results.h"
#include "models/destination/destination_jobs.h"

namespace quillet::delivery::delivery_results {

// Which job items stay unchanged against a result item: the run result's rule
// (only for a job that was failed, interrupted or cancelled), or the receipt's
// (whatever the job's state, a saved or submitted item never moves back).
enum class ItemKeepRule { run_result, receipt };

struct CheckedResult {
  // A copy of every skipped job item first, in job order; then one record per
  // result item, in result order: the kept job item or its replacement.
  std::vector<models::DestinationJobItem> updates;
  // (asset id, marker) in result order.
  std::vector<std::pair<std::string, DeliveryMarker>> markers;
};

// Any failing check is "quillet:destinationResultInvalid" (a done item without a
// remote included).
Result<CheckedResult> check_result_against_job(const models::DestinationJob& job, const models::ResultDocument& doc,
                                               ItemKeepRule keep_rule);

}  // namespace quillet::delivery::delivery_results
