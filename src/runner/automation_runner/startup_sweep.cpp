#include "runner/automation_runner/startup_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "cloud/connector_download.h"
#include "cloud/endpoint.h"
#include "lib/atomic_write.h"
#include "lib/text.h"
#include "platform/folder_walk.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace fs = std::filesystem;

namespace {

void report_sweep_failure(const fs::path& path, const std::error_code& ec) {
  std::fprintf(stderr, "Startup cleanup could not remove %s: %s\n", path_to_text(path).c_str(), ec.message().c_str());
}

void report_sweep_failure(const fs::path& path, int error) {
  report_sweep_failure(path, std::error_code(error, std::system_category()));
}

// The profile's `folder`, reached from the profile root without following a link
// at any step: a link on the way (to another profile's folder, say) makes it no
// folder of this profile's, and nothing is swept through it.
platform::UniqueFd open_swept_folder(const ProfileLayout& profile, const fs::path& folder) {
  return platform::open_folder_inside(profile.root(), folder);
}

std::vector<platform::FolderEntry> folder_entries(int dir_fd) {
  std::vector<platform::FolderEntry> entries;
  if (platform::list_folder_at(dir_fd, entries) != 0) entries.clear();
  return entries;
}

bool is_folder(const platform::FolderEntry& entry) { return entry.type == fs::file_type::directory; }

void remove_entry(int dir_fd, const fs::path& path) {
  if (const int error = platform::remove_tree_at(dir_fd, path.filename().native())) report_sweep_failure(path, error);
}

// The key folders of browser runs: each session folder, and what the run above
// named, of a key that no process serves any more.
void sweep_browser_runs(AutomationRunnerService& runner, const std::function<bool(std::string_view)>& run_folder) {
  const fs::path runs = runner.services().profile().browser_runs_dir();
  const platform::UniqueFd runs_fd = open_swept_folder(runner.services().profile(), runs);
  if (!runs_fd) return;  // no browser run ever, or not the profile's own folder: nothing to sweep
  for (const platform::FolderEntry& owner : folder_entries(runs_fd.get())) {
    if (!is_uuid_text(owner.name) || !is_folder(owner)) continue;
    if (runner_process_status(runner, owner.name)) continue;  // still serving its run
    const platform::UniqueFd owner_fd = platform::open_folder_at(runs_fd.get(), owner.name);
    if (!owner_fd) continue;
    bool removed = false;
    for (const platform::FolderEntry& entry : folder_entries(owner_fd.get())) {
      if (!is_folder(entry) || (entry.name != "session" && !(run_folder && run_folder(entry.name)))) continue;
      remove_entry(owner_fd.get(), runs / owner.name / entry.name);
      removed = true;
    }
    // A key's folder goes with them when nothing else is left in it.
    if (removed) (void)::unlinkat(runs_fd.get(), owner.name.c_str(), AT_REMOVEDIR);
  }
}

void sweep_run_parts(const ProfileLayout& profile, const std::vector<KilledRunFolders::RunPart>& parts) {
  for (const KilledRunFolders::RunPart& part : parts) {
    const platform::UniqueFd runs_fd = open_swept_folder(profile, part.runs);
    if (!runs_fd) continue;
    for (const platform::FolderEntry& run : folder_entries(runs_fd.get())) {
      if (!is_uuid_text(run.name) || !is_folder(run)) continue;
      const platform::UniqueFd run_fd = platform::open_folder_at(runs_fd.get(), run.name);
      if (!run_fd) continue;
      struct stat st {};
      if (::fstatat(run_fd.get(), part.part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        remove_entry(run_fd.get(), part.runs / run.name / part.part);
    }
  }
}

// A download's file is gone after every outcome of its install; one still there
// was cut off by a kill.
void sweep_connector_downloads(const ProfileLayout& profile) {
  const fs::path downloads = cloud::connector_downloads_dir(profile.root());
  const platform::UniqueFd downloads_fd = open_swept_folder(profile, downloads);
  if (!downloads_fd) return;
  for (const platform::FolderEntry& file : folder_entries(downloads_fd.get())) {
    if (file.type != fs::file_type::regular || !cloud::is_connector_download_name(file.name)) continue;
    if (::unlinkat(downloads_fd.get(), file.name.c_str(), 0) == 0) continue;
    if (const int error = errno; error != ENOENT) report_sweep_failure(downloads / file.name, error);
  }
}

void sweep_temporary_files(const ProfileLayout& profile) {
  // Folders whose files others write (browsers, connector packages) or that hold
  // no atomic writes but many files (the thumbnail cache).
  const fs::path skipped[] = {profile.thumbnails_dir(), profile.automation_profiles_dir(),
                              profile.profile_trash_dir(), profile.connectors_dir(),
                              profile.automation_runtime_dir()};
  std::error_code ec;
  fs::recursive_directory_iterator it(profile.root(), fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code status_ec;
    const fs::file_type type = it->symlink_status(status_ec).type();
    if (type == fs::file_type::directory) {
      if (std::find(std::begin(skipped), std::end(skipped), path) != std::end(skipped)) it.disable_recursion_pending();
      continue;
    }
    if (type != fs::file_type::regular) continue;
    if (stale_atomic_write_temp_target(path.filename().native())) leftovers.push_back(path);
  }
  for (const fs::path& file : leftovers) {
    std::error_code removed;
    fs::remove(file, removed);
    if (removed) report_sweep_failure(file, removed);
  }
}

}  // namespace

void sweep_after_kill(AutomationRunnerService& runner, const KilledRunFolders& killed_runs) {
  sweep_browser_runs(runner, killed_runs.browser_run_folder);
  sweep_run_parts(runner.services().profile(), killed_runs.run_parts);
  sweep_connector_downloads(runner.services().profile());
  sweep_temporary_files(runner.services().profile());
}

}  // namespace quillet::runner::automation_runner
