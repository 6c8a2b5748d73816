/*
 * Checks a request for a new job, builds the job with its items and stores it, and works out
 * separately whether the disk can take the proxies. insert_validated_automation_job makes its
 * checks before it writes, so a refused request leaves no row. It returns the kept assets beside
 * the job in item order, which the preparation needs to pair the two lists. The size sums
 * saturate, so an absurd figure ends in a refusal for lack of room and not in a small wrapped
 * number.
 */
#include "ai/automation_jobs/job_creation.h"

#include <algorithm>
#include <unordered_set>

#include "connectors/registry.h"
#include "db/repository/automation_jobs/job_store.h"
#include "ai/automation_jobs/common.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "platform/fs.h"
#include "services/services.h"

namespace quillet::ai::automation_jobs {

namespace fs = std::filesystem;

QUILLET_JSON_RECORD_DEFINE(AutomationJobRequest,
    field<&Self::asset_ids>("assetIds"),
    field<&Self::batch_size>("batchSize"),
    field<&Self::connector_id>("connectorId").defaulted());

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Besides being the least counted for an image, this is the fixed part added to every video
// estimate made from a duration.
constexpr std::uint64_t kImageFloor = 32 * kMiB;
constexpr std::uint64_t kUnknownVideoProxy = 256 * kMiB;
constexpr std::uint64_t kMinimumMargin = 256 * kMiB;

// Tests by division before multiplying, because a wrapped product, unlike a wrapped sum, need not
// be smaller than its factors. The test for zero keeps the division valid.
std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

bool is_connector_id_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// The factor equals the 2500k video and 80k audio rates of job_video_proxy_args, in bits per
// second, and has to follow them if they change. Dividing by 8,000 turns bits per second times
// milliseconds into bytes: 60,000 ms give 19,350,000 bytes, plus the 32 MiB floor. A negative
// duration counts as zero.
std::uint64_t video_proxy_estimate(const models::Asset& asset) {
  if (!asset.duration_ms) return kUnknownVideoProxy;
  const std::uint64_t ms = *asset.duration_ms > 0 ? static_cast<std::uint64_t>(*asset.duration_ms) : 0;
  return add_saturating(mul_saturating(ms, 2'580'000) / 8'000, kImageFloor);
}

}  // namespace

// The query is copied under the lock and called outside it, so a slow one does not block set(),
// and one that calls set() itself does not deadlock.
Result<std::uint64_t> FreeSpaceProbe::free_bytes(const fs::path& folder) const {
  Query query;
  {
    std::lock_guard hold(mu_);
    query = query_;
  }
  if (query) return query(folder);
  return platform::disk_free_bytes(folder, err::automationDiskSpaceRead);
}

void FreeSpaceProbe::set(Query query) {
  std::lock_guard hold(mu_);
  query_ = std::move(query);
}

std::string new_identity_token() { return "QL-AI-" + new_uuid_v4_hex(); }

AutomationJob new_metadata_job(std::string connector_id, std::optional<std::string> connector_version,
                               std::string_view state, std::uint64_t batch_size, const std::string& created_at,
                               const std::vector<models::Asset>& assets) {
  AutomationJob job;
  job.id = new_uuid_v4();
  job.kind = "metadata";
  job.connector_id = std::move(connector_id);
  job.connector_version = std::move(connector_version);
  job.state = std::string(state);
  // Taken as given, not counted from `assets`. The caller has to make the two agree, since a
  // preparation calls the job "ready" only when its proxies reach this number.
  job.batch_size = batch_size;
  job.created_at_utc = job.updated_at_utc = created_at;
  for (const models::Asset& asset : assets) {
    AutomationJobItem item;
    item.id = new_uuid_v4();
    item.job_id = job.id;
    item.asset_id = asset.id;
    item.file_name = asset.file_name;
    item.asset_type = asset.asset_type;
    item.state = "queued";
    item.identity_token = new_identity_token();
    job.items.push_back(std::move(item));
  }
  return job;
}

Result<CreatedJob> insert_validated_automation_job(Services& services, const AutomationJobRequest& request,
                                                   const std::vector<models::Asset>& assets) {
  const std::uint64_t batch = request.batch_size;
  if (batch < 1 || batch > 10) return fail_bare(err::automation_batch_size_must_be_1_to_10);
  // Must come before the copy below, which would otherwise run past the end of the ids. Ids beyond
  // the batch are ignored: with a batch of 3 and five ids, the first three are used.
  if (request.asset_ids.size() < batch) return fail_bare(err::automation_not_enough_selected_assets);
  const std::vector<std::string> wanted(request.asset_ids.begin(),
                                        request.asset_ids.begin() + static_cast<std::ptrdiff_t>(batch));
  const std::unordered_set<std::string> wanted_set(wanted.begin(), wanted.end());
  if (wanted_set.size() != wanted.size()) return fail_bare(err::automation_duplicate_asset);
  // Blanks around the id are dropped, those inside it are refused. The empty case needs its own
  // test because all_of is true for an empty text.
  const std::string connector_id = trim_unicode_whitespace(request.connector_id);
  if (connector_id.empty() || !std::all_of(connector_id.begin(), connector_id.end(), is_connector_id_char))
    return fail_bare(err::automation_invalid_connector_id);
  // Keeps the order of `assets`, not that of the requested ids, and the items follow it.
  std::vector<models::Asset> kept;
  for (const models::Asset& asset : assets) {
    if (kept.size() == batch) break;
    if (wanted_set.contains(asset.id)) kept.push_back(asset);
  }
  if (kept.size() != batch)
    return fail_bare(err::automation_selection_changed, "expected " + std::to_string(batch) + ", found " +
                                                        std::to_string(kept.size()) + " indexed assets");

  // A lookup that fails stops here, before anything is stored, while a lookup without a version
  // lets the job be created without one.
  const std::optional<std::string> version = QTRY(connectors::find_active_connector_version(services, connector_id));
  AutomationJob job = new_metadata_job(connector_id, version, "preparing", batch,
                                       rfc3339_utc_millis(services.clock().now()), kept);
  QTRY(db::insert_automation_job(services.catalog(), job, std::nullopt));
  return CreatedJob{std::move(job), std::move(kept)};
}

std::uint64_t estimate_input_bytes(const std::vector<models::Asset>& assets) {
  std::uint64_t sum = 0;
  for (const models::Asset& asset : assets) {
    // A negative size counts as zero; cast directly it would become an enormous number.
    const std::uint64_t size = asset.file_size > 0 ? static_cast<std::uint64_t>(asset.file_size) : 0;
    switch (asset.asset_type) {
      case models::AssetType::Image: sum = add_saturating(sum, std::max(size, kImageFloor)); break;
      case models::AssetType::Video: sum = add_saturating(sum, std::max(size, video_proxy_estimate(asset))); break;
      // These add nothing because make_item_proxy refuses them before it writes a file.
      case models::AssetType::Vector:
      case models::AssetType::Unknown: break;
    }
  }
  return sum;
}

// Three small images count 96 MiB, whose fifth is below the minimum margin, so 352 MiB are
// required. The fifth takes over once the estimate passes 1,280 MiB.
std::uint64_t required_free_bytes(const std::vector<models::Asset>& assets) {
  const std::uint64_t sum = estimate_input_bytes(assets);
  return add_saturating(sum, std::max(sum / 5, kMinimumMargin));
}

Status check_free_disk_space(Services& services, const std::vector<models::Asset>& assets) {
  const std::uint64_t required = required_free_bytes(assets);
  fs::path folder = services.profile().automation_inputs_dir();
  // The inputs folder may not exist yet, so the nearest existing parent stands for its volume. The
  // walk ends at the root, which is its own parent, or when a relative path runs out.
  for (;;) {
    std::error_code ec;
    if (fs::exists(folder, ec)) break;
    if (!folder.has_parent_path() || folder.parent_path() == folder)
      return fail_code_only(err::automationDiskSpaceRead);
    folder = folder.parent_path();
  }
  auto free = services.shared<FreeSpaceProbe>().free_bytes(folder);
  if (!free) return fail_coded(err::automationDiskSpaceRead, path_to_text(folder));
  if (*free < required)
    return fail_coded(err::automationInsufficientSpace,
                      "available=" + std::to_string(*free) + "; required=" + std::to_string(required));
  return ok_status();
}

}  // namespace quillet::ai::automation_jobs
