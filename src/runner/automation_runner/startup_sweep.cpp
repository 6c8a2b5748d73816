#include "runner/automation_runner/startup_sweep.h"

#include <algorithm>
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
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace fs = std::filesystem;

namespace {

void report_sweep_failure(const fs::path& path, const std::error_code& ec) {
  std::fprintf(stderr, "Startup cleanup could not remove %s: %s\n", path_to_text(path).c_str(), ec.message().c_str());
}

bool is_plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

void remove_folder(const fs::path& folder) {
  std::error_code removed;
  fs::remove_all(folder, removed);
  if (removed) report_sweep_failure(folder, removed);
}

// The key folders of browser runs: each session folder, and what the run above
// named, of a key that no process serves any more.
void sweep_browser_runs(AutomationRunnerService& runner, const std::function<bool(std::string_view)>& run_folder) {
  const fs::path runs = runner.services().profile().browser_runs_dir();
  std::error_code ec;
  fs::directory_iterator entries(runs, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;  // no browser run ever: nothing to sweep
  std::vector<fs::path> owners, leftovers;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path owner = entries->path();
    const std::string key = owner.filename().string();
    if (!is_uuid_text(key) || !is_plain_directory(owner)) continue;
    if (runner_process_status(runner, key)) continue;  // still serving its run
    const std::size_t before = leftovers.size();
    if (is_plain_directory(owner / "session")) leftovers.push_back(owner / "session");
    std::error_code inner_ec;
    fs::directory_iterator inner(owner, fs::directory_options::skip_permission_denied, inner_ec);
    for (; !inner_ec && inner != fs::directory_iterator(); inner.increment(inner_ec)) {
      const fs::path folder = inner->path();
      if (run_folder && run_folder(folder.filename().native()) && is_plain_directory(folder))
        leftovers.push_back(folder);
    }
    if (leftovers.size() > before) owners.push_back(owner);
  }
  for (const fs::path& folder : leftovers) remove_folder(folder);
  // A key's folder goes with them when nothing else is left in it.
  for (const fs::path& owner : owners) {
    std::error_code ignored;
    fs::remove(owner, ignored);
  }
}

void sweep_run_parts(const std::vector<KilledRunFolders::RunPart>& parts) {
  for (const KilledRunFolders::RunPart& part : parts) {
    std::error_code ec;
    fs::directory_iterator runs(part.runs, fs::directory_options::skip_permission_denied, ec);
    std::vector<fs::path> leftovers;
    for (; !ec && runs != fs::directory_iterator(); runs.increment(ec)) {
      const fs::path run = runs->path();
      if (is_uuid_text(run.filename().native()) && is_plain_directory(run) && is_plain_directory(run / part.part))
        leftovers.push_back(run / part.part);
    }
    for (const fs::path& folder : leftovers) remove_folder(folder);
  }
}

// A download's file is gone after every outcome of its install; one still there
// was cut off by a kill.
void sweep_connector_downloads(const ProfileLayout& profile) {
  std::error_code ec;
  fs::directory_iterator files(cloud::connector_downloads_dir(profile.root()),
                               fs::directory_options::skip_permission_denied, ec);
  std::vector<fs::path> leftovers;
  for (; !ec && files != fs::directory_iterator(); files.increment(ec)) {
    std::error_code status_ec;
    if (files->symlink_status(status_ec).type() == fs::file_type::regular &&
        cloud::is_connector_download_name(files->path().filename().native()))
      leftovers.push_back(files->path());
  }
  for (const fs::path& file : leftovers) {
    std::error_code removed;
    fs::remove(file, removed);
    if (removed) report_sweep_failure(file, removed);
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
  sweep_run_parts(killed_runs.run_parts);
  sweep_connector_downloads(runner.services().profile());
  sweep_temporary_files(runner.services().profile());
}

}  // namespace quillet::runner::automation_runner
