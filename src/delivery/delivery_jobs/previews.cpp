#include "delivery/delivery_jobs/previews.h"

#include <array>

#include "db/repository/definitions.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::delivery::delivery_jobs {

namespace {

// What every group of one preview command shares: the assets, loaded once, and the
// stock definitions, read once. A failed definitions read is the error of each
// group that gets as far as judging an asset, as it would be had each asset read them.
struct PreviewReads {
  const std::vector<models::Asset>& assets;
  Result<std::vector<models::StockDefinition>> definitions;
  models::StockAliasMap aliases;
};

PreviewReads read_for_preview(Services& services, const std::vector<models::Asset>& assets) {
  PreviewReads reads{assets, db::get_stock_definitions(services.catalog()), {}};
  if (reads.definitions.ok()) reads.aliases = models::build_stock_alias_map(*reads.definitions);
  return reads;
}

models::DestinationPreviewGroup preview_group_of(Services& services, const PreviewReads& reads,
                                                 std::string_view account_id, std::string_view operation,
                                                 const Result<DestinationContext>& context) {
  if (!reads.definitions.ok()) {
    const std::vector<models::StockDefinition> no_definitions;
    const models::StockAliasMap no_aliases;
    const std::vector<models::Asset> no_assets;
    const bool judges = context.ok() && !reads.assets.empty();
    models::DestinationPreviewGroup group =
        partition_destination_assets(services, StockDefinitionsView{no_definitions, no_aliases}, account_id,
                                     operation, context, judges ? no_assets : reads.assets);
    if (judges) group.blocking_error = reads.definitions.error();
    return group;
  }
  return partition_destination_assets(services, StockDefinitionsView{*reads.definitions, reads.aliases}, account_id,
                                      operation, context, reads.assets);
}

models::DestinationPreviewGroup preview_destination_group(Services& services, const PreviewReads& reads,
                                                          std::string_view account_id, std::string_view operation) {
  if (!is_delivery_operation(operation))
    return preview_group_of(services, reads, account_id, operation,
                            fail_code_only(err::destinationOperationUnsupported));
  return preview_group_of(services, reads, account_id, operation,
                          resolve_connector_destination(services, account_id, operation));
}

models::DestinationPreviewGroup preview_transfer_group(Services& services, const PreviewReads& reads,
                                                       const models::TransferPreviewTarget& target) {
  constexpr std::string_view kOperation = "upload";
  const std::string account_id = trim_unicode_whitespace(target.account_id);
  const std::string profile_id = trim_unicode_whitespace(target.profile_id);
  return preview_group_of(services, reads, account_id, kOperation,
                          resolve_host_transfer_destination(services, account_id, profile_id, kOperation));
}

}  // namespace

models::DestinationPreviewGroup partition_destination_assets(Services& services, StockDefinitionsView stocks,
                                                             std::string_view account_id, std::string_view operation,
                                                             const Result<DestinationContext>& context,
                                                             const std::vector<models::Asset>& assets) {
  models::DestinationPreviewGroup group;
  group.account_id = std::string(account_id);
  if (!context.ok()) {
    group.blocking_error = context.error();
    return group;
  }
  group.connector_id = context->connector.id;
  group.destination_id = context->destination_id;

  std::vector<EvaluationOutcome> outcomes;
  outcomes.reserve(assets.size());
  for (const models::Asset& asset : assets) {
    Result<DestinationAssetEvaluation> evaluated =
        evaluate_destination_asset(services, stocks, *context, operation, asset);
    if (!evaluated.ok()) {
      group.blocking_error = std::move(evaluated).error();
      return group;
    }
    DestinationAssetEvaluation& evaluation = *evaluated;
    for (std::string& code : evaluation.warnings)
      group.warnings.push_back({asset.id, asset.file_name, std::move(code)});
    if (evaluation.outcome == EvaluationOutcome::ready)
      ++group.eligible_count;
    else
      group.excluded.push_back({asset.id, asset.file_name, std::string(outcome_item_state(evaluation.outcome)),
                                std::move(evaluation.details)});
    outcomes.push_back(evaluation.outcome);
  }
  if (const std::optional<ErrorCode> refusal = all_skipped_refusal(outcomes))
    group.blocking_error = coded_error_code_only(*refusal);
  return group;
}

Result<std::vector<models::DestinationPreviewGroup>> preview_destination_jobs(
    Services& services, const std::vector<std::string>& asset_ids, const std::vector<std::string>& account_ids,
    std::string_view operation) {
  const std::vector<models::Asset> assets = QTRY(load_assets_for_jobs(services, asset_ids));
  const std::string trimmed_operation = trim_unicode_whitespace(operation);
  const PreviewReads reads = read_for_preview(services, assets);
  std::vector<models::DestinationPreviewGroup> groups;
  groups.reserve(account_ids.size());
  for (const std::string& account_id : account_ids)
    groups.push_back(
        preview_destination_group(services, reads, trim_unicode_whitespace(account_id), trimmed_operation));
  return groups;
}

Result<std::vector<models::DestinationPreviewGroup>> preview_transfer_jobs(
    Services& services, const std::vector<std::string>& asset_ids,
    const std::vector<models::TransferPreviewTarget>& targets) {
  const std::vector<models::Asset> assets = QTRY(load_assets_for_jobs(services, asset_ids));
  const PreviewReads reads = read_for_preview(services, assets);
  std::vector<models::DestinationPreviewGroup> groups;
  groups.reserve(targets.size());
  for (const models::TransferPreviewTarget& target : targets)
    groups.push_back(preview_transfer_group(services, reads, target));
  return groups;
}

}  // namespace quillet::delivery::delivery_jobs
