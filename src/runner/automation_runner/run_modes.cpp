#include "runner/automation_runner/run_modes.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/automation_runner/metadata_job_run.h"
#include "runner/automation_runner/runner_service.h"
#include "runner/gemini_accounts/account_rules.h"
#include "automation_secrets/secrets_store.h"
#include "connectors/browser_profiles.h"
#include "connectors/registry.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManualLoginCapability = "manual-login-v1";
constexpr std::string_view kAccountIdentityCapability = "destination-account-identity-v1";
constexpr std::string_view kDestinationKind = "destination";
constexpr std::size_t kMaxAllowListAssetIdBytes = 500;

// Metadata job states from which a connector run may start.
constexpr std::string_view kRunnableAutomationStates[] = {"ready", "ready_with_errors", "validation_failed",
                                                          "validated_with_errors"};

// A login run's own diagnostics folder inside the profile folder, new every run.
fs::path login_diagnostics_dir(const fs::path& profile_dir) {
  return profile_dir / "diagnostics" / ("login-" + new_uuid_v4_hex());
}

Result<AutomationRunnerStatus> start_login_request(AutomationRunnerService& runner,
                                                   models::ResolvedConnector connector, fs::path profile_dir,
                                                   std::optional<std::string> account_id) {
  ConnectorRunRequest request;
  request.mode = RunMode::login;
  request.connector = std::move(connector);
  request.diagnostics_dir = login_diagnostics_dir(profile_dir);
  request.profile_dir = std::move(profile_dir);
  request.account_id = std::move(account_id);
  return start_connector_run_with_new_id(runner, request);
}

Status require_login_capability(const models::ResolvedConnector& connector) {
  if (!connectors::manifest_has_capability(connector, kManualLoginCapability))
    return fail_code_only(err::automationLoginNotSupported);
  return {};
}

// What the allow-list takes of a delivery run document: each asset's id and the
// files it names. Keys beside them are the document's business, not the list's;
// no record is read in a list form.
struct AllowListAsset {
  std::string asset_id;
  json::Value files;     // {role: {"path": ...}}; any other shape names no file
  json::Value releases;  // [{"file": {"path": ...}}]; likewise
};
QUILLET_JSON_RECORD(AllowListAsset);

// Its assets are read one by one, in order: what the first bad one lacks is the
// error, as when a missing file comes before a bad id.
struct AllowListDocument {
  std::vector<json::Value> assets;
};
QUILLET_JSON_RECORD(AllowListDocument);

// A file entry; one that is no object, or whose path is no text, names no file.
struct AllowListFile {
  std::optional<std::string> path;
};
QUILLET_JSON_RECORD(AllowListFile);

struct AllowListRelease {
  std::optional<AllowListFile> file;
};
QUILLET_JSON_RECORD(AllowListRelease);

QUILLET_JSON_RECORD_DEFINE_WITH(AllowListAsset, record_options().no_array_form(),
    field<&Self::asset_id>("assetId"),
    field<&Self::files>("files").defaulted(),
    field<&Self::releases>("releases").defaulted());

QUILLET_JSON_RECORD_DEFINE_WITH(AllowListDocument, record_options().no_array_form(),
    field<&Self::assets>("assets"));

QUILLET_JSON_RECORD_DEFINE_WITH(AllowListFile, record_options().no_array_form(),
    field<&Self::path>("path"));

QUILLET_JSON_RECORD_DEFINE_WITH(AllowListRelease, record_options().no_array_form(),
    field<&Self::file>("file"));

// The canonical absolute form of a file a run document names; a path that does not
// resolve (a missing file, a broken link) fails the whole read.
Status add_allowed_file(const std::optional<std::string>& path, std::set<fs::path>& files) {
  if (!path) return {};
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(*path), ec);
  if (ec) return fail_coded(err::automationJobNotRunnable, path_error_text(fs::path(*path), ec));
  files.insert(std::move(resolved));
  return {};
}

Result<std::set<fs::path>> asset_allowed_files(const AllowListAsset& asset) {
  std::set<fs::path> files;
  if (const json::Object* members = asset.files.if_object()) {
    for (const auto& member : *members)
      if (auto file = json::from_value<AllowListFile>(member.second)) QTRY(add_allowed_file(file->path, files));
  }
  if (const json::Array* releases = asset.releases.if_array()) {
    for (const json::Value& item : *releases) {
      auto release = json::from_value<AllowListRelease>(item);
      if (release && release->file) QTRY(add_allowed_file(release->file->path, files));
    }
  }
  return files;
}

bool has_proxy_file(const AutomationJobItem& item) { return item.proxy_path.has_value(); }

Status require_runnable_automation_job(const AutomationJob& job) {
  const bool state_ok = std::find(std::begin(kRunnableAutomationStates), std::end(kRunnableAutomationStates),
                                  job.state) != std::end(kRunnableAutomationStates);
  if (!state_ok || !job.connector_version || !std::any_of(job.items.begin(), job.items.end(), has_proxy_file))
    return fail_code_only(err::automationJobNotRunnable);
  return {};
}

}  // namespace

Result<fs::path> automation_job_dir(const ProfileLayout& profile, std::string_view job_id) {
  // The id names a folder: only a UUID can name no other place.
  if (!is_uuid_text(job_id)) return fail_code_only(err::automationJobNotRunnable);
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
  auto list = json::from_value<AllowListDocument>(*document);
  if (!list) return fail_code_only(err::automationJobNotRunnable);

  AllowedTransferFiles allowed;
  for (const json::Value& element : list->assets) {
    auto asset = json::from_value<AllowListAsset>(element);
    if (!asset || asset->asset_id.empty() || asset->asset_id.size() > kMaxAllowListAssetIdBytes)
      return fail_code_only(err::automationJobNotRunnable);
    // A later element of the same asset replaces the earlier one.
    allowed.insert_or_assign(asset->asset_id, QTRY(asset_allowed_files(*asset)));
  }
  return allowed;
}

Result<AutomationRunnerStatus> start_runner_job(AutomationRunnerService& runner, const std::string& job_id) {
  Services& services = runner.services();
  std::lock_guard one_start(runner.job_start_lock());
  const AutomationRunnerStatus snapshot = QTRY(runner_status_snapshot(runner));
  if (snapshot.active) return fail_code_only(err::automationAlreadyRunning);
  const AutomationJob job = QTRY(db::require_automation_job(services.catalog(), job_id));
  QTRY(require_runnable_automation_job(job));
  models::ResolvedConnector connector =
      QTRY(connectors::load_installed_connector(services, job.connector_id, *job.connector_version));
  // Gemini web jobs run through the Gemini run service, lane by lane.
  if (connector.id == kGeminiWebConnector) return fail_code_only(err::automationJobNotRunnable);
  const fs::path job_dir = QTRY(automation_job_dir(services.profile(), job_id));
  const fs::path job_path = job_dir / "job.json";
  if (!is_regular_file_quiet(job_path)) return fail_coded(err::automationJobNotRunnable, "job.json missing");
  // Everything that can refuse the start comes before the reset, which is the run's
  // claim: a missing key, an unusable profile folder, a Node that cannot run, a
  // runner that does not admit the run or a program on its way out must not cost
  // the job its stored results, its state or its error.
  fs::path profile_dir = QTRY(connectors::automation_profile_dir(services.profile(), connector.id));
  auto extra = QTRY(automation_secrets::secret_env_for_connector(automation_secrets::secret_store(services),
                                                                 connector.id));
  if (runner.stopping() || services.exiting()) return fail_code_only(err::automationPreparationCancelled);

  ConnectorRunRequest request;
  request.mode = RunMode::job;
  request.connector = std::move(connector);
  request.profile_dir = std::move(profile_dir);
  request.diagnostics_dir = job_dir / "diagnostics";
  request.job_id = job_id;
  request.job_path = job_path;
  request.extra_variable = std::move(extra);
  // Only the starting thread, which runs the claim, reads it.
  const auto claimed = std::make_shared<bool>(false);
  request.owner = metadata_job_owner(services, job_id, claimed);
  auto started = start_connector_run_with_new_id(runner, request);
  // Refused before its claim, the start left the job as it was.
  if (started.ok() || !*claimed) return started;
  const bool lacks_proxy = !std::all_of(job.items.begin(), job.items.end(), has_proxy_file);
  // The start's own error is what the caller learns; a restore refused is kept.
  restore_unstarted_metadata_job(services, job_id, lacks_proxy ? "ready_with_errors" : "ready",
                                 std::string(started.error()));
  return started;
}

Result<AutomationRunnerStatus> start_connector_login_run(AutomationRunnerService& runner,
                                                         const std::string& connector_id) {
  Services& services = runner.services();
  models::ResolvedConnector connector = QTRY(connectors::load_active_connector(services, connector_id));
  // The Gemini web connector signs in per account, through start_gemini_login_run.
  if (connector_id == kGeminiWebConnector) return fail_code_only(err::geminiAccountRequired);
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
    return fail_code_only(err::destinationAccountConnectorMismatch);
  QTRY(require_login_capability(connector));
  // With the identity capability the run checks which remote account signed in.
  std::optional<std::string> identity_account;
  if (connectors::manifest_has_capability(connector, kAccountIdentityCapability)) identity_account = account.id;
  fs::path profile_dir = QTRY(connectors::account_profile_dir(services.profile(), connector.id, account.id));
  return start_login_request(runner, std::move(connector), std::move(profile_dir), std::move(identity_account));
}

}  // namespace quillet::runner::automation_runner
