/*
 * Judges whether one asset can become a job item at one agency, and builds the metadata that
 * describes it there. The evaluation reads the asset's markers, common metadata and effective
 * metadata set, then tests in a fixed order: markers first, the agency's policy next, the transfer
 * login last. The first test that fails sets the outcome, so later reasons are not reported.
 * Overloads that take no stock definitions read them from the catalog and forward to the ones that
 * do. Two small functions turn outcomes into an item state or, for a whole selection, into one
 * refusal code.
 */
#include "delivery/delivery_jobs/asset_evaluation.h"

#include <algorithm>

#include "automation_secrets/secrets_store.h"
#include "catalog/stock_policy/evaluation.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata_sets/reads.h"
#include "delivery/delivery_jobs/kept_markers.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/catalog/stock_agencies.h"
#include "models/catalog/upload_calendar.h"
#include "services/services.h"
#include "transfer/host_transfer/profiles.h"

namespace quillet::delivery::delivery_jobs {

namespace {

// Returns a pointer into the caller's vector, so it is valid only while that vector lives
// unchanged. Names are compared exactly, without aliases; with duplicate names the first
// definition wins, and no match gives null.
const models::StockDefinition* definition_named(const std::vector<models::StockDefinition>& definitions,
                                                std::string_view name) {
  for (const models::StockDefinition& definition : definitions)
    if (definition.name == name) return &definition;
  return nullptr;
}

bool flag(const std::optional<bool>& value) { return value.value_or(false); }

// Keywords a Getty contributor has not yet gone through: still the automatic ones,
// or nothing but blanks.
bool getty_keywords_unrefined(const DestinationContext& context, const models::EffectiveMetadataSet& set) {
  const models::StockAgencyRow* agency = models::stock_agency_row_named(context.destination_id);
  // The lookup gives null for an agency without a row, so the pointer must be tested before its
  // flag is read.
  if (context.connector.id != "getty-esp" || !agency || !agency->warns_unrefined_keywords) return false;
  if (set.keywords.auto_) return true;
  // An empty list also counts as unrefined, since all_of is true when there is nothing to test. A
  // list of "" and "  " is unrefined; "  " and "cat" is not.
  return std::all_of(set.keywords.value.begin(), set.keywords.value.end(),
                     [](const std::string& keyword) { return trim_unicode_whitespace(keyword).empty(); });
}

}  // namespace

bool delivers_file(UploadMode mode, const DestinationMarkerStatus& status) {
  // UploadMode::none gives false for either marker state. Under when_not_uploaded a submitted
  // asset sends no file either, because marker_status_at sets uploaded together with submitted.
  return mode == UploadMode::always || (mode == UploadMode::when_not_uploaded && !status.uploaded);
}

std::string_view outcome_item_state(EvaluationOutcome outcome) {
  // There is no default, so an outcome added to the enum needs its own case here; without one it
  // would fall through to the last return and be reported as queued.
  switch (outcome) {
    case EvaluationOutcome::ready:
      return "queued";
    case EvaluationOutcome::skipped_submitted:
      return "skipped_submitted";
    case EvaluationOutcome::skipped_uploaded:
      return "skipped_uploaded";
    case EvaluationOutcome::skipped_stock_policy:
      return "skipped_stock_policy";
    case EvaluationOutcome::skipped_transfer_not_configured:
      return "skipped_transfer_not_configured";
  }
  return "queued";
}

std::optional<ErrorCode> all_skipped_refusal(std::span<const EvaluationOutcome> outcomes) {
  const auto any = [&](EvaluationOutcome wanted) {
    return std::find(outcomes.begin(), outcomes.end(), wanted) != outcomes.end();
  };
  // The empty case has to leave here, or it would run down to the last return and be refused as
  // blocked by stock policy. One ready asset is enough to withdraw the refusal, however many
  // others are skipped.
  if (outcomes.empty() || any(EvaluationOutcome::ready)) return std::nullopt;
  // The order of these tests is the ranking, not the order of the outcomes: a stock policy skip
  // followed by an uploaded skip gives destinationAlreadyUploaded.
  if (any(EvaluationOutcome::skipped_submitted)) return err::destinationAlreadySubmitted;
  if (any(EvaluationOutcome::skipped_uploaded)) return err::destinationAlreadyUploaded;
  if (any(EvaluationOutcome::skipped_transfer_not_configured)) return err::destinationTransferNotConfigured;
  return err::destinationStockPolicyBlocked;
}

DestinationMarkerStatus marker_status_at(const std::vector<models::ImsMarker>& markers,
                                         const models::StockAliasMap& aliases, std::string_view destination_id) {
  DestinationMarkerStatus status;
  for (const models::ImsMarker& marker : markers) {
    const std::optional<models::UploadMarkerKind> kind = models::stock_upload_kind(marker.name, marker.subject);
    // The subject is dereferenced only after a kind was found, so this relies on stock_upload_kind
    // returning none for a marker without a subject.
    if (!kind || models::canonical_stock_name(aliases, *marker.subject) != destination_id) continue;
    // Flags are only ever raised, so marker order and duplicates do not matter, and submitted
    // implies uploaded. A lone Upload marker gives uploaded only; adding a marker of another
    // upload kind gives both.
    status.uploaded = true;
    if (*kind != models::UploadMarkerKind::Upload) status.submitted = true;
  }
  return status;
}

Result<DestinationMarkerStatus> asset_marker_status(Services& services, std::string_view asset_id,
                                                    const models::StockAliasMap& aliases,
                                                    std::string_view destination_id) {
  std::vector<models::ImsMarker> markers = QTRY(db::list_asset_ims_markers(services.catalog(), asset_id));
  // Both sources go into one list before it is judged. A marker present in both changes nothing,
  // since marker_status_at only raises flags.
  for (models::ImsMarker& kept : services.shared<KeptDeliveryMarkers>().markers_of(asset_id))
    markers.push_back(std::move(kept));
  return marker_status_at(markers, aliases, destination_id);
}

Result<DestinationMarkerStatus> destination_marker_status(Services& services, std::string_view asset_id,
                                                          std::string_view destination_id) {
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  // The alias map is a temporary that lives until this call has returned, which is enough because
  // the status keeps no reference to it.
  return asset_marker_status(services, asset_id, models::build_stock_alias_map(definitions), destination_id);
}

std::string destination_metadata_set_name(const std::vector<models::StockDefinition>& definitions,
                                          std::string_view destination_id) {
  if (const models::StockDefinition* definition = definition_named(definitions, destination_id)) {
    // For the id "agency-a", a definition with the subject " Agency A " gives "Agency A", while a
    // subject of blanks falls through to "agency-a".
    std::string subject = trim_unicode_whitespace(definition->current_subject);
    if (!subject.empty()) return subject;
  }
  return std::string(destination_id);
}

Result<models::EffectiveMetadataSet> load_destination_metadata_set(Services& services, std::string_view asset_id,
                                                                   std::string_view destination_id) {
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  return db::load_effective_metadata_set(services.catalog(), asset_id,
                                         destination_metadata_set_name(definitions, destination_id));
}

catalog::stock_policy::EffectiveStockPolicy destination_stock_policy(
    const std::vector<models::StockDefinition>& definitions, std::string_view destination_id) {
  // The id is matched against definition names only, not aliases. A definition that is found
  // decides alone; the built-in defaults are asked for only when there is none.
  if (const models::StockDefinition* definition = definition_named(definitions, destination_id))
    return catalog::stock_policy::effective_stock_policy(*definition);
  return catalog::stock_policy::builtin_stock_policy_defaults(destination_id);
}

Result<catalog::stock_policy::EffectiveStockPolicy> destination_stock_policy(Services& services,
                                                                             std::string_view destination_id) {
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  return destination_stock_policy(definitions, destination_id);
}

// Most values come straight from the effective set. The common metadata supplies the AI people,
// loop and alpha flags, and for some agencies it also replaces a value in the extras.
RunAssetMetadata build_delivery_metadata(const models::EffectiveMetadataSet& set, const models::CommonMetadata& common,
                                         std::string_view destination_id, models::AssetType kind) {
  const bool video = kind == models::AssetType::Video;
  const bool ai_people = flag(common.ai_generated_people);
  RunAssetMetadata out;
  out.title = set.title.value;
  out.description = set.description.value;
  out.keywords = set.keywords.value;
  out.categories = set.categories.value;
  out.country = set.country.value;
  out.date_taken = set.date_taken.value;
  out.editorial = set.editorial.value;
  out.mature = set.mature.value;
  out.as_illustration = set.as_illustration.value;
  out.render3d = set.render3d.value;
  // AI people imply AI content: with the set's ai_generated false and the common people flag true,
  // both outputs are true. The policy check therefore never sees people without the general flag.
  out.ai_generated = set.ai_generated.value || ai_people;
  out.ai_generated_people = ai_people;
  // Loop and alpha flags count for videos only, so a flag set on an image is reported as false.
  out.looped_video = video && flag(common.looped_video);
  out.alpha_channel = video && flag(common.alpha_channel);
  // The agency's extras group decides whether fictional_models and looped follow the common
  // metadata or the agency's own set.
  const models::AgencySetExtras extras = models::stock_agency_set_extras(destination_id);
  out.extra.fictional_models =
      extras == models::AgencySetExtras::fictional_models ? ai_people : set.extra.fictional_models;
  out.extra.includes_audio = set.extra.includes_audio;
  // With the common loop flag true and the set's false, a video gets true at a price_audio_looped
  // agency and false at others. An image gets false at both.
  out.extra.looped =
      video && (extras == models::AgencySetExtras::price_audio_looped ? flag(common.looped_video) : set.extra.looped);
  out.extra.case_number = set.extra.case_number;
  out.extra.price = set.extra.price;
  out.extra.license_sr_el_price = set.extra.license_sr_el_price;
  out.extra.license_w_el = set.extra.license_w_el;
  out.extra.license_p_el = set.extra.license_p_el;
  out.extra.license_sr_el = set.extra.license_sr_el;
  return out;
}

std::string_view policy_type_name(models::AssetType kind, const RunAssetMetadata& metadata) {
  switch (kind) {
    case models::AssetType::Image:
      // Only images look at as_illustration; a vector with that flag stays "vector".
      return metadata.as_illustration ? "illustration" : "photo";
    case models::AssetType::Video:
      return "video";
    case models::AssetType::Vector:
      return "vector";
    case models::AssetType::Unknown:
      break;
  }
  return "unknown";
}

Result<DestinationAssetEvaluation> evaluate_destination_asset(Services& services, StockDefinitionsView stocks,
                                                              const DestinationContext& context,
                                                              std::string_view operation, const models::Asset& asset) {
  db::CatalogPool& catalog = services.catalog();
  // The reads come before the operation is looked at, so a read error is returned even for
  // "inspect".
  const DestinationMarkerStatus status =
      QTRY(asset_marker_status(services, asset.id, stocks.aliases, context.destination_id));
  const models::CommonMetadata common = QTRY(db::load_common_metadata_with_draft(catalog, asset.id));
  const models::EffectiveMetadataSet set = QTRY(db::load_effective_metadata_set(
      catalog, asset.id, destination_metadata_set_name(stocks.definitions, context.destination_id)));
  const bool unrefined = getty_keywords_unrefined(context, set);
  const RunAssetMetadata metadata = build_delivery_metadata(set, common, context.destination_id, asset.asset_type);

  DestinationAssetEvaluation evaluation;
  // An inspection is ready whatever the markers or policy say, and carries no warnings.
  if (operation == "inspect") return evaluation;
  // A submitted asset is skipped for every operation other than "inspect", and before the policy
  // runs, so its warnings stay empty.
  if (status.submitted) {
    evaluation.outcome = EvaluationOutcome::skipped_submitted;
    return evaluation;
  }
  // An upload marker alone stops only another upload. A submit or prepare goes on, and
  // delivers_file then leaves the file out.
  if (operation == "upload" && status.uploaded) {
    evaluation.outcome = EvaluationOutcome::skipped_uploaded;
    return evaluation;
  }

  const catalog::stock_policy::EffectiveStockPolicy policy =
      destination_stock_policy(stocks.definitions, context.destination_id);
  const UploadMode mode = context.plan.upload_mode;
  // File checks are asked for only when the file would go out. For a submit of an uploaded asset
  // this is false; for one not yet uploaded it is true.
  const bool check_files = mode != UploadMode::none && delivers_file(mode, status);
  // The policy judges the merged metadata rather than the raw set, so AI people from the common
  // metadata count here.
  const std::vector<catalog::stock_policy::StockPolicyIssue> issues = catalog::stock_policy::evaluate_stock_policy(
      policy, asset, policy_type_name(asset.asset_type, metadata), metadata.ai_generated,
      metadata.ai_generated_people, metadata.editorial, check_files);
  for (const catalog::stock_policy::StockPolicyIssue& issue : issues) {
    const std::string code(catalog::stock_policy::stock_policy_issue_code_text(issue.code));
    (issue.blocking ? evaluation.details : evaluation.warnings).push_back(code);
  }
  // Added before the blocking return below, so an asset the policy blocks still carries this
  // warning.
  if (unrefined) evaluation.warnings.emplace_back(kGettyKeywordsNotRefined);
  if (!evaluation.details.empty()) {
    evaluation.outcome = EvaluationOutcome::skipped_stock_policy;
    return evaluation;
  }
  // Runs only after the policy has passed and only if a file must travel by host transfer; an
  // asset that needs no file is ready without a login.
  if (mode != UploadMode::none && context.plan.file_route == FileRoute::host_transfer && delivers_file(mode, status)) {
    bool configured = false;
    // Without a profile id there is nothing to look up and the transfer counts as not configured.
    // A failed lookup is an error, not a skip.
    if (context.transfer_profile_id) {
      const automation_secrets::SecretStore store = automation_secrets::secret_store(services);
      configured =
          QTRY(transfer::host_transfer::host_transfer_profile_configured(catalog, store, *context.transfer_profile_id));
    }
    if (!configured) evaluation.outcome = EvaluationOutcome::skipped_transfer_not_configured;
  }
  return evaluation;
}

Result<DestinationAssetEvaluation> evaluate_destination_asset(Services& services, const DestinationContext& context,
                                                              std::string_view operation, const models::Asset& asset) {
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  const models::StockAliasMap aliases = models::build_stock_alias_map(definitions);
  // The view holds references to these two locals, which is sound because the evaluation finishes
  // before they go out of scope.
  return evaluate_destination_asset(services, StockDefinitionsView{definitions, aliases}, context, operation, asset);
}

Result<std::vector<models::Asset>> load_assets_for_jobs(Services& services, const std::vector<std::string>& ids) {
  std::vector<models::Asset> loaded = QTRY(db::load_assets_with_members(services.catalog(), ids));
  std::vector<models::Asset> ordered;
  ordered.reserve(ids.size());
  for (const std::string& id : ids) {
    auto found = std::find_if(loaded.begin(), loaded.end(), [&](const models::Asset& asset) { return asset.id == id; });
    // One unknown id fails the whole selection; no partial list is returned.
    if (found == loaded.end()) return fail_code_only(err::assetNotInCatalog);
    // Copied, not moved, because an id may be repeated: the ids a, b, a give three assets, and the
    // second search for a must still find it intact.
    ordered.push_back(*found);
  }
  return ordered;
}

}  // namespace quillet::delivery::delivery_jobs
