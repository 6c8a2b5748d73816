/*
 * Decides which item states, result states and job states fit together, working only on the values
 * passed in. A result state stands only if the operation allows it, each item passes the item
 * table, and the items as a group bear it out. Further functions recompute that state after items
 * were replaced, derive the job's final state, and choose between a stored item and a record built
 * from the result. States are plain strings, so a new one has to be added to the table and to each
 * comparison that should know it.
 */
#include "delivery/delivery_results/result_rules.h"

#include <algorithm>
#include <array>

#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/text.h"

namespace quillet::delivery::delivery_results {

namespace {

using models::ResultItem;
using Items = std::vector<ResultItem>;

bool present_not_blank(const std::optional<std::string>& text) {
  return text && !trim_unicode_whitespace(*text).empty();
}

template <class Pred>
bool every(const Items& items, Pred pred) {
  return std::all_of(items.begin(), items.end(), pred);
}
template <class Pred>
bool some(const Items& items, Pred pred) {
  return std::any_of(items.begin(), items.end(), pred);
}

bool in_state(const ResultItem& item, std::string_view state) { return item.state == state; }

// What an item must prove beyond its state: confirmed asks for a non-blank postcondition,
// submit_confirmed for a non-blank remote id and the exact postcondition "submitted".
enum class Need { nothing, confirmed, submit_confirmed };

// One row of the item table: the state, the operations that allow it, what it needs.
struct ItemStateRule {
  std::string_view state;
  bool upload, submit, prepare, inspect;
  Need need;
};
// The flags stand in the order upload, submit, prepare, inspect. No done state is open to inspect,
// so an inspect result cannot claim that anything was delivered.
constexpr std::array<ItemStateRule, 10> kItemStateRules{{
    {"uploaded", true, false, false, false, Need::confirmed},
    {"upload_present", true, true, true, false, Need::confirmed},
    {"metadata_saved", false, true, true, false, Need::confirmed},
    {"submitted", false, true, false, false, Need::submit_confirmed},
    {"ready_for_upload", true, true, true, true, Need::nothing},
    {"ready_for_walkthrough", false, false, false, true, Need::nothing},
    {"upload_failed", true, true, true, false, Need::nothing},
    {"failed", true, true, true, true, Need::nothing},
    {"blocked", true, true, true, true, Need::nothing},
    {"cancelled", true, true, true, true, Need::nothing},
}};

// The first row with the item's state decides. A state without a row, or an operation other than
// the four named here, is refused.
bool item_allowed(std::string_view operation, const ResultItem& item) {
  for (const ItemStateRule& rule : kItemStateRules) {
    if (rule.state != item.state) continue;
    const bool allowed = operation == "upload"    ? rule.upload
                         : operation == "submit"  ? rule.submit
                         : operation == "prepare" ? rule.prepare
                         : operation == "inspect" ? rule.inspect
                                                  : false;
    if (!allowed) return false;
    switch (rule.need) {
      case Need::nothing: return true;
      case Need::confirmed: return item_confirmed(item);
      case Need::submit_confirmed: return item_submit_confirmed(item);
    }
  }
  return false;
}

// An item that shows submit or prepare progress: confirmed and either submitted
// with a remote id, or present or saved.
bool shows_submit_progress(const ResultItem& item) {
  if (!item_confirmed(item)) return false;
  if (in_state(item, "submitted")) return item_has_remote_id(item);
  return in_state(item, "upload_present") || in_state(item, "metadata_saved");
}

// Sizes are in bytes, not characters. A text that is given but empty is also out of bounds; a
// missing optional text is fine.
bool text_out_of_bounds(const std::string& text) {
  return text.empty() || text.size() > models::kResultTextMaxBytes;
}
bool optional_text_out_of_bounds(const std::optional<std::string>& text) {
  return text && text_out_of_bounds(*text);
}
bool messages_out_of_bounds(const std::vector<std::string>& texts) {
  return texts.size() > models::kResultItemMaxMessages ||
         std::any_of(texts.begin(), texts.end(), text_out_of_bounds);
}

}  // namespace

bool is_done_item_state(std::string_view state) {
  return state == "uploaded" || state == "upload_present" || state == "metadata_saved" || state == "submitted";
}

bool item_has_remote(const ResultItem& item) { return item.remote.has_value(); }
bool item_confirmed(const ResultItem& item) { return item.remote && present_not_blank(item.remote->postcondition); }
bool item_has_remote_id(const ResultItem& item) { return item.remote && present_not_blank(item.remote->asset_id); }
// Presence only: a blank id counts here, while item_has_remote_id wants visible text.
bool item_carries_remote_asset_id(const ResultItem& item) { return item.remote && item.remote->asset_id; }

Error result_invalid() { return fail_code_only(err::destinationResultInvalid); }

bool item_submit_confirmed(const ResultItem& item) {
  return item_has_remote_id(item) && item.remote->postcondition == "submitted";
}

// An unknown operation leaves all four flags false, so every state is refused for it.
bool result_state_allowed_for_operation(std::string_view operation, std::string_view state) {
  const bool upload = operation == "upload", submit = operation == "submit", prepare = operation == "prepare",
             inspect = operation == "inspect";
  if (state == "uploaded") return upload;
  if (state == "submitted") return submit;
  if (state == "ready_for_submit") return submit || prepare;
  if (state == "ready_for_walkthrough") return inspect;
  if (state == "partially_completed") return upload || submit || prepare;
  if (state == "failed" || state == "blocked" || state == "cancelled") return upload || submit || prepare || inspect;
  return false;
}

bool result_items_support_state(std::string_view operation, std::string_view state, const Items& items) {
  // The group checks below use all_of, which is true for an empty list; without this line a result
  // with no items could pass as uploaded.
  if (items.empty()) return false;
  for (const ResultItem& item : items)
    if (!item_allowed(operation, item)) return false;
  if (!result_state_allowed_for_operation(operation, state)) return false;
  if (state == "uploaded") return all_items_uploaded_with_postcondition(items);
  if (state == "submitted") return all_items_submitted_confirmed(items);
  if (state == "ready_for_submit") return all_items_metadata_saved_with_postcondition(items);
  // The two forms do not mix: one item ready_for_upload beside one ready_for_walkthrough fails
  // both tests. The second form also needs a postcondition on each item, which the item table does
  // not ask for.
  if (state == "ready_for_walkthrough")
    return all_items_ready_for_upload(items) || all_items_ready_for_walkthrough_with_postcondition(items);
  // Partial means some confirmed progress, yet not every item at the operation's end state. For an
  // upload, uploaded plus upload_failed qualifies, and so do items that are all upload_present;
  // items that are all uploaded do not.
  if (state == "partially_completed") {
    if (operation == "upload")
      return some(items,
                  [](const ResultItem& i) {
                    return (in_state(i, "uploaded") || in_state(i, "upload_present")) && item_confirmed(i);
                  }) &&
             !all_items_uploaded(items);
    const bool progress = some(items, shows_submit_progress);
    // Items that are all metadata_saved still count as partial for a submit, since none is
    // submitted; for a prepare the same items are complete and are refused as partial.
    if (operation == "submit") return progress && !every(items, [](const ResultItem& i) { return in_state(i, "submitted"); });
    return progress && !every(items, [](const ResultItem& i) { return in_state(i, "metadata_saved"); });
  }
  // One matching item is enough for failed, blocked or cancelled; the others may be in any state
  // the operation allows, so a failed upload can still report uploaded items.
  if (state == "failed")
    return some(items, [](const ResultItem& i) { return in_state(i, "failed") || in_state(i, "upload_failed"); });
  if (state == "blocked") return some(items, [](const ResultItem& i) { return in_state(i, "blocked"); });
  if (state == "cancelled") return some(items, [](const ResultItem& i) { return in_state(i, "cancelled"); });
  return false;
}

bool result_remote_out_of_bounds(const models::ResultRemote& remote) {
  return optional_text_out_of_bounds(remote.asset_id) || optional_text_out_of_bounds(remote.asset_uuid) ||
         optional_text_out_of_bounds(remote.page) || optional_text_out_of_bounds(remote.postcondition);
}

bool result_item_out_of_bounds(const ResultItem& item) {
  return text_out_of_bounds(item.state) || messages_out_of_bounds(item.errors) ||
         messages_out_of_bounds(item.warnings) || (item.remote && result_remote_out_of_bounds(*item.remote));
}

bool all_items_uploaded(const Items& items) {
  return every(items, [](const ResultItem& i) { return in_state(i, "uploaded"); });
}
bool all_items_ready_for_upload(const Items& items) {
  return every(items, [](const ResultItem& i) { return in_state(i, "ready_for_upload"); });
}
bool all_items_uploaded_with_postcondition(const Items& items) {
  return every(items, [](const ResultItem& i) { return in_state(i, "uploaded") && item_confirmed(i); });
}
bool all_items_metadata_saved_with_postcondition(const Items& items) {
  return every(items, [](const ResultItem& i) { return in_state(i, "metadata_saved") && item_confirmed(i); });
}
bool all_items_submitted_confirmed(const Items& items) {
  return every(items, [](const ResultItem& i) { return in_state(i, "submitted") && item_submit_confirmed(i); });
}
bool all_items_ready_for_walkthrough_with_postcondition(const Items& items) {
  return every(items, [](const ResultItem& i) { return in_state(i, "ready_for_walkthrough") && item_confirmed(i); });
}

// Compares states alone and would call an empty list complete, so the document needs the full
// check again once it carries the new state. An inspect operation has no end state here and gives
// an error.
Result<std::string> recomputed_result_state(std::string_view operation, const Items& items) {
  std::string_view done, completed;
  if (operation == "upload") {
    done = "uploaded";
    completed = "uploaded";
  } else if (operation == "submit") {
    done = "submitted";
    completed = "submitted";
  } else if (operation == "prepare") {
    done = "metadata_saved";
    completed = "ready_for_submit";
  } else {
    return result_invalid();
  }
  // For a submit, two submitted items give "submitted", while submitted plus metadata_saved gives
  // "partially_completed".
  if (every(items, [&](const ResultItem& i) { return i.state == done; })) return std::string(completed);
  return std::string("partially_completed");
}

namespace {
// A job in one of these states keeps it whatever the result says. The same test guards the item
// rule below, so job state and items follow one condition.
bool job_keeps_its_state(std::string_view job_state) {
  return job_state == "failed" || job_state == "interrupted" || job_state == "cancelled";
}
}  // namespace

// A job stored as cancelled stays cancelled with its stored error, even when the result says
// uploaded. Otherwise the result's state is taken over.
FinalJobState final_job_state(std::string_view job_state, const std::optional<std::string>& job_error,
                              const models::ResultDocument& result) {
  if (job_keeps_its_state(job_state)) return {std::string(job_state), job_error};
  if (result.state == "failed")
    return {result.state,
            result.error ? *result.error : std::string(err::destination_connector_reported_failure.text())};
  // Only a failed result passes an error on to the job; for the other states, blocked included, a
  // stored error is cleared and the document's own error is dropped.
  return {result.state, std::nullopt};
}

// Applies only to a job that keeps its state; for others the result item replaces the stored one,
// even with an earlier state.
bool result_keeps_job_item(std::string_view job_state, std::string_view job_item_state,
                           std::string_view result_item_state) {
  if (!job_keeps_its_state(job_state)) return false;
  // An item the result does not report as done adds nothing to such a job, so the stored record
  // stays: stored uploaded against failed remains uploaded. A done item goes through unless it
  // would step back, as stored failed against uploaded becomes uploaded.
  if (!is_done_item_state(result_item_state)) return true;
  if (job_item_state == "metadata_saved" &&
      (result_item_state == "uploaded" || result_item_state == "upload_present"))
    return true;
  return job_item_state == "submitted" && result_item_state != "submitted";
}

// Builds a fresh record instead of editing the stored one, so errors and warnings come from the
// result alone and old messages do not pile up.
models::DestinationJobItem replacement_job_item(const models::DestinationJobItem& job_item, std::string_view job_id,
                                                const ResultItem& result_item) {
  models::DestinationJobItem out;
  // The row id and the remote upload id are the values carried over from the stored item.
  out.id = job_item.id;
  out.job_id = std::string(job_id);
  out.asset_id = result_item.asset_id;
  out.state = result_item.state;
  out.errors = result_item.errors;
  out.warnings = result_item.warnings;
  out.remote_upload_id = job_item.remote_upload_id;
  // Without a remote these fields keep their defaults, so ids and pages stored earlier are not
  // carried along.
  if (result_item.remote) {
    out.remote_asset_id = result_item.remote->asset_id;
    out.remote_page = result_item.remote->page;
    out.postcondition = result_item.remote->postcondition;
  }
  return out;
}

}  // namespace quillet::delivery::delivery_results
