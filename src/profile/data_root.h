#pragma once
// The data root (the profile folder) and the fixed places inside it. The layout only
// builds paths: nothing here creates, inspects or removes files.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "lib/program_environment.h"
#include "lib/result.h"

namespace quillet {

// QUILLET_DATA_DIR when set (it must be absolute; it is used exactly as set), else
// "Quillet" in $XDG_DATA_HOME (when absolute) or in $HOME/.local/share, all from
// `environment`: the process resolves it once at start and keeps the result in its
// service context, so the root cannot change while the program runs.
// Errors: "quillet:localAppData|QUILLET_DATA_DIR must be absolute", or
// "quillet:localAppData" when no user data folder can be had.
Result<std::filesystem::path> resolve_data_root(const ProgramEnvironment& environment);

class ProfileLayout {
 public:
  explicit ProfileLayout(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path catalog_path() const { return at("data", "quillet.db"); }
  std::filesystem::path delete_recovery_dir() const { return at("data", "delete-recovery"); }
  std::filesystem::path relocation_recovery_dir() const { return at("data", "relocation-recovery"); }
  std::filesystem::path compound_recovery_dir() const { return at("data", "compound-recovery"); }
  std::filesystem::path copy_recovery_dir() const { return at("data", "copy-recovery"); }
  std::filesystem::path sidecar_republish_journal_path() const { return at("data", "sidecar-republish.json"); }
  std::filesystem::path thumbnails_dir() const { return at("cache", "thumbnails"); }
  std::filesystem::path automation_inputs_dir() const { return at("cache", "automation-inputs"); }
  std::filesystem::path automation_proxies_dir() const { return at("cache", "automation-proxies"); }
  std::filesystem::path destination_jobs_dir() const { return at("destination", "jobs"); }
  std::filesystem::path automation_runtime_dir() const { return at("automation", "runtime"); }
  std::filesystem::path automation_secrets_dir() const { return at("automation", "secrets"); }
  std::filesystem::path automation_profiles_dir() const { return at("automation", "profiles"); }
  std::filesystem::path connectors_dir() const { return at("automation", "connectors"); }
  std::filesystem::path browser_runs_dir() const { return at("automation", "browser-runs"); }
  std::filesystem::path profile_trash_dir() const { return at("automation", "profile-trash"); }

  // cache/thumbnails/<size>/<key>.jpg
  std::filesystem::path thumbnail_file_path(std::string_view key, std::uint32_t size) const;

 private:
  std::filesystem::path at(std::string_view a, std::string_view b) const { return root_ / a / b; }
  std::filesystem::path root_;
};

}  // namespace quillet
