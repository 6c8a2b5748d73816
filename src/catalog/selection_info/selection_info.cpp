/*
 * Condenses the status views of a selection into counts per marker name and subject, and its owned
 * files into counts per extension. get_selection_info reads the statuses, the stock definitions
 * and the assets in turn; the first failing read ends it. For each status view, choose_markers
 * keeps one winning marker per key through offer, and count_selection_statuses adds the winners
 * up, so a long history under one key adds one to it, not one per marker.
 */
#include "catalog/selection_info/selection_info.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "db/repository/assets/logical_assets.h"
#include "db/repository/definitions.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/catalog/asset_files.h"
#include "models/catalog/marker_time.h"
#include "catalog/statuses/asset_statuses.h"

namespace quillet::catalog::selection_info {

namespace {

// No subject orders before every text, so it is a key of its own.
using Key = std::pair<std::string, std::optional<std::string>>;

struct Chosen {
  std::optional<std::string> at;
  std::optional<std::string> account_label;
};

struct Tally {
  std::uint64_t count = 0;
  std::optional<std::string> newest_at;
  std::map<std::string, std::uint64_t> labels;
};

// Keeps the more recent of two markers under one key. try_emplace gets a copy of the candidate, so
// the original can still be compared and moved when the key is taken. With >= the later offered
// marker wins a tie, which makes the order of the loops in choose_markers matter.
void offer(std::map<Key, Chosen>& chosen, Key key, Chosen candidate) {
  auto [it, fresh] = chosen.try_emplace(std::move(key), candidate);
  if (!fresh && models::compare_marker_recency(candidate.at, it->second.at) >= 0) it->second = std::move(candidate);
}

std::map<Key, Chosen> choose_markers(const models::AssetStatus& status, const models::StockAliasMap& aliases) {
  std::map<Key, Chosen> chosen;
  for (const models::DestinationStatus& destination : status.destinations)
    for (const models::StatusMarker& marker : destination.history) {
      // Aliases of one stock fall together here: with b an alias of a, markers for a and b share
      // one key and the asset counts once for it.
      std::optional<std::string> subject;
      if (marker.subject) subject = models::canonical_stock_name(aliases, *marker.subject);
      offer(chosen, {marker.marker_name, std::move(subject)}, {marker.at, marker.account_label});
    }
  // These two lists pass on no account label, so when one of their markers wins a key, the asset
  // adds no label to it.
  for (const auto* list : {&status.general, &status.computed})
    for (const models::StatusMarker& marker : *list)
      offer(chosen, {marker.marker_name, marker.subject}, {marker.at, std::nullopt});
  return chosen;
}

}  // namespace

std::vector<models::StatusCount> count_selection_statuses(const std::vector<models::AssetStatus>& statuses,
                                                          const models::StockAliasMap& aliases) {
  std::map<Key, Tally> tallies;
  for (const models::AssetStatus& status : statuses)
    for (auto& [key, mine] : choose_markers(status, aliases)) {
      Tally& tally = tallies[key];
      ++tally.count;
      if (models::compare_marker_recency(mine.at, tally.newest_at) > 0) tally.newest_at = mine.at;
      // The label counts of a key can add up to less than its count: winners labelled "x", " x "
      // and " " give a count of 3, but x only 2.
      if (mine.account_label) {
        std::string label = trim_unicode_whitespace(*mine.account_label);
        if (!label.empty()) ++tally.labels[label];
      }
    }

  std::vector<models::StatusCount> out;
  out.reserve(tallies.size());
  for (auto& [key, tally] : tallies) {
    models::StatusCount entry;
    entry.marker_name = key.first;
    entry.subject = key.second;
    entry.count = tally.count;
    entry.newest_at = std::move(tally.newest_at);
    for (auto& [label, count] : tally.labels) entry.account_labels.push_back({label, count});
    // The map gives labels in byte order already; a stable sort keeps it for equal counts.
    std::stable_sort(entry.account_labels.begin(), entry.account_labels.end(),
                     [](const auto& a, const auto& b) { return a.count > b.count; });
    out.push_back(std::move(entry));
  }
  return out;
}

std::string file_group_of(const std::filesystem::path& file) {
  std::string extension = lower_extension(file);
  return extension.empty() ? std::string("file") : extension;
}

std::map<std::string, std::uint64_t> count_file_groups(const std::vector<models::Asset>& assets) {
  std::map<std::string, std::uint64_t> groups;
  for (const models::Asset& asset : assets)
    for (const std::filesystem::path& file : models::asset_owned_files(asset)) ++groups[file_group_of(file)];
  return groups;
}

Result<SelectionInfo> get_selection_info(db::CatalogPool& pool, const std::vector<std::string>& asset_ids) {
  const std::vector<models::AssetStatus> statuses = QTRY(catalog::statuses::compute_asset_statuses(pool, asset_ids));
  const models::StockAliasMap aliases = models::build_stock_alias_map(QTRY(db::get_stock_definitions(pool)));
  SelectionInfo info;
  info.selected_count = asset_ids.size();
  info.statuses = count_selection_statuses(statuses, aliases);
  info.file_groups = count_file_groups(QTRY(db::load_assets_with_members(pool, asset_ids)));
  return info;
}

}  // namespace quillet::catalog::selection_info
