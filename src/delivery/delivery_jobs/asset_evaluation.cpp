#include "delivery/delivery_jobs/asset_evaluation.h"

#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/text.h"
#include "models/catalog/upload_calendar.h"
#include "services/services.h"

namespace quillet::delivery::delivery_jobs {

namespace {

const models::StockDefinition* definition_named(const std::vector<models::StockDefinition>& definitions,
                                                std::string_view name) {
  for (const models::StockDefinition& definition : definitions)
    if (definition.name == name) return &definition;
  return nullptr;
}

}  // namespace

DestinationMarkerStatus marker_status_at(const std::vector<models::ImsMarker>& markers,
                                         const models::StockAliasMap& aliases, std::string_view destination_id) {
  DestinationMarkerStatus status;
  for (const models::ImsMarker& marker : markers) {
    const std::optional<models::UploadMarkerKind> kind = models::stock_upload_kind(marker.name, marker.subject);
    if (!kind || models::canonical_stock_name(aliases, *marker.subject) != destination_id) continue;
    status.uploaded = true;
    if (*kind != models::UploadMarkerKind::Upload) status.submitted = true;
  }
  return status;
}

Result<DestinationMarkerStatus> destination_marker_status(Services& services, std::string_view asset_id,
                                                          std::string_view destination_id) {
  const std::vector<models::ImsMarker> markers = QTRY(db::list_asset_ims_markers(services.catalog(), asset_id));
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  return marker_status_at(markers, models::build_stock_alias_map(definitions), destination_id);
}

std::string destination_metadata_set_name(const std::vector<models::StockDefinition>& definitions,
                                          std::string_view destination_id) {
  if (const models::StockDefinition* definition = definition_named(definitions, destination_id)) {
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
  if (const models::StockDefinition* definition = definition_named(definitions, destination_id))
    return catalog::stock_policy::effective_stock_policy(*definition);
  return catalog::stock_policy::builtin_stock_policy_defaults(destination_id);
}

Result<catalog::stock_policy::EffectiveStockPolicy> destination_stock_policy(Services& services,
                                                                             std::string_view destination_id) {
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  return destination_stock_policy(definitions, destination_id);
}

}  // namespace quillet::delivery::delivery_jobs
