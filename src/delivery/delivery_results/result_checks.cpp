/*
 * Compares a result document with its job and turns it into the item records and markers a caller
 * can then write; it writes nothing itself. Document-wide checks come first, then one pass matches
 * each result item to an active job item by asset id, and the first failed check ends the work
 * with an error. The keep rule decides whether a record repeats the stored item or is built from
 * the result.
 */
#include "delivery/delivery_results/result_checks.h"

#include <unordered_set>

#include "delivery/delivery_jobs/prerun_check.h"
#include "delivery/delivery_results/result_rules.h"

namespace quillet::delivery::delivery_results {

namespace {

// Stops a receipt from moving an item backwards: a stored metadata_saved stays against uploaded,
// and a stored submitted stays against metadata_saved, while metadata_saved still gives way to
// submitted.
bool receipt_keeps_job_item(std::string_view job_item_state, std::string_view receipt_item_state) {
  if (job_item_state == "metadata_saved")
    return receipt_item_state == "upload_present" || receipt_item_state == "uploaded";
  return job_item_state == "submitted" && receipt_item_state != "submitted";
}

}  // namespace

Result<CheckedResult> check_result_against_job(const models::DestinationJob& job, const models::ResultDocument& doc,
                                               ItemKeepRule keep_rule) {
  std::vector<const models::DestinationJobItem*> active;
  CheckedResult out;
  for (const models::DestinationJobItem& item : job.items) {
    // Skipped items must not appear in the result: for three job items with one skipped, the
    // document has to hold exactly the other two.
    if (delivery_jobs::is_skipped_item_state(item.state))
      out.updates.push_back(item);
    else
      active.push_back(&item);
  }
  if (doc.schema != models::kResultDocumentSchema || doc.version != models::kResultDocumentVersion)
    return result_invalid();
  if (doc.job_id != job.id || doc.destination_id != job.destination_id || doc.account_id != job.account_id ||
      doc.operation != job.operation)
    return result_invalid();
  if (!result_state_allowed_for_operation(job.operation, doc.state)) return result_invalid();
  if (doc.error && doc.error->size() > models::kResultTextMaxBytes) return result_invalid();
  if (doc.items.size() != active.size()) return result_invalid();
  if (!result_items_support_state(job.operation, doc.state, doc.items)) return result_invalid();

  std::unordered_set<std::string> seen;
  for (const models::ResultItem& item : doc.items) {
    if (!seen.insert(item.asset_id).second) return result_invalid();
    if (result_item_out_of_bounds(item)) return result_invalid();
    const models::DestinationJobItem* job_item = nullptr;
    for (const models::DestinationJobItem* candidate : active)
      if (candidate->asset_id == item.asset_id) {
        job_item = candidate;
        break;
      }
    if (!job_item) return result_invalid();
    // Markers are collected before the keep decision, so an item whose stored record stays still
    // yields its markers.
    for (DeliveryMarker& marker : QTRY(delivery_markers_for_item(item)))
      out.markers.emplace_back(item.asset_id, std::move(marker));
    const bool kept = keep_rule == ItemKeepRule::receipt
                          ? receipt_keeps_job_item(job_item->state, item.state)
                          : result_keeps_job_item(job.state, job_item->state, item.state);
    out.updates.push_back(kept ? *job_item : replacement_job_item(*job_item, job.id, item));
  }
  // Equal counts and no repeated id: every active item was matched once.
  if (seen.size() != active.size()) return result_invalid();
  return out;
}

}  // namespace quillet::delivery::delivery_results
