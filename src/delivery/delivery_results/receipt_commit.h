#pragma once
// The two entry points of receipts: a connector's commit of one asset during a run,
// stored as a receipt and applied at once, and the replay that applies a job's
// receipts still unapplied and then drops its pending marker. Both hold the
// delivery-result lock for their whole run.
//
// One commit writes, in this order: the pending marker (when absent), the receipt
// with `applied` false, the item row and catalog markers, the receipt with
// `applied` true. Nothing is undone on a failure or a crash; the next replay of
// the job finishes what is on disk.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_results {

// Stores and applies the committed item (a result item as the connector sent it)
// for a job in a run; the item's asset id.
Result<std::string> receipt_apply(Services& services, std::string_view job_id, const json::Value& item);

// Applies every unapplied receipt of the job, all of them even past a failure, and
// returns the first error (the pending marker then stays); else removes the
// pending marker and returns how many were applied.
Result<std::uint64_t> reapply_destination_receipt(Services& services, std::string_view job_id);

}  // namespace quillet::delivery::delivery_results
