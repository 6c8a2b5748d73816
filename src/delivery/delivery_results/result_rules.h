#pragma once
// Whether a result document may stand for a run of an operation, and what a valid
// one does to the job's state, its error and its items. Pure rules over texts and
// item lists, shared by the application of run results and of receipts so that
// both are judged alike. Texts compare byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/destination/delivery_results.h"
#include "models/destination/destination_jobs.h"

namespace quillet::delivery::delivery_results {

// "uploaded", "upload_present", "metadata_saved", "submitted": the asset is on the
// agency side. Only these call for catalog markers and need a remote.
bool is_done_item_state(std::string_view state);

// A remote is present (an empty one counts).
bool item_has_remote(const models::ResultItem& item);
// Has a remote whose postcondition is present and not blank.
bool item_confirmed(const models::ResultItem& item);
// Has a remote whose asset id is present and not blank.
bool item_has_remote_id(const models::ResultItem& item);
// Has a remote id and the postcondition is exactly "submitted".
bool item_submit_confirmed(const models::ResultItem& item);
// Carries a remote asset id at all, blank or not (what receipts compare).
bool item_carries_remote_asset_id(const models::ResultItem& item);

// "quillet:destinationResultInvalid", the refusal of every check without detail.
Error result_invalid();

bool result_state_allowed_for_operation(std::string_view operation, std::string_view state);
// False for no items; otherwise every item must be allowed for the operation with
// what its state needs, and the list must show what the result state claims.
bool result_items_support_state(std::string_view operation, std::string_view state,
                                const std::vector<models::ResultItem>& items);
// A present field that is empty or longer than the text limit.
bool result_remote_out_of_bounds(const models::ResultRemote& remote);
// The item's own limits: state 1 to 2,000 bytes, at most 100 errors and 100
// warnings of 1 to 2,000 bytes each, and the remote's bounds.
bool result_item_out_of_bounds(const models::ResultItem& item);

// Each true for an empty list.
bool all_items_uploaded(const std::vector<models::ResultItem>& items);
bool all_items_ready_for_upload(const std::vector<models::ResultItem>& items);
bool all_items_uploaded_with_postcondition(const std::vector<models::ResultItem>& items);
bool all_items_metadata_saved_with_postcondition(const std::vector<models::ResultItem>& items);
bool all_items_submitted_confirmed(const std::vector<models::ResultItem>& items);
bool all_items_ready_for_walkthrough_with_postcondition(const std::vector<models::ResultItem>& items);

// The result state after receipts replaced items: the operation's completed state
// when every item reached its done state, else "partially_completed". Inspect has
// no done state: "quillet:destinationResultInvalid".
Result<std::string> recomputed_result_state(std::string_view operation,
                                            const std::vector<models::ResultItem>& items);

struct FinalJobState {
  std::string state;
  std::optional<std::string> error;

  bool operator==(const FinalJobState&) const = default;
};
// A job that was failed, interrupted or cancelled when the application began
// keeps its state and error; any other takes the result's state, with the
// result's error (or err::destination_connector_reported_failure) only when failed.
FinalJobState final_job_state(std::string_view job_state, const std::optional<std::string>& job_error,
                              const models::ResultDocument& result);

// Whether the job item stays exactly as it is against the result item: only for a
// job that was failed, interrupted or cancelled, and only when the result item is
// not done, or would move a saved or submitted item back.
bool result_keeps_job_item(std::string_view job_state, std::string_view job_item_state,
                           std::string_view result_item_state);
// The record that replaces the job item: the result item's fields, the job item's
// id and upload id, the job's id. The remote's asset uuid is not stored.
models::DestinationJobItem replacement_job_item(const models::DestinationJobItem& job_item, std::string_view job_id,
                                                const models::ResultItem& result_item);

}  // namespace quillet::delivery::delivery_results
