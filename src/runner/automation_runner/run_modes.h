#pragma once
// How the runner's own kinds of connector run are prepared before their process
// starts: metadata jobs and the three login runs, the files a delivery run may
// upload and the folder of a metadata job. Delivery runs are prepared by the
// delivery side, browser sessions and batches by browser_sessions.h.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/automation/runner_records.h"
#include "profile/data_root.h"

namespace quillet::runner::automation_runner {

class AutomationRunnerService;

// asset id -> canonical paths of the files the run document lists for it.
using AllowedTransferFiles = std::map<std::string, std::set<std::filesystem::path>>;

// cache/automation-inputs/{jobId}, the id text as given; the id must be a UUID.
Result<std::filesystem::path> automation_job_dir(const ProfileLayout& profile, std::string_view job_id);
// The host-transfer allow-list of a delivery run document.
Result<AllowedTransferFiles> load_run_allowed_files(const std::filesystem::path& run_path);

// A prepared metadata job of an installed connector (not gemini-web).
Result<AutomationRunnerStatus> start_runner_job(AutomationRunnerService& runner, const std::string& job_id);

Result<AutomationRunnerStatus> start_connector_login_run(AutomationRunnerService& runner,
                                                         const std::string& connector_id);
Result<AutomationRunnerStatus> start_gemini_login_run(AutomationRunnerService& runner, const std::string& account_id);
Result<AutomationRunnerStatus> start_account_login_run(AutomationRunnerService& runner, const std::string& account_id,
                                                       const std::string& connector_id);

}  // namespace quillet::runner::automation_runner
