/*
 * Measures and deletes the per-job folders of the automation cache, and keeps the catalog in step
 * by clearing the proxies of a job's items once its folder is gone. Both ways of deleting, the
 * sweep over ended jobs and the removal of one named job, go through the same guarded removal,
 * which checks the name and the path before it touches anything. The catalog decides which folders
 * the sweep may take; the disk alone supplies the numbers. Both finish by measuring the root
 * again, so the remaining values describe what is really there.
 */
#include "ai/automation_jobs/cache.h"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "ai/automation_jobs/common.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "platform/folder_walk.h"
#include "services/services.h"

namespace quillet::ai::automation_jobs {

namespace fs = std::filesystem;

namespace {

// Adding a state here makes the sweep delete the folders of every job in that state. The
// comparison is exact, including case.
constexpr std::array<std::string_view, 4> kPrunedStates = {"failed", "cancelled", "validation_failed",
                                                           "insufficient_space"};

Error cache_error(ErrorCode code, const std::error_code& ec) { return Error{coded_error_io(code, ec)}; }
// For refusals decided by the checks here, where there is no system error to add as detail.
Error cache_unsafe() { return fail_code_only(err::automationCacheUnsafe); }

bool is_pruned_state(std::string_view state) {
  for (std::string_view s : kPrunedStates)
    if (s == state) return true;
  return false;
}

}  // namespace

// Gives totals and no error: a missing folder yields zeros, and an entry that cannot be examined
// is left out of the count.
CacheFiles measure_cache_dir(const fs::path& folder) {
  CacheFiles out;
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  if (ec) return out;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // lstat describes a link itself, not its target, so the test below can leave links out and a
    // linked file's size is not added.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    out.files = add_saturating(out.files, 1);
    // The size is a signed type. A negative value cast to unsigned would become enormous (-1 turns
    // into 18446744073709551615), so it counts as 0.
    out.bytes = add_saturating(out.bytes, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
  }
  return out;
}

bool is_job_cache_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  // Asks about the entry itself, so a link to a directory does not pass as a job folder even when
  // its name is a UUID.
  const fs::file_status status = entry.symlink_status(ec);
  if (ec || !fs::is_directory(status)) return false;
  const std::string name = entry.path().filename().native();
  return is_uuid_text(name);
}

// The job count looks only at direct children, while the file totals cover the whole tree. Two job
// folders with 3 files each and one loose file in the root give 2 jobs and 7 files.
Result<CacheUsage> read_cache_usage(const fs::path& root) {
  CacheUsage usage;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return usage;
  fs::directory_iterator it(root, ec);
  if (ec) return cache_error(err::automationCacheRead, ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return cache_error(err::automationCacheRead, ec);
    if (is_job_cache_folder(*it)) ++usage.jobs;
  }
  const CacheFiles files = measure_cache_dir(root);
  usage.files = files.files;
  usage.bytes = files.bytes;
  return usage;
}

// The checks run from cheap to strict, and nothing is deleted until all have passed. A folder that
// is not there gives zeros, while something present but unsuitable gives an error.
Result<CacheFiles> remove_cache_dir_safely(const fs::path& profile_root, const fs::path& root, std::string_view name) {
  // Must come before the name is joined to the root: a UUID contains no slash and no "..", so the
  // target stays a direct child.
  if (!is_uuid_text(name)) return cache_unsafe();
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return CacheFiles{};
  const fs::path target = root / name;
  (void)fs::status(target, ec);
  // status follows links, so a link whose target is missing also ends here as nothing to remove. A
  // link that resolves goes on and is refused below.
  if (ec) return CacheFiles{};
  // The folder itself, not what a link or a junction would lead to.
  const fs::file_status own = fs::symlink_status(target, ec);
  if (ec) return cache_error(err::automationCacheRead, ec);
  if (!fs::is_directory(own)) return cache_unsafe();
  // Reached from the profile's root without following a link at any step: a link
  // on the way (to another profile's cache, say) makes it no folder of this
  // profile's.
  const std::string own_name(name);
  // The parent stays open until the removal, which works from this descriptor and the bare name.
  // Replacing a folder on the path after the check therefore does not redirect the deletion.
  const platform::UniqueFd parent = platform::open_folder_inside(profile_root, root);
  if (!parent || !platform::open_folder_at(parent.get(), own_name)) return cache_unsafe();
  // Has to happen before the removal, as there is nothing left to count afterwards.
  const CacheFiles measured = measure_cache_dir(target);
  if (const int error = platform::remove_tree_at(parent.get(), own_name))
    return cache_error(err::automationCacheRemove, std::error_code(error, std::generic_category()));
  return measured;
}

// Stops at the first error. Folders deleted up to then stay deleted, but their totals are not
// returned.
Result<CacheCleanupResult> prune_automation_cache(Services& services, const std::optional<std::string>& keep) {
  const fs::path root = services.profile().automation_inputs_dir();
  // Called only for its error: a root that cannot be opened for listing ends the sweep before
  // anything is deleted.
  QTRY(read_cache_usage(root));
  CacheCleanupResult result;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    fs::directory_iterator it(root, ec);
    if (ec) return cache_error(err::automationCacheRead, ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return cache_error(err::automationCacheRead, ec);
      if (!is_job_cache_folder(*it)) continue;
      const std::string name = it->path().filename().native();
      if (keep && name == *keep) continue;
      const std::optional<AutomationJob> job = QTRY(db::load_automation_job(services.catalog(), name));
      // A folder without a job in the catalog is kept, as is that of a job in any state outside
      // the list.
      if (!job || !is_pruned_state(job->state)) continue;
      const CacheFiles removed = QTRY(remove_cache_dir_safely(services.profile().root(), root, name));
      // Done after the removal, so a failed deletion leaves the catalog's proxies as they were.
      QTRY(db::clear_automation_item_proxies(services.catalog(), job->id));
      // A folder that held no files is deleted too but adds nothing to the totals: three folders
      // removed, one of them empty, give 2 removed jobs.
      if (removed.files > 0 || removed.bytes > 0) {
        result.removed_jobs = add_saturating(result.removed_jobs, 1);
        result.removed_files = add_saturating(result.removed_files, removed.files);
        result.removed_bytes = add_saturating(result.removed_bytes, removed.bytes);
      }
    }
  }
  const CacheUsage after = QTRY(read_cache_usage(root));
  result.remaining_jobs = after.jobs;
  result.remaining_files = after.files;
  result.remaining_bytes = after.bytes;
  return result;
}

Result<CacheCleanupResult> remove_job_cache(Services& services, std::string_view job_id) {
  // An unknown id fails here, before the disk is touched. The job's state is not checked, so this
  // also removes folders that the sweep would keep.
  const AutomationJob job = QTRY(db::require_automation_job(services.catalog(), job_id));
  const fs::path root = services.profile().automation_inputs_dir();
  // Taken before the deletion because the job count is compared with the later one below.
  const CacheUsage before = QTRY(read_cache_usage(root));
  const CacheFiles removed = QTRY(remove_cache_dir_safely(services.profile().root(), root, job_id));
  QTRY(db::clear_automation_item_proxies(services.catalog(), job.id));
  const CacheUsage after = QTRY(read_cache_usage(root));
  CacheCleanupResult result;
  // The comparison of job counts covers an empty folder: 0 files and 0 bytes removed, but 5 jobs
  // before and 4 after still give 1. If the folder was not there and nothing else changed, the
  // result is 0.
  result.removed_jobs = (removed.files > 0 || removed.bytes > 0 || after.jobs < before.jobs) ? 1 : 0;
  result.removed_files = removed.files;
  result.removed_bytes = removed.bytes;
  result.remaining_jobs = after.jobs;
  result.remaining_files = after.files;
  result.remaining_bytes = after.bytes;
  return result;
}

}  // namespace quillet::ai::automation_jobs
