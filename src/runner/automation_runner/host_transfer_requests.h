#pragma once
// A delivery connector's uploads through the host-transfer profile its run was
// started with: each request is checked against what the run may send, and an
// accepted one is carried out on a worker of its own that answers the connector.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "runner/automation_runner/run_mode.h"

namespace quillet::runner::automation_runner {

class AutomationRunnerService;

// A delivery run's own profile, and a file its run document lists for the asset.
bool is_allowed_asset_file(RunMode mode, const std::optional<std::string>& run_profile_id,
                           std::string_view request_profile_id, const std::set<std::filesystem::path>* asset_files,
                           const std::filesystem::path& canonical_local);
// A ".csv" file directly in the run's transfer-csv folder, sent under its own name.
bool is_allowed_metadata_csv(const std::optional<std::filesystem::path>& transfer_csv_dir,
                             const std::filesystem::path& canonical_local, std::string_view remote_path);

// Refusals are answered at once; an accepted request is answered by its worker.
void handle_host_transfer_request(AutomationRunnerService& runner, const std::string& key, const json::Value& request);

}  // namespace quillet::runner::automation_runner
