#include "runner/automation_runner/startup_sweep.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "runner/automation_runner/runner_service.h"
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

void sweep_session_folders(AutomationRunnerService& runner) {
  const fs::path runs = runner.services().profile().browser_runs_dir();
  std::error_code ec;
  fs::directory_iterator entries(runs, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;  // no browser run ever: nothing to sweep
  std::vector<fs::path> owners;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path owner = entries->path();
    const std::string key = owner.filename().string();
    if (!is_uuid_text(key) || !is_plain_directory(owner) || !is_plain_directory(owner / "session")) continue;
    if (runner_process_status(runner, key)) continue;  // still serving its run
    owners.push_back(owner);
  }
  for (const fs::path& owner : owners) {
    std::error_code removed;
    fs::remove_all(owner / "session", removed);
    if (removed) {
      report_sweep_failure(owner / "session", removed);
      continue;
    }
    // Its key's folder goes with it when nothing else is left in it.
    std::error_code ignored;
    fs::remove(owner, ignored);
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

void sweep_after_kill(AutomationRunnerService& runner) {
  sweep_session_folders(runner);
  sweep_temporary_files(runner.services().profile());
}

}  // namespace quillet::runner::automation_runner
