#pragma once
// Small steps that other subsystems hand catalog records through: the asset ids a
// sidecar command works on, the record a catalog listing shows for one group of
// members, the "preparing" progress of a compound metadata strip, and whether a
// delivery job's result may be applied again at start-up.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::models {

// The given ids as passed (order and duplicates kept); an empty list stands for
// every asset of the catalog, asked of `all_asset_ids` and sorted byte-wise.
Result<std::vector<std::string>> select_sidecar_asset_ids(
    std::vector<std::string> asset_ids,
    const std::function<Result<std::unordered_set<std::string>>()>& all_asset_ids);

// The record shown for one group of members: the group key looked up exactly
// (letter case counts) in the root's logical identities gives the preferred id.
std::optional<Asset> choose_group_record(
    const std::unordered_map<std::string, std::string>& logical_identities, std::string group_key,
    std::vector<Asset> members);

// Emits one `metadata-strip-progress` event: phase, completed, total, current file.
// Bound to the application handle by its owner.
using MetadataStripProgressEmitter =
    std::function<Status(std::string_view phase, std::uint64_t completed, std::uint64_t total,
                         const std::optional<std::string>& current_file)>;

// The progress callback handed to the compound strip's journal preparation: each
// call becomes a "preparing" event; a failure to emit is dropped. It keeps the
// emitter (and what that holds) alive as long as the callback lives.
class StripPreparingProgress {
 public:
  explicit StripPreparingProgress(MetadataStripProgressEmitter emit) : emit_(std::move(emit)) {}
  void operator()(std::uint64_t completed, std::uint64_t total,
                  const std::optional<std::string>& current_file) const;

 private:
  MetadataStripProgressEmitter emit_;
};

// True when a delivery job of this operation ("prepare", "upload", "submit") has
// ended in a state whose receipts and results are applied again at start-up.
bool destination_job_allows_result_reapply(std::string_view operation, std::string_view state);

}  // namespace quillet::models
