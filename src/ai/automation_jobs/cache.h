#pragma once
// The automation cache: one folder per automation job, named by the job id, inside
// the profile's "cache/automation-inputs". Measuring it, removing one job's folder
// (never anything outside the cache root, never through a link), and pruning the
// folders of jobs that ended without a usable result.
//
// Errors are coded: automationCacheRead, automationCacheRemove and
// automationCacheUnsafe, with the system's message as detail where there is one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "media/proxy_store/ai_media_proxy.h"

namespace quillet {
class Services;
}

namespace quillet::ai::automation_jobs {

using media::proxy_store::CacheCleanupResult;

struct CacheFiles {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const CacheFiles&) const = default;
};

struct CacheUsage {
  std::uint64_t jobs = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const CacheUsage&) const = default;
};

// Files (every entry that is neither a folder nor a link) and their bytes below
// `folder`, links not followed, unreadable entries passed over. Never fails.
CacheFiles measure_cache_dir(const std::filesystem::path& folder);

// A directory (not a link) whose name is a UUID.
bool is_job_cache_folder(const std::filesystem::directory_entry& entry);

// Job folders directly in `root` and the files of the whole root; all 0 when the
// root is not a directory.
Result<CacheUsage> read_cache_usage(const std::filesystem::path& root);

// Removes the job folder `name` of `root` (a folder of the profile at
// `profile_root`), measured first. The name must be a UUID and the folder a real
// directory reached from the profile's root without following a link at any step;
// nothing there: nothing removed.
Result<CacheFiles> remove_cache_dir_safely(const std::filesystem::path& profile_root,
                                           const std::filesystem::path& root, std::string_view name);

// Removes the folders of jobs in "failed", "cancelled", "validation_failed" and
// "insufficient_space" (except `keep`) and forgets their items' proxies. Folders of
// other jobs and of ids without a job stay.
Result<CacheCleanupResult> prune_automation_cache(Services& services, const std::optional<std::string>& keep);

// Removes one job's folder and forgets its items' proxies; the remaining values
// describe the whole cache afterwards. err::automation_job_not_found and the id for an
// unknown job.
Result<CacheCleanupResult> remove_job_cache(Services& services, std::string_view job_id);

}  // namespace quillet::ai::automation_jobs
