#include "models/catalog/asset_selection.h"

#include <algorithm>
#include <array>

#include "models/catalog/compound_assets.h"

namespace quillet::models {

Result<std::vector<std::string>> select_sidecar_asset_ids(
    std::vector<std::string> asset_ids,
    const std::function<Result<std::unordered_set<std::string>>()>& all_asset_ids) {
  if (!asset_ids.empty()) return asset_ids;
  auto all = all_asset_ids();
  if (!all) return all.take_error();
  std::vector<std::string> sorted(all->begin(), all->end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

std::optional<Asset> choose_group_record(
    const std::unordered_map<std::string, std::string>& logical_identities, std::string group_key,
    std::vector<Asset> members) {
  std::optional<std::string> preferred;
  if (auto it = logical_identities.find(group_key); it != logical_identities.end())
    preferred = it->second;
  return pick_primary_member(std::move(members), preferred);
}

void StripPreparingProgress::operator()(std::uint64_t completed, std::uint64_t total,
                                        const std::optional<std::string>& current_file) const {
  if (!emit_) return;
  // The strip goes on whether or not the front end heard about it.
  (void)emit_("preparing", completed, total, current_file);
}

bool destination_job_allows_result_reapply(std::string_view operation, std::string_view state) {
  static constexpr std::array<std::string_view, 3> kOperations = {"prepare", "upload", "submit"};
  static constexpr std::array<std::string_view, 7> kStates = {
      "failed",      "uploaded",         "submitted",          "cancelled",
      "interrupted", "ready_for_submit", "partially_completed"};
  return std::find(kOperations.begin(), kOperations.end(), operation) != kOperations.end() &&
         std::find(kStates.begin(), kStates.end(), state) != kStates.end();
}

}  // namespace quillet::models
