#pragma once
// A new automation job from a selection of catalog assets: the request's checks,
// the job with one item per asset (each with its identity token), the disk space
// its inputs need, and the free-space query behind that check.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/automation/jobs.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}

namespace quillet::ai::automation_jobs {

inline constexpr std::string_view kDefaultConnectorId = "gemini-web";
inline constexpr std::string_view kPreparationEvent = "automation-preparation-event";

// The argument `request` of create_automation_job.
struct AutomationJobRequest {
  std::vector<std::string> asset_ids;
  std::uint64_t batch_size = 0;
  std::string connector_id{kDefaultConnectorId};

  bool operator==(const AutomationJobRequest&) const = default;
};
QUILLET_JSON_RECORD(AutomationJobRequest);

// The bytes free for this user on the volume of a folder. One per service context;
// tests put their own figure in.
class FreeSpaceProbe {
 public:
  using Query = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;
  Result<std::uint64_t> free_bytes(const std::filesystem::path& folder) const;
  // An empty query puts the system's back.
  void set(Query query);

 private:
  mutable std::mutex mu_;
  Query query_;
};

struct CreatedJob {
  AutomationJob job;
  std::vector<models::Asset> assets;  // in item order
};

// "QL-AI-" and the 32 hexadecimal digits of a new version-4 UUID.
std::string new_identity_token();

// A new metadata job (a fresh id, both times `created_at`) with one "queued" item per
// asset in their order, each with its own identity token; nothing stored.
AutomationJob new_metadata_job(std::string connector_id, std::optional<std::string> connector_version,
                               std::string_view state, std::uint64_t batch_size, const std::string& created_at,
                               const std::vector<models::Asset>& assets);

// The request checks, then the job in "preparing" with one "queued" item per kept
// asset, stored without a settings snapshot. Plain error texts:
// err::automation_batch_size_must_be_1_to_10, err::automation_not_enough_selected_assets,
// err::automation_duplicate_asset, err::automation_invalid_connector_id,
// err::automation_selection_changed and "expected N, found M indexed assets".
Result<CreatedJob> insert_validated_automation_job(Services& services, const AutomationJobRequest& request,
                                                   const std::vector<models::Asset>& assets);

// What the proxies of the assets may take: images at least 32 MiB each, videos at
// least their proxy estimate, vectors nothing.
std::uint64_t estimate_input_bytes(const std::vector<models::Asset>& assets);
// The estimate plus a margin of a fifth of it, at least 256 MiB.
std::uint64_t required_free_bytes(const std::vector<models::Asset>& assets);

// "quillet:automationInsufficientSpace|available=<n>; required=<n>" when the volume
// of the automation inputs folder (or its nearest existing parent) has too little
// room; "quillet:automationDiskSpaceRead" when no folder exists up to the root,
// "quillet:automationDiskSpaceRead|<folder>" when the query fails.
Status check_free_disk_space(Services& services, const std::vector<models::Asset>& assets);

}  // namespace quillet::ai::automation_jobs
