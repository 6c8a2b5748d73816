/*
 * Retries a finished job by creating a new one from the items that did not reach their operation's
 * goal. The old items and the old run document together decide which assets may already be at the
 * agency and must be looked for instead of sent again. That set reaches the new job twice: as item
 * states through insert_destination_job and as hints for its run document. Refusals come before
 * the insertion; a build that fails after it ends the new job as a creation does.
 */
#include "delivery/delivery_jobs/job_retry.h"

#include <array>
#include <filesystem>
#include <optional>

#include <algorithm>

#include "connectors/registry.h"
#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/repository/definitions.h"
#include "delivery/delivery_jobs/asset_evaluation.h"
#include "delivery/delivery_jobs/destination_context.h"
#include "delivery/delivery_jobs/job_creation.h"
#include "delivery/delivery_jobs/prerun_check.h"
#include "delivery/delivery_jobs/run_document.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/read_file.h"
#include "models/sidecar/stock_aliases.h"
#include "services/services.h"
#include "transfer/host_transfer/transfer_connector.h"

namespace quillet::delivery::delivery_jobs {

namespace {

Error retry_unavailable() { return fail_code_only(err::destinationRetryUnavailable); }

// The item state that counts as done. Another operation gives an empty goal, which
// item_state_satisfies_operation treats as never reached.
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
  // An item without errors proves nothing, so it does not count as absent. Every error must be one
  // of the two: "connector_cancelled" alone gives true, but with any other error beside it the
  // asset may exist.
  if (job.connector_id != "adobe-stock-api" || item.errors.empty()) return false;
  for (const std::string& error : item.errors)
    if (error != "connector_cancelled" && error != "retry_remote_asset_not_found") return false;
  return true;
}

// Null both for a missing key and for a value that is no object, so callers need a single test.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

bool string_member_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* v = member(object, key);
  return v && v->is_string() && v->as_string() == expected;
}

}  // namespace

// Skipped items count as done because there is nothing to deliver for them. Otherwise only the
// exact goal counts: an "upload" item is done at "uploaded", while "failed" or "waiting_remote"
// leaves it open.
bool item_state_satisfies_operation(std::string_view operation, std::string_view state) {
  if (is_skipped_item_state(state)) return true;
  const std::string_view goal = goal_state(operation);
  return !goal.empty() && state == goal;
}

Result<std::vector<std::string>> retryable_destination_items(const models::DestinationJob& job) {
  // Any other state, such as "queued", is refused, so a job still in progress is not doubled.
  if (!one_of(job.state, {"failed", "blocked", "cancelled", "interrupted", "partially_completed"}))
    return retry_unavailable();
  std::vector<std::string> assets;
  for (const models::DestinationJobItem& item : job.items)
    if (!item_state_satisfies_operation(job.operation, item.state)) assets.push_back(item.asset_id);
  // A failed job can have all its items done or skipped; then nothing is left to retry.
  if (assets.empty()) return retry_unavailable();
  return assets;
}

// Leans towards looking: an open item is left out only when nothing suggests it was sent. "queued"
// without remote ids is left out, "failed" without them goes in, and "failed" at Adobe with only
// "connector_cancelled" is left out again.
std::set<std::string> collect_existing_only_assets(const models::DestinationJob& job) {
  std::set<std::string> existing;
  for (const models::DestinationJobItem& item : job.items) {
    if (item_state_satisfies_operation(job.operation, item.state)) continue;
    // A remote id settles it in any open state, even "queued", and also overrides
    // known_absent_at_adobe.
    const bool has_remote = item.remote_upload_id || item.remote_asset_id;
    // These states come before any sending. Every other one, including a state added later, counts
    // as possibly started.
    const bool may_have_started = !one_of(item.state, {"queued", "blocked", "ready_for_upload"});
    if (has_remote || (may_have_started && !known_absent_at_adobe(job, item))) existing.insert(item.asset_id);
  }
  return existing;
}

// Adds the marks of the old run document to what the items show; it never removes any. An asset
// marked by an earlier retry whose item now reads "blocked" without a remote id would otherwise be
// sent as new. An unreadable or mismatched document refuses the retry, since ignoring it would
// lose such marks.
Result<std::set<std::string>> load_retry_run_document(const models::DestinationJob& job) {
  if (job.operation == "inspect") return std::set<std::string>{};
  std::set<std::string> existing = collect_existing_only_assets(job);
  // Without a recorded run document there are no marks to carry over, and the items decide alone.
  if (!job.run_path) return existing;

  std::string text;
  // The run folder is the connector's too: only a regular file is read, never a link.
  if (read_whole_file(std::filesystem::path(*job.run_path), text, nullptr, PrefixReadRule::regular_file_no_follow) != 0)
    return retry_unavailable();
  Result<json::Value> parsed = json::parse_json_value(text);
  if (!parsed) return retry_unavailable();
  const json::Value& document = *parsed;
  const json::Value* version = member(document, "version");
  const json::Value* assets = member(document, "assets");
  // The order matters: each null or type test stands before the as_u64() or as_array() that relies
  // on it. The ids tie the document to this very job, so one copied from another job is refused.
  if (!string_member_is(document, "schema", "quillet-destination-run") || !version || !version->is_u64() ||
      version->as_u64() != 2 || !string_member_is(document, "jobId", job.id) ||
      !string_member_is(document, "accountId", job.account_id) ||
      !string_member_is(document, "destinationId", job.destination_id) ||
      !string_member_is(document, "operation", job.operation) || !assets || !assets->is_array() ||
      assets->as_array().size() > 100)
    return retry_unavailable();

  // Serves twice: to catch an asset listed two times, and below to find items the document leaves
  // out.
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
    // A missing mark counts as false, and a mark on an item that is already done is ignored, as
    // that asset is not retried.
    if (existing_only && existing_only->as_bool() && !item_state_satisfies_operation(job.operation, item->state))
      existing.insert(asset_id);
  }
  // With A uploaded, B skipped and C failed, the document must list A and C but may lack B. A gap
  // means its marks cannot be relied on.
  for (const models::DestinationJobItem& item : job.items)
    if (!is_skipped_item_state(item.state) && !listed.contains(item.asset_id)) return retry_unavailable();
  return existing;
}

// The upload id wins when an item has both. Items already done are included too, which does no
// harm: insert_destination_job looks up only the assets of the new job.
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

namespace {

Result<models::DestinationJob> require_job(Services& services, std::string_view job_id) {
  std::optional<models::DestinationJob> job = QTRY(db::load_destination_job(services.catalog(), job_id));
  if (!job) return fail_code_only(err::destinationJobNotFound);
  return std::move(*job);
}

// The built-in host-transfer connector of the job's profile, or the connector's
// active version (the recorded one when none is active).
Result<models::ResolvedConnector> retry_connector(Services& services, const models::DestinationJob& job) {
  // The built-in connector is resolved at the recorded version; it has no installed version to
  // look up.
  if (transfer::host_transfer::parse_host_transfer_connector_id(job.connector_id))
    return transfer::host_transfer::resolve_host_transfer_connector(services.catalog(), services.file_io(),
                                                                   services.profile(), job.connector_id,
                                                                   job.connector_version);
  const std::optional<std::string> active = QTRY(connectors::find_active_connector_version(services, job.connector_id));
  return connectors::load_installed_connector(services, job.connector_id, active.value_or(job.connector_version));
}

}  // namespace

// The settlements come first so that the choice of assets sees all that the old run reported;
// otherwise an asset already delivered could be picked again. Their outcome is not returned here
// and shows only in the reloaded job.
Result<models::DestinationJob> retry_destination_job(Services& services, const RetrySettlement& reapply_receipts,
                                                     const RetrySettlement& apply_result, const std::string& job_id) {
  reapply_receipts(job_id);
  models::DestinationJob job = QTRY(require_job(services, job_id));
  // Tested after the receipts were applied and the job loaded. Applying the result can change
  // items and state, hence the second load.
  if (job.result_path) {
    apply_result(job_id);
    job = QTRY(require_job(services, job_id));
  }
  const std::vector<std::string> asset_ids = QTRY(retryable_destination_items(job));
  const models::ResolvedConnector connector = QTRY(retry_connector(services, job));
  // Required for every retry, even one where no asset may have been sent yet.
  if (std::find(connector.capabilities.begin(), connector.capabilities.end(), "destination-safe-retry-v1") ==
      connector.capabilities.end())
    return fail_code_only(err::destinationSafeRetryUnsupported);
  const std::vector<models::Asset> assets = QTRY(load_assets_for_jobs(services, asset_ids));
  RunRetryHints hints;
  hints.existing_only = QTRY(load_retry_run_document(job));
  hints.upload_ids = retry_upload_ids(job);

  // The connector may be a newer version than the one recorded, so its kind and destination are
  // checked anew.
  if (connector.kind != "destination" || connector.destination_id != job.destination_id)
    return fail_code_only(err::destinationConnectorWrongKind);
  const models::StockAccount account = QTRY(db::require_usable_account(services.catalog(), job.account_id));
  const DestinationContext context = QTRY(build_destination_context(services, account, connector, job.operation));
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  const models::StockAliasMap aliases = models::build_stock_alias_map(definitions);
  const StockDefinitionsView stocks{definitions, aliases};
  NewDestinationJob spec;
  spec.operation = job.operation;
  spec.asset_ids = asset_ids;
  spec.batch_name = job.batch_name;
  spec.use_description_as_title = job.use_description_as_title;
  // The same set goes into the spec and into `hints`: here it makes a ready asset's item
  // "waiting_remote", there it reaches the run document.
  spec.wait_remote = hints.existing_only;
  spec.retry_upload_ids = hints.upload_ids;
  const models::DestinationJob created = QTRY(insert_destination_job(services, stocks, context, spec, assets));

  // Built directly, because prepare_destination_job has no way to pass the hints; the failure
  // handling below mirrors it.
  Result<std::filesystem::path> built = build_destination_run(services, stocks, created, assets, hints);
  if (!built) {
    fail_unbuilt_destination_job(services, created.id, built.error());
    return Error{built.error()};
  }
  return require_job(services, created.id);
}

}  // namespace quillet::delivery::delivery_jobs
