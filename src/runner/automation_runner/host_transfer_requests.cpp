#include "runner/automation_runner/host_transfer_requests.h"

#include <algorithm>
#include <memory>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/automation_runner/runner_protocol.h"
#include "runner/automation_runner/runner_service.h"
#include "automation_secrets/secrets_store.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "services/services.h"
#include "transfer/host_transfer/profile_rules.h"
#include "transfer/host_transfer/upload_slots.h"
#include "transfer/host_transfer/uploads.h"

namespace quillet::runner::automation_runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHostTransferResult = "host_transfer_result";
constexpr std::string_view kMetadataCsvPurpose = "metadata_csv";

// The members of a request, checked for type and length; none when one is missing
// or out of its limits.
struct TransferRequestFields {
  std::string profile_id;
  std::string asset_id;
  std::string local_path;
  std::string remote_path;
  bool metadata_csv = false;
  bool account_root = false;
};

std::optional<std::string> transfer_bounded_text(const json::Value& request, std::string_view key,
                                                 std::size_t max_bytes) {
  const json::Value* found = request.find(key);
  const std::string* text = found ? found->if_string() : nullptr;
  if (!text || text->empty() || text->size() > max_bytes) return std::nullopt;
  return *text;
}

std::optional<TransferRequestFields> read_transfer_request(const json::Value& request) {
  TransferRequestFields fields;
  auto profile_id = transfer_bounded_text(request, "profileId", 100);
  auto asset_id = transfer_bounded_text(request, "assetId", 500);
  auto local_path = transfer_bounded_text(request, "localPath", 32'768);
  auto remote_path = transfer_bounded_text(request, "remotePath", 1'000);
  if (!profile_id || !asset_id || !local_path || !remote_path) return std::nullopt;
  fields.profile_id = std::move(*profile_id);
  fields.asset_id = std::move(*asset_id);
  fields.local_path = std::move(*local_path);
  fields.remote_path = std::move(*remote_path);
  const json::Value* purpose = request.find("purpose");
  fields.metadata_csv = purpose && purpose->is_string() && purpose->as_string() == kMetadataCsvPurpose;
  const json::Value* account_root = request.find("accountRoot");
  fields.account_root = account_root && account_root->is_bool() && account_root->as_bool();
  return fields;
}

// What the run was started with, copied under the runner lock so that the checks
// of the file itself run without it.
struct TransferRunScope {
  explicit TransferRunScope(std::stop_token cancel) : cancel(std::move(cancel)) {}

  RunMode mode = RunMode::login;
  std::optional<std::string> profile_id;
  std::optional<fs::path> csv_dir;
  std::optional<std::set<fs::path>> asset_files;
  std::stop_token cancel;
};

// Component by component: separators doubled or trailing, and "." steps, do not
// make another folder.
std::vector<std::string> folder_components(const fs::path& folder) {
  std::vector<std::string> parts;
  for (const fs::path& part : folder)
    if (!part.empty() && part.native() != ".") parts.push_back(part.native());
  return parts;
}

bool same_folder(const fs::path& a, const fs::path& b) { return folder_components(a) == folder_components(b); }

void answer_transfer_failure(AutomationRunnerService& runner, const std::string& key,
                             const std::string& request_id, std::string_view error) {
  send_to_runner_process(runner, key, protocol_failure(kHostTransferResult, request_id, error));
}

void run_transfer_worker(AutomationRunnerService& runner, const std::string& key, const std::string& request_id,
                         const TransferRequestFields& fields, const std::string& canonical_local,
                         const std::stop_token& run_cancel, const std::stop_token& stop) {
  // The upload ends with the run (its cancel, kill, time limit or end), and when the
  // runner is on its way out.
  std::stop_source upload;
  std::stop_callback run_ended(run_cancel, [&upload] { upload.request_stop(); });
  std::stop_callback runner_stopping(stop, [&upload] { upload.request_stop(); });
  Services& services = runner.services();
  const automation_secrets::SecretStore store = automation_secrets::secret_store(services);
  const transfer::host_transfer::UploadServices uploads{services.catalog(), store,
                                                        services.part<transfer::host_transfer::HostTransferSlots>()};
  const transfer::host_transfer::RunnerUploadContext context{
      upload.get_token(), [&runner, key](json::Value event) { run_connector_protocol(runner, key, std::move(event)); },
      fields.asset_id, fields.metadata_csv ? std::string(kMetadataCsvPurpose) : std::string()};
  const auto uploaded = transfer::host_transfer::run_host_transfer_upload(
      uploads, fields.profile_id, canonical_local, fields.remote_path, fields.account_root, context);
  if (!uploaded.ok()) return answer_transfer_failure(runner, key, request_id, uploaded.error());
  send_to_runner_process(
      runner, key,
      protocol_success(kHostTransferResult, request_id,
                       json::Object{{"bytes", uploaded->bytes}, {"remotePath", uploaded->remote_path}}));
}

}  // namespace

bool is_allowed_asset_file(RunMode mode, const std::optional<std::string>& run_profile_id,
                           std::string_view request_profile_id, const std::set<fs::path>* asset_files,
                           const fs::path& canonical_local) {
  return mode == RunMode::destination_run && run_profile_id && *run_profile_id == request_profile_id && asset_files &&
         !asset_files->empty() && asset_files->contains(canonical_local);
}

bool is_allowed_metadata_csv(const std::optional<fs::path>& transfer_csv_dir, const fs::path& canonical_local,
                             std::string_view remote_path) {
  return transfer_csv_dir && same_folder(canonical_local.parent_path(), *transfer_csv_dir) &&
         canonical_local.extension().native() == ".csv" && canonical_local.filename().native() == remote_path &&
         is_regular_file_quiet(canonical_local);
}

void handle_host_transfer_request(AutomationRunnerService& runner, const std::string& key, const json::Value& request) {
  const std::optional<std::string> request_id = protocol_request_id(request);
  if (!request_id) return;
  const std::string invalid = coded_error_code_only(err::automationHostTransferInvalid);
  std::optional<TransferRequestFields> fields = read_transfer_request(request);
  if (!fields || !transfer::host_transfer::is_safe_remote_path(fields->remote_path))
    return answer_transfer_failure(runner, key, *request_id, invalid);

  std::error_code ec;
  const fs::path canonical_local = fs::canonical(fs::path(fields->local_path), ec);
  if (ec)
    return answer_transfer_failure(runner, key, *request_id, coded_error_io(err::automationHostTransferInvalid, ec));

  std::optional<TransferRunScope> scope;
  {
    auto guard = runner.cell().lock.lock();
    const RunnerProcess* process = nullptr;
    if (guard)
      for (const RunnerProcess& candidate : runner.cell().state.processes)
        if (candidate.key == key) {
          process = &candidate;
          break;
        }
    if (process && process->host_transfer) {
      scope.emplace(process->cancel.get_token());
      scope->mode = process->mode;
      scope->profile_id = process->transfer_profile_id;
      scope->csv_dir = process->transfer_csv_dir;
      if (auto files = process->allowed_transfer_files.find(fields->asset_id);
          files != process->allowed_transfer_files.end())
        scope->asset_files = files->second;
    }
  }
  // Only the run's own profile, only an asset of its run document.
  if (!scope || scope->mode != RunMode::destination_run || scope->profile_id != fields->profile_id || !scope->asset_files)
    return answer_transfer_failure(runner, key, *request_id, invalid);
  // The account's root is open to the generated metadata file of a run that writes one.
  if (fields->account_root && !scope->csv_dir) return answer_transfer_failure(runner, key, *request_id, invalid);
  const bool allowed =
      fields->metadata_csv
          ? is_allowed_metadata_csv(scope->csv_dir, canonical_local, fields->remote_path)
          : is_allowed_asset_file(scope->mode, scope->profile_id, fields->profile_id, &*scope->asset_files,
                                  canonical_local);
  if (!allowed) return answer_transfer_failure(runner, key, *request_id, invalid);

  runner.spawn([&runner, key, request_id = *request_id, accepted = std::move(*fields),
                local = canonical_local.native(), cancel = scope->cancel](std::stop_token stop) {
    run_transfer_worker(runner, key, request_id, accepted, local, cancel, stop);
  });
}

}  // namespace quillet::runner::automation_runner
