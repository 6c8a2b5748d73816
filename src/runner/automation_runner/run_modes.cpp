#include "runner/automation_runner/run_modes.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/automation_result/validation.h"
#include "runner/automation_runner/runner_service.h"
#include "runner/gemini_accounts/account_rules.h"
#include "automation_secrets/secrets_store.h"
#include "connectors/browser_profiles.h"
#include "connectors/registry.h"
#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_queue.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "services/services.h"
#include "transfer/host_transfer/transfer_connector.h"

namespace quillet::runner::automation_runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManualLoginCapability = "manual-login-v1";
constexpr std::string_view kAccountIdentityCapability = "destination-account-identity-v1";
constexpr std::string_view kDestinationKind = "destination";
constexpr std::string_view kDestinationRunMode = "destination_run";
constexpr std::size_t kMaxAllowListAssetIdBytes = 500;

// States from which a delivery job may be started (again).
constexpr std::string_view kRunnableDestinationStates[] = {"queued", "failed", "blocked", "interrupted"};
// Metadata job states from which a connector run may start.
constexpr std::string_view kRunnableAutomationStates[] = {"ready", "ready_with_errors", "validation_failed",
                                                          "validated_with_errors"};

Error run_modes_code_only(ErrorCode code) { return Error{coded_error_code_only(code)}; }

bool is_busy_refusal(std::string_view error) {
  return error == coded_error_code_only(err::automationAlreadyRunning);
}

// The start found the delivery job no longer in the state it was checked in (a
// cancel, or another start, came in between): the row belongs to whoever changed it.
bool is_missed_claim(std::string_view error) {
  return error == coded_error(err::destinationJobNotRunnable, "job state changed");
}

// A login run's own diagnostics folder inside the profile folder, new every run.
fs::path login_diagnostics_dir(const fs::path& profile_dir) {
  return profile_dir / "diagnostics" / ("login-" + new_uuid_v4_hex());
}

Result<AutomationRunnerStatus> start_login_request(AutomationRunnerService& runner,
                                                   models::ResolvedConnector connector, fs::path profile_dir,
                                                   std::optional<std::string> account_id) {
  ConnectorRunRequest request;
  request.mode = "login";
  request.connector = std::move(connector);
  request.diagnostics_dir = login_diagnostics_dir(profile_dir);
  request.profile_dir = std::move(profile_dir);
  request.account_id = std::move(account_id);
  return start_connector_run_with_new_id(runner, request);
}

Status require_login_capability(const models::ResolvedConnector& connector) {
  if (!connectors::manifest_has_capability(connector, kManualLoginCapability))
    return run_modes_code_only(err::automationLoginNotSupported);
  return {};
}

// The canonical absolute form of a file a run document names; a path that does not
// resolve (a missing file, a broken link) fails the whole read.
Status add_allowed_file(const json::Value& holder, std::set<fs::path>& files) {
  const json::Value* path = holder.find("path");
  if (!path || !path->is_string()) return {};
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(path->as_string()), ec);
  if (ec) return fail_coded(err::automationJobNotRunnable, path_error_text(fs::path(path->as_string()), ec));
  files.insert(std::move(resolved));
  return {};
}

Result<std::set<fs::path>> asset_allowed_files(const json::Value& asset) {
  std::set<fs::path> files;
  if (const json::Value* members = asset.find("files"); members && members->is_object()) {
    for (const auto& member : members->as_object())
      if (member.second.is_object()) QTRY(add_allowed_file(member.second, files));
  }
  if (const json::Value* releases = asset.find("releases"); releases && releases->is_array()) {
    for (const json::Value& release : releases->as_array()) {
      const json::Value* file = release.is_object() ? release.find("file") : nullptr;
      if (file && file->is_object()) QTRY(add_allowed_file(*file, files));
    }
  }
  return files;
}

bool has_proxy_file(const AutomationJobItem& item) { return item.proxy_path.has_value(); }

Status require_runnable_automation_job(const AutomationJob& job) {
  const bool state_ok = std::find(std::begin(kRunnableAutomationStates), std::end(kRunnableAutomationStates),
                                  job.state) != std::end(kRunnableAutomationStates);
  if (!state_ok || !job.connector_version || !std::any_of(job.items.begin(), job.items.end(), has_proxy_file))
    return run_modes_code_only(err::automationJobNotRunnable);
  return {};
}

// The busy pre-check: spares the work of a start the admission rule would refuse.
Status precheck_destination_runner(AutomationRunnerService& runner, const std::string& destination_id) {
  auto guard = runner.cell().lock.lock();
  if (!guard || !destination_run_admissible(runner.cell().state, destination_id))
    return run_modes_code_only(err::automationAlreadyRunning);
  return {};
}

Result<models::ResolvedConnector> resolve_destination_connector(Services& services,
                                                                const models::DestinationJob& job) {
  if (transfer::host_transfer::parse_host_transfer_connector_id(job.connector_id))
    return transfer::host_transfer::resolve_host_transfer_connector(services.catalog(), services.profile(),
                                                                    job.connector_id, job.connector_version);
  return connectors::load_installed_connector(services, job.connector_id, job.connector_version);
}

// Steps before the process start: every refusal here leaves the job row as it is.
Result<ConnectorRunRequest> build_destination_request(AutomationRunnerService& runner,
                                                      const models::DestinationJob& job) {
  Services& services = runner.services();
  const DeliveryHooks& delivery = runner.hooks().delivery;
  QTRY(precheck_destination_runner(runner, job.destination_id));
  if (std::find(std::begin(kRunnableDestinationStates), std::end(kRunnableDestinationStates), job.state) ==
      std::end(kRunnableDestinationStates))
    return run_modes_code_only(err::destinationJobNotRunnable);
  // Without the delivery side there is no transfer set up for any job.
  if (!delivery.check_destination_connector || !delivery.check_destination_job_runnable)
    return run_modes_code_only(err::destinationTransferNotConfigured);
  std::optional<std::string> transfer_profile = QTRY(delivery.check_destination_connector(job));
  models::ResolvedConnector connector = QTRY(resolve_destination_connector(services, job));
  if (connector.kind != kDestinationKind || connector.destination_id != job.destination_id)
    return run_modes_code_only(err::destinationConnectorWrongKind);
  if (!connectors::manifest_has_operation(connector, job.operation))
    return run_modes_code_only(err::destinationOperationUnsupported);
  QTRY(delivery.check_destination_job_runnable(job));
  if (!job.run_path) return run_modes_code_only(err::destinationJobNotRunnable);
  if (!is_regular_file_quiet(fs::path(*job.run_path)))
    return fail_coded(err::destinationJobNotRunnable, "run.json missing");
  if (!job.diagnostics_dir) return run_modes_code_only(err::destinationJobNotRunnable);
  fs::path profile_dir = QTRY(connectors::account_profile_dir(services.profile(), connector.id, job.account_id));
  auto extra = QTRY(automation_secrets::secret_env_for_connector(automation_secrets::secret_store(services),
                                                                 connector.id));

  ConnectorRunRequest request;
  request.mode = std::string(kDestinationRunMode);
  request.connector = std::move(connector);
  request.profile_dir = std::move(profile_dir);
  request.diagnostics_dir = fs::path(*job.diagnostics_dir);
  request.job_id = job.id;
  request.job_path = fs::path(*job.run_path);
  request.extra_variable = std::move(extra);
  request.transfer_profile_id = std::move(transfer_profile);
  request.account_id = job.account_id;
  // The start claims the job only from the state checked above, so a cancel that
  // came in meanwhile is not revived.
  request.claim_from_state = job.state;
  return request;
}

// Marks a job whose start failed "failed" with the error, but only while it is
// still where the caller left it: in `checked_state`, or (after a start that may
// have claimed it) "starting". A cancel that came in meanwhile keeps its row. False
// when the job had moved on; a failed write counts as done, as every write of a
// failure is best effort.
bool mark_destination_start_failed(db::Catalog catalog, const std::string& job_id, std::string_view checked_state,
                                   const std::string& error, bool after_start) {
  std::vector<std::string_view> expected{checked_state};
  if (after_start) expected.push_back("starting");
  auto marked = db::set_destination_job_state_if(catalog, job_id, expected, "failed", error);
  return !marked.ok() || *marked;
}

// prepare_destination_run; `marked_failed` tells whether it marked the job failed.
Result<AutomationRunnerStatus> run_destination_job(AutomationRunnerService& runner, const std::string& job_id,
                                                   bool& marked_failed) {
  marked_failed = false;
  Services& services = runner.services();
  std::optional<models::DestinationJob> job = QTRY(db::load_destination_job(services.catalog(), job_id));
  if (!job) return run_modes_code_only(err::destinationJobNotFound);
  const ConnectorRunRequest request = QTRY(build_destination_request(runner, *job));
  auto started = start_connector_run_with_new_id(runner, request);
  if (started.ok()) return started;
  const std::string error(started.error());
  if (!is_busy_refusal(error) && !is_missed_claim(error))
    marked_failed = mark_destination_start_failed(services.catalog(), job_id, job->state, error, true);
  return started;
}

}  // namespace

Result<fs::path> automation_job_dir(const ProfileLayout& profile, std::string_view job_id) {
  // The id names a folder: only a UUID can name no other place.
  if (!is_uuid_text(job_id)) return run_modes_code_only(err::automationJobNotRunnable);
  return profile.automation_inputs_dir() / std::string(job_id);
}

Result<AllowedTransferFiles> load_run_allowed_files(const fs::path& run_path) {
  // The run folder is the connector's too: only the regular file the program wrote
  // is read, never something put in its place.
  std::string text;
  if (const int error = read_whole_file(run_path, text, nullptr, PrefixReadRule::regular_file_no_follow); error != 0)
    return fail_coded(err::automationJobNotRunnable, path_to_text(run_path) + ": " + read_failure_text(error));
  auto document = json::parse_json_value(text);
  if (!document.ok()) return fail_coded(err::automationJobNotRunnable, document.error());
  const json::Value* assets = document->is_object() ? document->find("assets") : nullptr;
  if (!assets || !assets->is_array()) return run_modes_code_only(err::automationJobNotRunnable);

  AllowedTransferFiles allowed;
  for (const json::Value& asset : assets->as_array()) {
    const json::Value* id = asset.is_object() ? asset.find("assetId") : nullptr;
    if (!id || !id->is_string() || id->as_string().empty() || id->as_string().size() > kMaxAllowListAssetIdBytes)
      return run_modes_code_only(err::automationJobNotRunnable);
    // A later element of the same asset replaces the earlier one.
    allowed.insert_or_assign(id->as_string(), QTRY(asset_allowed_files(asset)));
  }
  return allowed;
}

Result<AutomationRunnerStatus> start_runner_job(AutomationRunnerService& runner, const std::string& job_id) {
  Services& services = runner.services();
  std::lock_guard one_start(runner.job_start_lock());
  const AutomationRunnerStatus snapshot = QTRY(runner_status_snapshot(runner));
  if (snapshot.active) return run_modes_code_only(err::automationAlreadyRunning);
  const AutomationJob job = QTRY(db::require_automation_job(services.catalog(), job_id));
  QTRY(require_runnable_automation_job(job));
  models::ResolvedConnector connector =
      QTRY(connectors::load_installed_connector(services, job.connector_id, *job.connector_version));
  // Gemini web jobs run through the Gemini run service, lane by lane.
  if (connector.id == kGeminiWebConnector) return run_modes_code_only(err::automationJobNotRunnable);
  const fs::path job_dir = QTRY(automation_job_dir(services.profile(), job_id));
  const fs::path job_path = job_dir / "job.json";
  if (!is_regular_file_quiet(job_path)) return fail_coded(err::automationJobNotRunnable, "job.json missing");
  // Everything that can refuse the start comes before the reset: a missing key or an
  // unusable profile folder must not cost the job its stored results.
  fs::path profile_dir = QTRY(connectors::automation_profile_dir(services.profile(), connector.id));
  auto extra = QTRY(automation_secrets::secret_env_for_connector(automation_secrets::secret_store(services),
                                                                 connector.id));
  QTRY(automation_result::reset_automation_results(services.catalog(), services.profile(), job_id));
  QTRY(db::set_automation_job_state(services.catalog(), job_id, "starting", std::nullopt));

  ConnectorRunRequest request;
  request.mode = "job";
  request.connector = std::move(connector);
  request.profile_dir = std::move(profile_dir);
  request.diagnostics_dir = job_dir / "diagnostics";
  request.job_id = job_id;
  request.job_path = job_path;
  request.extra_variable = std::move(extra);
  auto started = start_connector_run_with_new_id(runner, request);
  if (started.ok()) return started;
  const bool lacks_proxy = !std::all_of(job.items.begin(), job.items.end(), has_proxy_file);
  // The start's own error is what the caller learns; a failed restore adds nothing to it.
  (void)db::set_automation_job_state(services.catalog(), job_id, lacks_proxy ? "ready_with_errors" : "ready",
                                     std::string(started.error()));
  return started;
}

Result<AutomationRunnerStatus> start_connector_login_run(AutomationRunnerService& runner,
                                                         const std::string& connector_id) {
  Services& services = runner.services();
  models::ResolvedConnector connector = QTRY(connectors::load_active_connector(services, connector_id));
  // The Gemini web connector signs in per account, through start_gemini_login_run.
  if (connector_id == kGeminiWebConnector) return run_modes_code_only(err::geminiAccountRequired);
  QTRY(require_login_capability(connector));
  fs::path profile_dir = QTRY(connectors::automation_profile_dir(services.profile(), connector.id));
  return start_login_request(runner, std::move(connector), std::move(profile_dir), std::nullopt);
}

Result<AutomationRunnerStatus> start_gemini_login_run(AutomationRunnerService& runner, const std::string& account_id) {
  Services& services = runner.services();
  QTRY(gemini_accounts::require_usable_gemini_account(services.catalog(), account_id));
  models::ResolvedConnector connector =
      QTRY(connectors::load_active_connector(services, std::string(kGeminiWebConnector)));
  QTRY(require_login_capability(connector));
  fs::path profile_dir = QTRY(connectors::account_profile_dir(services.profile(), connector.id, account_id));
  // A login is never a lane: no lane account and no account id.
  return start_login_request(runner, std::move(connector), std::move(profile_dir), std::nullopt);
}

Result<AutomationRunnerStatus> start_account_login_run(AutomationRunnerService& runner, const std::string& account_id,
                                                       const std::string& connector_id) {
  Services& services = runner.services();
  const models::StockAccount account = QTRY(db::require_usable_account(services.catalog(), account_id));
  models::ResolvedConnector connector = QTRY(connectors::load_active_connector(services, connector_id));
  if (connector.kind != kDestinationKind || connector.destination_id != account.destination_id)
    return run_modes_code_only(err::destinationAccountConnectorMismatch);
  QTRY(require_login_capability(connector));
  // With the identity capability the run checks which remote account signed in.
  std::optional<std::string> identity_account;
  if (connectors::manifest_has_capability(connector, kAccountIdentityCapability)) identity_account = account.id;
  fs::path profile_dir = QTRY(connectors::account_profile_dir(services.profile(), connector.id, account.id));
  return start_login_request(runner, std::move(connector), std::move(profile_dir), std::move(identity_account));
}

Result<AutomationRunnerStatus> prepare_destination_run(AutomationRunnerService& runner, const std::string& job_id) {
  bool marked_failed = false;
  return run_destination_job(runner, job_id, marked_failed);
}

Result<AutomationRunnerStatus> start_next_destination_job(AutomationRunnerService& runner) {
  Services& services = runner.services();
  const AutomationRunnerStatus snapshot = QTRY(runner_status_snapshot(runner));
  auto queue_guard = runner.queue_lock().lock();
  if (!queue_guard) return run_modes_code_only(err::automationRunnerStart);
  if (snapshot.active && snapshot.mode != kDestinationRunMode) return snapshot;
  const models::DestinationQueueState queue = QTRY(db::get_destination_queue_state(services.catalog()));
  if (queue.paused) return snapshot;
  const std::vector<std::string> queued = QTRY(db::list_queued_destination_job_ids(services.catalog()));

  for (const std::string& job_id : queued) {
    bool marked_failed = false;
    auto started = run_destination_job(runner, job_id, marked_failed);
    if (started.ok()) continue;
    const std::string error(started.error());
    // Busy: the job waits for a later pass. Missed claim: someone else moved it.
    if (is_busy_refusal(error) || is_missed_claim(error)) continue;
    // A refusal before the start leaves the row to the pass, which listed it queued;
    // a job cancelled since then is no failure of the queue.
    if (!marked_failed && !mark_destination_start_failed(services.catalog(), job_id, "queued", error, false))
      continue;
    const AutomationRunnerStatus now = QTRY(runner_status_snapshot(runner));
    emit_runner_event(services, now,
                      json::Object{{"type", json::Value("destination_queue_job_failed")},
                                   {"jobId", json::Value(job_id)},
                                   {"message", json::Value(error)}});
  }
  return runner_status_snapshot(runner);
}

}  // namespace quillet::runner::automation_runner
