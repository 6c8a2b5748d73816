/*
 * Takes a request through its checks to a stored job and then to a run folder.
 * create_destination_job loads the selected assets and the stock definitions once and hands them
 * down, so the judging in insert_destination_job and the build in prepare_destination_job work
 * from the same loaded data. Up to the insertion a refusal simply returns; after it the job
 * exists, so a failed build also has to be recorded on it. A retry enters at
 * insert_destination_job with a spec of its own and skips the request's checks.
 */
#include "delivery/delivery_jobs/job_creation.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "cloud/telemetry.h"
#include "connectors/registry.h"
#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_queue.h"
#include "db/repository/definitions.h"
#include "db/repository/row_reader.h"
#include "delivery/delivery_jobs/job_ends.h"
#include "delivery/delivery_jobs/run_document.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "models/catalog/stock_agencies.h"
#include "services/services.h"

namespace quillet::delivery::delivery_jobs {

namespace {

// The pointer goes into `assets` and holds only while that vector is alive and unchanged; null
// when no asset has the id.
const models::Asset* find_asset(const std::vector<models::Asset>& assets, std::string_view id) {
  for (const models::Asset& asset : assets)
    if (asset.id == id) return &asset;
  return nullptr;
}

// An option of nothing but whitespace counts as not given: a transfer profile of "  " leads to the
// connector route, and a blank batch name passes without the batch name check.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Takes the pool or the connection of an open transaction, so insert_destination_job can make the
// same check in both places.
Status refuse_if_already_queued(db::Catalog catalog, const std::string& destination_id,
                                const std::vector<std::string>& asset_ids) {
  if (QTRY(db::asset_in_active_destination_job(catalog, destination_id, asset_ids)))
    return fail_code_only(err::destinationAssetAlreadyQueued);
  return ok_status();
}

}  // namespace

Result<std::vector<std::string>> validate_destination_selection(const models::DestinationJobRequest& request) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : request.asset_ids) {
    // Trimming has to come before the duplicate test: " a1", "a1" and "" leave the single id "a1".
    std::string id = trim_unicode_whitespace(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(std::move(id));
  }
  if (ids.empty()) return fail_code_only(err::destinationSelectionEmpty);
  // Counts what is left, not what was sent: 120 ids with 30 repeats are 90 and pass, as do exactly
  // 100.
  if (ids.size() > kDestinationJobAssetLimit) return fail_code_only(err::destinationBatchTooLarge);
  return ids;
}

Result<models::DestinationJob> insert_destination_job(Services& services, StockDefinitionsView stocks,
                                                      const DestinationContext& context, const NewDestinationJob& spec,
                                                      const std::vector<models::Asset>& assets) {
  db::CatalogPool& catalog = services.catalog();
  // An early way out that spares judging assets already queued; it holds no lock and proves
  // nothing about the moment of the insert.
  QTRY(refuse_if_already_queued(catalog, context.destination_id, spec.asset_ids));

  models::DestinationJob job;
  job.created_at_utc = rfc3339_utc_millis(services.clock().now());
  job.updated_at_utc = job.created_at_utc;
  job.id = new_uuid_v4();

  std::vector<EvaluationOutcome> outcomes;
  for (const std::string& asset_id : spec.asset_ids) {
    // The request path has compared ids and assets before; the retry path makes no such
    // comparison, so here a missing asset is caught for it.
    const models::Asset* asset = find_asset(assets, asset_id);
    if (!asset) return fail_code_only(err::destinationAssetFileMissing);
    DestinationAssetEvaluation evaluation =
        QTRY(evaluate_destination_asset(services, stocks, context, spec.operation, *asset));
    models::DestinationJobItem item;
    item.id = new_uuid_v4();
    item.job_id = job.id;
    item.asset_id = asset_id;
    // Only an asset judged ready can wait for the agency. With any other outcome the item takes
    // that outcome's state, even when the asset is in `wait_remote`.
    item.state = evaluation.outcome == EvaluationOutcome::ready && spec.wait_remote.contains(asset_id)
                     ? "waiting_remote"
                     : std::string(outcome_item_state(evaluation.outcome));
    item.warnings = std::move(evaluation.warnings);
    // The earlier upload id is carried over whatever state the item got, so it is not lost for an
    // asset that is not ready now.
    if (auto upload = spec.retry_upload_ids.find(asset_id); upload != spec.retry_upload_ids.end())
      item.remote_upload_id = upload->second;
    outcomes.push_back(evaluation.outcome);
    job.items.push_back(std::move(item));
  }
  // A job that would deliver nothing is refused for its strongest reason.
  if (const std::optional<ErrorCode> refusal = all_skipped_refusal(outcomes)) return fail_code_only(*refusal);

  job.destination_id = context.destination_id;
  job.account_id = context.account.id;
  job.account_label = context.account.label;
  job.connector_id = context.connector.id;
  job.connector_version = context.connector.version;
  job.operation = spec.operation;
  job.submit_mode = "manual";
  job.batch_name = spec.batch_name;
  job.use_description_as_title = spec.use_description_as_title;
  job.send_group_id = spec.send_group_id;
  job.state = "queued";
  // A retry is inserted here as a job of its own, so it starts at 1 too.
  job.attempt = 1;

  // The evaluations above took no write lock; another creation may have queued the
  // same assets meanwhile, so the check is made again where no one else can write.
  QTRY(db::rows::in_transaction(catalog, db::TransactionMode::Immediate, [&](db::Connection& conn) -> Status {
    // Uses `conn`, not the pool: check and insert must run on the connection that holds the write
    // lock, or another creation could slip in between them.
    QTRY(refuse_if_already_queued(conn, job.destination_id, spec.asset_ids));
    return db::insert_destination_job_row(conn, job);
  }));
  // The job is committed by now, so an event that cannot be queued does not turn the creation into
  // an error.
  static_cast<void>(
      cloud::enqueue_telemetry_event(services.part<cloud::TelemetryQueue>(), "destination_job_created", 1));
  return job;
}

Result<models::DestinationJob> create_destination_job_from_request(Services& services, StockDefinitionsView stocks,
                                                                   const models::DestinationJobRequest& request,
                                                                   const std::vector<models::Asset>& assets) {
  const std::string operation = trim_unicode_whitespace(request.operation);
  if (!is_delivery_operation(operation)) return fail_code_only(err::destinationOperationUnsupported);
  std::vector<std::string> ids = QTRY(validate_destination_selection(request));
  // The ids are distinct, so equal counts and every id found mean that `assets` is exactly the
  // selection. Three ids with two loaded assets fail on the count.
  if (assets.size() != ids.size() ||
      !std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return find_asset(assets, id) != nullptr; }))
    return fail_code_only(err::destinationAssetFileMissing);

  const std::string account_id = trim_unicode_whitespace(request.account_id);
  const std::optional<std::string> profile_id = trimmed_or_none(request.transfer_profile_id);
  // A named profile decides the route alone: when it cannot be resolved the request is refused,
  // without falling back to a connector.
  const DestinationContext context =
      profile_id ? QTRY(resolve_host_transfer_destination(services, account_id, *profile_id, operation))
                 : QTRY(resolve_connector_destination(services, account_id, operation));

  NewDestinationJob spec;
  spec.operation = operation;
  spec.asset_ids = std::move(ids);
  spec.batch_name = trimmed_or_none(request.batch_name);
  // An unusable batch name refuses the request instead of being dropped. It needs both this
  // connector and the capability in its manifest.
  if (spec.batch_name && !(context.connector.id == "getty-esp" &&
                           connectors::manifest_has_capability(context.connector, "custom-batch-name-v1")))
    return fail_code_only(err::destinationBatchNameInvalid);
  spec.use_description_as_title = request.use_description_as_title;
  // Null when the destination has no row in the agency table; then the connector's capability
  // alone decides.
  const models::StockAgencyRow* agency = models::stock_agency_row_named(context.destination_id);
  if (spec.use_description_as_title && !(agency && agency->titles_from_description) &&
      !connectors::manifest_has_capability(context.connector, "destination-title-source-v1"))
    return fail_code_only(err::destinationOperationUnsupported);
  if (request.send_group_id) spec.send_group_id = normalize_send_group_id(*request.send_group_id);
  return insert_destination_job(services, stocks, context, spec, assets);
}

// The end names "queued" for the kept write as well, because an empty list there would stand for
// the states of a run.
void fail_unbuilt_destination_job(Services& services, const std::string& job_id, const std::string& error) {
  AutomationRunnerStatus status;
  status.job_id = job_id;
  // The job never left the queue: its failure lands only over it.
  static_cast<void>(end_destination_job(services, job_id, {"failed", error, {"queued"}, {"queued"}, {}}, status));
}

Status prepare_destination_job(Services& services, StockDefinitionsView stocks, const models::DestinationJob& job,
                               const std::vector<models::Asset>& assets) {
  Result<std::filesystem::path> built = build_destination_run(services, stocks, job, assets);
  if (built.ok()) return ok_status();
  // The caller gets the build's error whether or not the mark could be stored.
  fail_unbuilt_destination_job(services, job.id, built.error());
  return Error{built.error()};
}

Result<models::DestinationJob> create_destination_job(Services& services,
                                                      const models::DestinationJobRequest& request) {
  // The selection is checked here to know which assets to load;
  // create_destination_job_from_request derives it again from the same request and compares it
  // with what was loaded.
  const std::vector<std::string> ids = QTRY(validate_destination_selection(request));
  const std::vector<models::Asset> assets = QTRY(load_assets_for_jobs(services, ids));
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  const models::StockAliasMap aliases = models::build_stock_alias_map(definitions);
  const StockDefinitionsView stocks{definitions, aliases};
  const models::DestinationJob job = QTRY(create_destination_job_from_request(services, stocks, request, assets));
  QTRY(prepare_destination_job(services, stocks, job, assets));
  // `job` dates from the insertion and cannot show what the build has stored on the row since.
  std::optional<models::DestinationJob> stored = QTRY(db::load_destination_job(services.catalog(), job.id));
  if (!stored) return fail_code_only(err::destinationJobNotFound);
  return std::move(*stored);
}

}  // namespace quillet::delivery::delivery_jobs
