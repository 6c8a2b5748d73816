#include "models/catalog/asset_status.h"

#include <algorithm>

#include "lib/json/record.h"
#include "models/catalog/marker_time.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(StatusMarker,
    field<&Self::marker_name>("markerName"),
    field<&Self::subject>("subject"),
    field<&Self::at>("at"),
    field<&Self::data>("data"),
    field<&Self::account_label>("accountLabel"),
    field<&Self::computed>("computed"),
    field<&Self::source>("source"));

QUILLET_JSON_RECORD_DEFINE(DestinationStatus,
    field<&Self::subject>("subject"),
    field<&Self::current>("current"),
    field<&Self::history>("history"));

QUILLET_JSON_RECORD_DEFINE(AssetStatus,
    field<&Self::asset_id>("assetId"),
    field<&Self::destinations>("destinations"),
    field<&Self::general>("general"),
    field<&Self::computed>("computed"),
    field<&Self::has_external_conflict>("hasExternalConflict"));

QUILLET_JSON_RECORD_DEFINE(StatusEvent,
    field<&Self::marker_name>("markerName"),
    field<&Self::at>("at"),
    field<&Self::account_label>("accountLabel"));

QUILLET_JSON_RECORD_DEFINE(StatusSummary,
    field<&Self::asset_id>("assetId"),
    field<&Self::current_by_subject>("currentBySubject"),
    field<&Self::markers_by_subject>("markersBySubject"),
    field<&Self::events_by_subject>("eventsBySubject"),
    field<&Self::general_markers>("generalMarkers"),
    field<&Self::computed>("computed"),
    field<&Self::marker_count, json::Usize>("markerCount"),
    field<&Self::has_external_conflict>("hasExternalConflict"));

QUILLET_JSON_RECORD_DEFINE(AccountLabelCount,
    field<&Self::account_label>("accountLabel"),
    field<&Self::count, json::Usize>("count"));

QUILLET_JSON_RECORD_DEFINE(StatusCount,
    field<&Self::marker_name>("markerName"),
    field<&Self::subject>("subject"),
    field<&Self::count, json::Usize>("count"),
    field<&Self::newest_at>("newestAt"),
    field<&Self::account_labels>("accountLabels"));

QUILLET_JSON_RECORD_DEFINE(FolderEntry,
    field<&Self::name>("name"),
    field<&Self::full_path>("fullPath"),
    field<&Self::has_subfolders>("hasSubfolders"));

namespace {
bool marker_less(const StatusMarker& a, const StatusMarker& b) {
  return marker_order_less(a.at, a.marker_name, b.at, b.marker_name);
}
}  // namespace

void sort_in_marker_order(std::vector<StatusMarker>& markers) {
  std::stable_sort(markers.begin(), markers.end(), marker_less);
}

bool is_pipeline_marker_name(std::string_view name) {
  return name == "upload" || name == "submit" || name == "accept" || name == "reject";
}

std::optional<StatusMarker> current_pipeline_marker(const std::vector<StatusMarker>& history) {
  const StatusMarker* best = nullptr;
  for (const StatusMarker& m : history) {
    if (!is_pipeline_marker_name(m.marker_name)) continue;
    if (!best || !marker_less(m, *best)) best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

json::Value release_count_data(std::uint64_t releases) {
  json::Object o;
  o.insert("count", json::Value(releases));
  return json::Value(std::move(o));
}

}  // namespace quillet::models
