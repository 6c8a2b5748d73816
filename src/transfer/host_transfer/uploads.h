#pragma once
// One local file to a profile's FTP, FTPS or SFTP server, within an upload slot,
// for a connector run or for one item of a direct transfer job.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "automation_secrets/secrets_store.h"
#include "db/connection/catalog_connection.h"
#include "transfer/host_transfer/session.h"
#include "transfer/host_transfer/upload_slots.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::transfer::host_transfer {

struct HostTransferUploadResult {
  std::string remote_path;
  std::uint64_t bytes = 0;
};

// What every upload draws on: the catalog, the logins, the slot registry.
struct UploadServices {
  db::CatalogPool& pool;
  const automation_secrets::SecretStore& store;
  HostTransferSlots& slots;
  OpenTiming timing = {};
};

// The profile with its stored login; a missing login or empty password fails.
Result<HostTransferTarget> load_profile_and_login(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                                  std::string_view profile_id);

Result<HostTransferUploadResult> upload_over_ftp(const HostTransferTarget& target, int fd, const std::string& target_path,
                                                 std::uint64_t total, std::stop_token stop,
                                                 TransferProgressSink& sink, const OpenTiming& timing = {});
Result<HostTransferUploadResult> upload_over_ftps(const HostTransferTarget& target, int fd, const std::string& target_path,
                                                  std::uint64_t total, std::stop_token stop,
                                                  TransferProgressSink& sink, const OpenTiming& timing = {});
Result<HostTransferUploadResult> upload_over_sftp(const HostTransferTarget& target, int fd, const std::string& target_path,
                                                  std::uint64_t total, std::stop_token stop,
                                                  TransferProgressSink& sink, const OpenTiming& timing = {});

// A connector run's upload: its start and progress go to the run's event processing
// as if the connector had emitted them. `stop` ends it (a cancel of the run, the
// run's end or the program's).
struct RunnerUploadContext {
  RunnerUploadContext(std::stop_token stop, std::function<void(json::Value)> emit_event, std::string asset_id,
                      std::string purpose)
      : stop(std::move(stop)),
        emit_event(std::move(emit_event)),
        asset_id(std::move(asset_id)),
        purpose(std::move(purpose)) {}

  std::stop_token stop;
  std::function<void(json::Value)> emit_event;
  std::string asset_id;
  std::string purpose;  // "metadata_csv" for the run's generated metadata file
};

class RunnerTransferEvents final : public TransferProgressSink {
 public:
  RunnerTransferEvents(std::function<void(json::Value)> emit_event, std::string asset_id, bool metadata_csv);
  void upload_started() override;
  void transfer_progress(std::uint64_t sent, std::uint64_t total) override;

 private:
  std::function<void(json::Value)> emit_event_;
  std::string asset_id_;
  bool metadata_csv_;
};

// sent × 100 / total, rounded down and saturating; 100 for an empty file.
std::uint64_t transfer_percent(std::uint64_t sent, std::uint64_t total);

Result<HostTransferUploadResult> run_host_transfer_upload(const UploadServices& services, std::string_view profile_id,
                                                          const std::string& local_path, std::string_view remote_path,
                                                          bool account_root, const RunnerUploadContext& run);

// One item of a direct transfer job.
struct DirectUploadItem {
  std::string job_id;
  std::string item_id;
  std::string asset_id;
  std::uint64_t total_bytes = 0;
  // Set once the upload begins to send; read by the job's worker after the upload.
  std::shared_ptr<std::atomic<bool>> started;
  // Marks the item's row transferring as the upload begins to send: the job's
  // worker stores it through the same keeper as the item's end, so that a mark the
  // catalog refused can never land over that end.
  std::function<void()> mark_transferring;
};

inline constexpr std::string_view kDirectTransferProgressEvent = "direct-transfer-progress";

// Marks the item row transferring, records its counts and emits "direct-transfer-progress".
class DirectTransferItemProgress final : public TransferProgressSink {
 public:
  DirectTransferItemProgress(db::CatalogPool& pool, std::function<void(std::string_view, std::string_view)> emit,
                             DirectUploadItem item);
  void upload_started() override;
  void transfer_progress(std::uint64_t sent, std::uint64_t total) override;

 private:
  db::CatalogPool& pool_;
  std::function<void(std::string_view, std::string_view)> emit_;
  DirectUploadItem item_;
};

Result<HostTransferUploadResult> run_direct_transfer_upload(
    const UploadServices& services, std::function<void(std::string_view, std::string_view)> emit,
    std::string_view profile_id, const std::string& local_path, std::string_view remote_path,
    std::stop_token stop, const DirectUploadItem& item);

}  // namespace quillet::transfer::host_transfer
