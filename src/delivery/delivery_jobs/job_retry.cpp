#include "delivery/delivery_jobs/job_retry.h"

#include <array>
#include <filesystem>
#include <optional>

#include "delivery/delivery_jobs/prerun_check.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/read_file.h"

namespace quillet::delivery::delivery_jobs {

namespace {

Error retry_unavailable() { return Error{coded_error_code_only(err::destinationRetryUnavailable)}; }

std::string_view goal_state(std::string_view operation) {
  if (operation == "upload") return "uploaded";
  if (operation == "submit") return "submitted";
  if (operation == "prepare") return "metadata_saved";
  if (operation == "inspect") return "ready_for_walkthrough";
  return {};
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view item : set)
    if (item == value) return true;
  return false;
}

// Adobe's API says for certain when an asset was never created: a run cut short by
// a cancel, or a retry that found nothing, leaves nothing behind there.
bool known_absent_at_adobe(const models::DestinationJob& job, const models::DestinationJobItem& item) {
  if (job.connector_id != "adobe-stock-api" || item.errors.empty()) return false;
  for (const std::string& error : item.errors)
    if (error != "connector_cancelled" && error != "retry_remote_asset_not_found") return false;
  return true;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

bool string_member_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* v = member(object, key);
  return v && v->is_string() && v->as_string() == expected;
}

}  // namespace

bool item_state_satisfies_operation(std::string_view operation, std::string_view state) {
  if (is_skipped_item_state(state)) return true;
  const std::string_view goal = goal_state(operation);
  return !goal.empty() && state == goal;
}

Result<std::vector<std::string>> retryable_destination_items(const models::DestinationJob& job) {
  if (!one_of(job.state, {"failed", "blocked", "cancelled", "interrupted", "partially_completed"}))
    return retry_unavailable();
  std::vector<std::string> assets;
  for (const models::DestinationJobItem& item : job.items)
    if (!item_state_satisfies_operation(job.operation, item.state)) assets.push_back(item.asset_id);
  if (assets.empty()) return retry_unavailable();
  return assets;
}

std::set<std::string> collect_existing_only_assets(const models::DestinationJob& job) {
  std::set<std::string> existing;
  for (const models::DestinationJobItem& item : job.items) {
    if (item_state_satisfies_operation(job.operation, item.state)) continue;
    const bool has_remote = item.remote_upload_id || item.remote_asset_id;
    const bool may_have_started = !one_of(item.state, {"queued", "blocked", "ready_for_upload"});
    if (has_remote || (may_have_started && !known_absent_at_adobe(job, item))) existing.insert(item.asset_id);
  }
  return existing;
}

Result<std::set<std::string>> load_retry_run_document(const models::DestinationJob& job) {
  if (job.operation == "inspect") return std::set<std::string>{};
  std::set<std::string> existing = collect_existing_only_assets(job);
  if (!job.run_path) return existing;

  std::string text;
  if (read_whole_file(std::filesystem::path(*job.run_path), text) != 0) return retry_unavailable();
  Result<json::Value> parsed = json::parse_json_value(text);
  if (!parsed) return retry_unavailable();
  const json::Value& document = *parsed;
  const json::Value* version = member(document, "version");
  const json::Value* assets = member(document, "assets");
  if (!string_member_is(document, "schema", "quillet-destination-run") || !version || !version->is_u64() ||
      version->as_u64() != 2 || !string_member_is(document, "jobId", job.id) ||
      !string_member_is(document, "accountId", job.account_id) ||
      !string_member_is(document, "destinationId", job.destination_id) ||
      !string_member_is(document, "operation", job.operation) || !assets || !assets->is_array() ||
      assets->as_array().size() > 100)
    return retry_unavailable();

  std::set<std::string> listed;
  for (const json::Value& entry : assets->as_array()) {
    const json::Value* id = member(entry, "assetId");
    if (!id || !id->is_string()) return retry_unavailable();
    const std::string& asset_id = id->as_string();
    const models::DestinationJobItem* item = nullptr;
    for (const models::DestinationJobItem& candidate : job.items)
      if (candidate.asset_id == asset_id) {
        item = &candidate;
        break;
      }
    if (!item || !listed.insert(asset_id).second) return retry_unavailable();
    const json::Value* existing_only = member(entry, "retryExistingOnly");
    if (existing_only && !existing_only->is_bool()) return retry_unavailable();
    if (existing_only && existing_only->as_bool() && !item_state_satisfies_operation(job.operation, item->state))
      existing.insert(asset_id);
  }
  for (const models::DestinationJobItem& item : job.items)
    if (!is_skipped_item_state(item.state) && !listed.contains(item.asset_id)) return retry_unavailable();
  return existing;
}

std::map<std::string, std::string> retry_upload_ids(const models::DestinationJob& job) {
  std::map<std::string, std::string> ids;
  for (const models::DestinationJobItem& item : job.items) {
    if (item.remote_upload_id)
      ids[item.asset_id] = *item.remote_upload_id;
    else if (item.remote_asset_id)
      ids[item.asset_id] = *item.remote_asset_id;
  }
  return ids;
}

}  // namespace quillet::delivery::delivery_jobs
