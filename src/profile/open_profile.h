#pragma once
// Opening the profile at start-up: lock, recovery check, and when needed a backup,
// the upgrade marker, the catalog migration and the settings-file upgrade.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/file_io.h"
#include "lib/result.h"
#include "profile/profile_lock.h"

namespace quillet {

struct OpenProfileOptions {
  // How long the upgrade's connection waits on a locked catalog.
  std::chrono::milliseconds busy_timeout{5000};
  // Called at named points of an upgrade ("marker-written", "catalog-migrated",
  // "settings-upgraded"), for progress and for tests that stop an upgrade part-way.
  std::function<void(std::string_view stage)> on_stage;
  // Called once the lock is held, before any upgrade touches the profile: with no
  // other run of the profile alive, what an earlier one left running can be ended.
  std::function<void()> on_locked;
};

// Returns the held lock with the profile ready for use; on error nothing is held.
// An upgrade that stops after its marker was written leaves the marker behind, so
// every later open refuses the profile until the backup named in it is restored.
// The upgrade's durable steps (backup, marker, settings file, the marker's removal)
// go through `io`.
Result<ProfileLock> open_profile(FileIo& io, const std::filesystem::path& profile_dir,
                                 const OpenProfileOptions& options = {});

// Brings an older `settings.json` to format 1 (FormatVersion set, the retired
// `updateChannel` of the cloud switches removed); a missing file or a current one
// is left alone. The new file replaces the old one through `io`.
Status upgrade_settings_file(FileIo& io, const std::filesystem::path& settings_path);

// The message the shell shows when opening fails: the translated sentence of the
// error's code (English when the profile's settings say "en", Ukrainian otherwise),
// a blank line, the profile folder and the error's detail.
std::string translate_startup_error(const std::filesystem::path& profile_dir,
                                    std::string_view error_text);

}  // namespace quillet
