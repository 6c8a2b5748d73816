#pragma once
// The data root (the profile folder) and the fixed places inside it. The path
// functions only build paths: nothing here creates, inspects or removes files.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "lib/result.h"

namespace quillet {

// QUILLET_DATA_DIR when set (it must be absolute; it is used exactly as set), else
// "Quillet" in $XDG_DATA_HOME (when absolute) or in $HOME/.local/share. The first
// success is kept for the life of the process; a failure is not kept.
// Errors: "quillet:localAppData|QUILLET_DATA_DIR must be absolute", or
// "quillet:localAppData" when no user data folder can be had.
Result<std::filesystem::path> data_root_dir();

// Each returns the data root's error unchanged, otherwise the path below the root.
Result<std::filesystem::path> catalog_path();             // data/quillet.db
Result<std::filesystem::path> delete_recovery_dir();      // data/delete-recovery
Result<std::filesystem::path> relocation_recovery_dir();  // data/relocation-recovery
Result<std::filesystem::path> compound_recovery_dir();    // data/compound-recovery
Result<std::filesystem::path> thumbnails_dir();           // cache/thumbnails
Result<std::filesystem::path> automation_inputs_dir();    // cache/automation-inputs
Result<std::filesystem::path> automation_proxies_dir();   // cache/automation-proxies
Result<std::filesystem::path> destination_jobs_dir();     // destination/jobs
Result<std::filesystem::path> automation_runtime_dir();   // automation/runtime
Result<std::filesystem::path> automation_secrets_dir();   // automation/secrets
Result<std::filesystem::path> automation_profiles_dir();  // automation/profiles
Result<std::filesystem::path> connectors_dir();           // automation/connectors
Result<std::filesystem::path> browser_runs_dir();         // automation/browser-runs
Result<std::filesystem::path> profile_trash_dir();        // automation/profile-trash

// cache/thumbnails/<size>/<key>.jpg
Result<std::filesystem::path> thumbnail_file_path(std::string_view key, std::uint32_t size);

// Test-only: forgets the stored data root so the next call resolves it again.
// Never call this from program code: the root must not change while it runs.
void reset_data_root_for_tests();

}  // namespace quillet
