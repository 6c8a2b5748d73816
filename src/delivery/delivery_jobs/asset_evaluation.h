#pragma once
// What the catalog says about one asset at one agency, for deciding whether the
// asset can become an item of a delivery job: its delivery markers, the metadata
// set that applies to the agency and the agency's stock policy. A command that
// judges many assets reads the stock definitions once and passes them in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/stock_policy/effective_policy.h"
#include "delivery/delivery_jobs/destination_context.h"
#include "lib/error_codes.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/catalog/sidecar_markers.h"
#include "models/catalog/stock_definition.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

enum class EvaluationOutcome { ready, skipped_submitted, skipped_uploaded, skipped_stock_policy, skipped_transfer_not_configured };

struct DestinationAssetEvaluation {
  std::vector<std::string> warnings;  // non-blocking finding codes, in the order found
  std::vector<std::string> details;   // blocking policy codes; only for skipped_stock_policy
  EvaluationOutcome outcome = EvaluationOutcome::ready;

  bool operator==(const DestinationAssetEvaluation&) const = default;
};

inline constexpr std::string_view kGettyKeywordsNotRefined = "getty_keywords_not_refined";

// The item state an outcome gives: "queued" for a ready asset, else the skip reason
// ("skipped_submitted", ...).
std::string_view outcome_item_state(EvaluationOutcome outcome);

// Why no job can be made when no asset is ready: the strongest skip reason present
// (submitted, then uploaded, then transfer not configured, then stock policy). None
// when some asset is ready, or there are no assets at all.
std::optional<ErrorCode> all_skipped_refusal(std::span<const EvaluationOutcome> outcomes);

// What a connector is told about one asset for one agency.
struct RunAssetExtra {
  std::optional<std::int64_t> case_number;
  std::optional<std::int64_t> price;
  std::optional<std::int64_t> license_sr_el_price;
  bool fictional_models = false;
  bool includes_audio = false;
  bool looped = false;
  bool license_w_el = false;
  bool license_p_el = false;
  bool license_sr_el = false;

  bool operator==(const RunAssetExtra&) const = default;
};

struct RunAssetMetadata {
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::vector<std::string> categories;
  std::optional<std::string> country;
  std::optional<std::string> date_taken;
  bool editorial = false;
  bool mature = false;
  bool ai_generated = false;
  bool ai_generated_people = false;
  bool looped_video = false;
  bool alpha_channel = false;
  bool as_illustration = false;
  bool render3d = false;
  RunAssetExtra extra;

  bool operator==(const RunAssetMetadata&) const = default;
};

struct DestinationMarkerStatus {
  bool uploaded = false;   // an upload, submit, accept or reject marker for the agency
  bool submitted = false;  // a submit, accept or reject marker for the agency

  bool operator==(const DestinationMarkerStatus&) const = default;
};

// Whether the asset's file goes out with the job: always for uploads, and for
// submissions of assets the agency does not hold yet.
bool delivers_file(UploadMode mode, const DestinationMarkerStatus& status);

// A marker counts when its subject's canonical stock name is the destination id,
// byte for byte; markers of other names or without a subject never do.
DestinationMarkerStatus marker_status_at(const std::vector<models::ImsMarker>& markers,
                                         const models::StockAliasMap& aliases, std::string_view destination_id);
// The asset's status at the destination, read as marker_status_at reads it from the
// asset's markers in the catalog and those the catalog refused and that are kept
// to be written again (kept_markers.h): a delivered asset counts as delivered
// while its marker waits. Every delivery reading of an asset's status goes
// through here.
Result<DestinationMarkerStatus> asset_marker_status(Services& services, std::string_view asset_id,
                                                    const models::StockAliasMap& aliases,
                                                    std::string_view destination_id);
Result<DestinationMarkerStatus> destination_marker_status(Services& services, std::string_view asset_id,
                                                          std::string_view destination_id);

// The current subject of the definition named exactly `destination_id`, trimmed;
// the destination id itself when there is no such definition or its subject is blank.
std::string destination_metadata_set_name(const std::vector<models::StockDefinition>& definitions,
                                          std::string_view destination_id);
Result<models::EffectiveMetadataSet> load_destination_metadata_set(Services& services, std::string_view asset_id,
                                                                   std::string_view destination_id);

// The named definition's effective policy, else the built-in policy of that name.
catalog::stock_policy::EffectiveStockPolicy destination_stock_policy(
    const std::vector<models::StockDefinition>& definitions, std::string_view destination_id);
Result<catalog::stock_policy::EffectiveStockPolicy> destination_stock_policy(Services& services,
                                                                             std::string_view destination_id);

// Common flags that are not set count as false.
RunAssetMetadata build_delivery_metadata(const models::EffectiveMetadataSet& set, const models::CommonMetadata& common,
                                         std::string_view destination_id, models::AssetType kind);
// "unknown", "photo" or "illustration" (images, by asIllustration), "video", "vector".
std::string_view policy_type_name(models::AssetType kind, const RunAssetMetadata& metadata);

// The stock definitions of one command, read once for all of its assets.
struct StockDefinitionsView {
  const std::vector<models::StockDefinition>& definitions;
  const models::StockAliasMap& aliases;
};

// Whether the asset can go to the context's agency: already submitted or uploaded
// there, blocked by the agency's policy, waiting for a transfer login, or ready.
// Any read error ends the evaluation and is returned as it came.
Result<DestinationAssetEvaluation> evaluate_destination_asset(Services& services, StockDefinitionsView stocks,
                                                              const DestinationContext& context,
                                                              std::string_view operation, const models::Asset& asset);
Result<DestinationAssetEvaluation> evaluate_destination_asset(Services& services, const DestinationContext& context,
                                                              std::string_view operation, const models::Asset& asset);

// The assets of a job's selection with their compound members, read together, in
// the order of `ids`; an id without an asset is "quillet:assetNotInCatalog".
Result<std::vector<models::Asset>> load_assets_for_jobs(Services& services, const std::vector<std::string>& ids);

}  // namespace quillet::delivery::delivery_jobs
