#include "catalog/statuses/status_summaries.h"

#include <algorithm>
#include <map>
#include <optional>

#include "db/repository/definitions.h"
#include "models/catalog/marker_time.h"
#include "catalog/statuses/asset_statuses.h"

namespace quillet::catalog::statuses {

namespace {

void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

bool event_less(const models::StatusEvent& a, const models::StatusEvent& b) {
  return models::marker_order_less(a.at, a.marker_name, b.at, b.marker_name);
}

}  // namespace

models::StatusSummary summarize_asset_status(const models::AssetStatus& status, const models::StockAliasMap& aliases) {
  models::StatusSummary summary;
  summary.asset_id = status.asset_id;
  summary.has_external_conflict = status.has_external_conflict;

  std::map<std::string, const models::StatusMarker*> current;
  for (const models::DestinationStatus& d : status.destinations) {
    const std::string key = models::canonical_stock_name(aliases, d.subject);
    if (d.current) {
      // Of two destinations of one stock the later current wins; on a tie the
      // first seen stays.
      auto [held, inserted] = current.try_emplace(key, &*d.current);
      if (!inserted && models::marker_order_less(held->second->at, held->second->marker_name, d.current->at,
                                                 d.current->marker_name))
        held->second = &*d.current;
    }
    std::vector<std::string>& names = summary.markers_by_subject[key];
    std::vector<models::StatusEvent>& events = summary.events_by_subject[key];
    for (const models::StatusMarker& m : d.history) {
      names.push_back(m.marker_name);
      events.push_back(models::StatusEvent{m.marker_name, m.at, m.account_label});
    }
    summary.marker_count += d.history.size();
  }
  for (const auto& [key, marker] : current) summary.current_by_subject.emplace(key, marker->marker_name);
  for (auto& [key, names] : summary.markers_by_subject) sort_unique(names);
  for (auto& [key, events] : summary.events_by_subject) std::stable_sort(events.begin(), events.end(), event_less);

  for (const models::StatusMarker& m : status.general) summary.general_markers.push_back(m.marker_name);
  sort_unique(summary.general_markers);
  summary.marker_count += status.general.size();
  for (const models::StatusMarker& m : status.computed) summary.computed.push_back(m.marker_name);
  return summary;
}

Result<std::vector<models::StatusSummary>> compute_status_summaries(db::CatalogPool& pool,
                                                                    const std::vector<std::string>& asset_ids) {
  const std::vector<models::AssetStatus> statuses = QTRY(compute_asset_statuses(pool, asset_ids));
  std::vector<models::StatusSummary> out;
  if (asset_ids.empty()) return out;
  const models::StockAliasMap aliases = models::build_stock_alias_map(QTRY(db::get_stock_definitions(pool)));
  out.reserve(statuses.size());
  for (const models::AssetStatus& s : statuses) out.push_back(summarize_asset_status(s, aliases));
  return out;
}

}  // namespace quillet::catalog::statuses
