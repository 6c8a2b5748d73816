/*
 * Sends one local file to a profile's server and reports its progress to a sink that depends on
 * who asked. Both entry points, one for connector runs and one for direct transfer jobs, pass
 * through prepare_and_upload(), which validates, loads the login, waits for a slot, opens the file
 * and picks the protocol. They differ in the sink they supply through a callback, called once the
 * file is open. The stop token goes along the whole way, so waiting for a slot, connecting and
 * copying are all given the means to end early.
 */
#include "transfer/host_transfer/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "db/direct_transfer/direct_transfer_jobs.h"
#include "transfer/host_transfer/ftp_session.h"
#include "transfer/host_transfer/profile_rules.h"
#include "transfer/host_transfer/profiles.h"
#include "lib/errors.h"
#include "lib/json/write.h"
#include "platform/unique_fd.h"

namespace quillet::transfer::host_transfer {
namespace {

using models::TransferProtocol;

std::string invalid_upload() { return coded_error_code_only(err::automationHostTransferInvalid); }

// Checks, profile, target path, slot and file; then the protocol's procedure.
Result<HostTransferUploadResult> prepare_and_upload(const UploadServices& services, std::string_view profile_id,
                                                    const std::string& local_path, std::string_view remote_path,
                                                    bool account_root, const std::stop_token& stop,
                                                    const std::function<TransferProgressSink&(std::uint64_t)>& sink_for) {
  // The file is checked first, so a missing file or a folder fails before the catalog, the login
  // or a slot is touched. stat follows symbolic links, so a link to a regular file passes. The
  // size read here is the total given to the sink and the transfer.
  struct stat info {};
  const bool regular = ::stat(local_path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  if (!regular || !is_safe_remote_path(remote_path)) return fail(invalid_upload());
  const std::uint64_t total = static_cast<std::uint64_t>(info.st_size);
  const HostTransferTarget target = QTRY(load_profile_and_login(services.pool, services.store, profile_id));
  const std::string& folder = target.profile.remote_directory;
  // With the folder "in/new", "a.jpg" becomes "in/new/a.jpg"; with account_root or without a
  // folder it stays "a.jpg".
  const std::string target_path =
      account_root || folder.empty() ? std::string(remote_path) : folder + "/" + std::string(remote_path);
  // The joined path is checked again, because the folder from the profile wasn't part of the first
  // check.
  if (!is_safe_remote_path(target_path)) return fail(invalid_upload());
  // Held until this function returns, by success or failure. The slot is keyed by the joined path,
  // so two requests for the same remote file of a profile wait for each other. As it is declared
  // before the file, it is freed after the descriptor is closed.
  const HostTransferSlot slot = QTRY(services.slots.acquire(profile_id, target_path, target.profile.host, stop));
  // Opened only after the wait, so queued uploads hold no descriptor. O_CLOEXEC keeps it from
  // passing to programs started meanwhile.
  platform::UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail_coded(err::automationHostTransferInvalid, io_error_to_string(errno));
  // Asked for once, after the steps that can fail locally, so those failures leave no sink behind.
  TransferProgressSink& sink = sink_for(total);
  switch (target.profile.protocol) {
    case TransferProtocol::Ftp:
      return upload_over_ftp(target, file.get(), target_path, total, stop, sink, services.timing);
    case TransferProtocol::FtpsExplicit:
      return upload_over_ftps(target, file.get(), target_path, total, stop, sink, services.timing);
    case TransferProtocol::Sftp:
      return upload_over_sftp(target, file.get(), target_path, total, stop, sink, services.timing);
  }
  // The switch has no default, which lets the compiler warn about a protocol without a case; a
  // value outside the enum ends here.
  return fail(invalid_upload());
}

// FTP and FTPS share these steps and differ in how the session is opened.
Result<HostTransferUploadResult> upload_over_ftp_session(const HostTransferTarget& target, int fd,
                                                         const std::string& target_path, std::uint64_t total,
                                                         const std::stop_token& stop, TransferProgressSink& sink,
                                                         const OpenTiming& timing, bool tls) {
  FtpSession session = QTRY(tls ? open_ftps_session(target, stop, timing) : open_ftp_session(target, stop, timing));
  // A stop may arrive while the session is being opened; testing it here keeps the store from
  // being started on the server.
  if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
  UploadCopy copy(fd, total, stop, sink);
  // A failed store returns from this line, so the close below belongs to finished uploads.
  QTRY(session.store(target_path, copy, sink));
  session.close();
  // Reports the bytes the copy counted, not the size measured beforehand.
  return HostTransferUploadResult{target_path, copy.bytes()};
}

}  // namespace

// The profile is looked up first, so an unknown id fails without the secret store being read.
Result<HostTransferTarget> load_profile_and_login(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                                  std::string_view profile_id) {
  models::HostTransferProfile profile = QTRY(find_host_transfer_profile(pool, profile_id));
  automation_secrets::HostTransferCredentials login =
      QTRY(automation_secrets::read_host_transfer_credentials_with_password(store, profile_id));
  return HostTransferTarget{std::move(profile), std::move(login.username), std::move(login.password)};
}

Result<HostTransferUploadResult> upload_over_ftp(const HostTransferTarget& target, int fd, const std::string& target_path,
                                                 std::uint64_t total, std::stop_token stop,
                                                 TransferProgressSink& sink, const OpenTiming& timing) {
  return upload_over_ftp_session(target, fd, target_path, total, stop, sink, timing, false);
}

Result<HostTransferUploadResult> upload_over_ftps(const HostTransferTarget& target, int fd, const std::string& target_path,
                                                  std::uint64_t total, std::stop_token stop,
                                                  TransferProgressSink& sink, const OpenTiming& timing) {
  return upload_over_ftp_session(target, fd, target_path, total, stop, sink, timing, true);
}

// Keeps the order of the FTP path: open, test for a stop, copy, close. The descriptor is borrowed,
// and the caller closes it.
Result<HostTransferUploadResult> upload_over_sftp(const HostTransferTarget& target, int fd, const std::string& target_path,
                                                  std::uint64_t total, std::stop_token stop,
                                                  TransferProgressSink& sink, const OpenTiming& timing) {
  SftpSession session = QTRY(open_sftp_session(target, stop, timing));
  if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
  UploadCopy copy(fd, total, stop, sink);
  QTRY(session.upload_file(target_path, copy, sink));
  session.close("Quillet transfer complete");
  return HostTransferUploadResult{target_path, copy.bytes()};
}

std::uint64_t transfer_percent(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 100;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Beyond max / 100 the product would wrap round to a small number, so it is held at the maximum.
  // In the usual range 5 of 8 bytes gives 500 / 8 = 62. The result isn't capped at 100: 3 of 2
  // bytes gives 150.
  const std::uint64_t scaled = sent > max / 100 ? max : sent * 100;
  return scaled / total;
}

RunnerTransferEvents::RunnerTransferEvents(std::function<void(json::Value)> emit_event, std::string asset_id,
                                           bool metadata_csv)
    : emit_event_(std::move(emit_event)), asset_id_(std::move(asset_id)), metadata_csv_(metadata_csv) {}

// The metadata file is reported as plain log lines without an asset id, so its transfer doesn't
// show up as the upload of an asset.
void RunnerTransferEvents::upload_started() {
  if (metadata_csv_) {
    emit_event_(json::Object{{"type", "log"}, {"message", "Uploading generated metadata CSV."}});
    return;
  }
  emit_event_(json::Object{
      {"type", "destination_upload_started"}, {"assetId", asset_id_}, {"transport", "host-transfer"}});
}

// For 250 of 1000 bytes an asset's event carries both counts and percent 25, while the metadata
// file's log line reads "Metadata CSV transfer: 25%".
void RunnerTransferEvents::transfer_progress(std::uint64_t sent, std::uint64_t total) {
  const std::uint64_t percent = transfer_percent(sent, total);
  if (metadata_csv_) {
    emit_event_(json::Object{{"type", "log"}, {"message", "Metadata CSV transfer: " + std::to_string(percent) + "%"}});
    return;
  }
  emit_event_(json::Object{{"type", "destination_transfer_progress"},
                           {"assetId", asset_id_},
                           {"transferredBytes", sent},
                           {"totalBytes", total},
                           {"percent", percent}});
}

Result<HostTransferUploadResult> run_host_transfer_upload(const UploadServices& services, std::string_view profile_id,
                                                          const std::string& local_path, std::string_view remote_path,
                                                          bool account_root, const RunnerUploadContext& run) {
  // Lives on this frame for the whole call, so the reference handed out by the lambda stays valid.
  // The lambda ignores the size, because each progress call brings the total with it.
  RunnerTransferEvents events(run.emit_event, run.asset_id, run.purpose == "metadata_csv");
  return prepare_and_upload(services, profile_id, local_path, remote_path, account_root, run.stop,
                            [&](std::uint64_t) -> TransferProgressSink& { return events; });
}

// Keeps a reference to the pool, which has to outlive this object, but its own copies of the
// callback and the item.
DirectTransferItemProgress::DirectTransferItemProgress(db::CatalogPool& pool,
                                                       std::function<void(std::string_view, std::string_view)> emit,
                                                       DirectUploadItem item)
    : pool_(pool), emit_(std::move(emit)), item_(std::move(item)) {}

// The flag is raised before the row is marked, so the worker learns that sending began whatever
// becomes of the mark. Either member may be unset and is then skipped.
void DirectTransferItemProgress::upload_started() {
  if (item_.started) item_.started->store(true);
  if (item_.mark_transferring) item_.mark_transferring();
}

void DirectTransferItemProgress::transfer_progress(std::uint64_t sent, std::uint64_t total) {
  // Reported from inside the transfer: a write that waited for the disk here would
  // hold the data connection still for as long. A count refused is only a count: the
  // item's end writes the bytes sent, and the next count overwrites it.
  static_cast<void>(db::record_direct_transfer_progress(pool_, item_.item_id, sent, total));
  // Without a callback the counts are still recorded in the catalog and just no event is sent.
  if (!emit_) return;
  const json::Value payload = json::Object{{"jobId", item_.job_id},
                                           {"itemId", item_.item_id},
                                           {"assetId", item_.asset_id},
                                           {"transferredBytes", sent},
                                           {"totalBytes", total}};
  emit_(kDirectTransferProgressEvent, json::write_compact(payload));
}

Result<HostTransferUploadResult> run_direct_transfer_upload(
    const UploadServices& services, std::function<void(std::string_view, std::string_view)> emit,
    std::string_view profile_id, const std::string& local_path, std::string_view remote_path,
    std::stop_token stop, const DirectUploadItem& item) {
  // Declared outside the lambda so that the sink outlives the upload using it, and optional
  // because the file's size is known only once prepare_and_upload() has measured it.
  std::optional<DirectTransferItemProgress> progress;
  // The false means that the profile's remote folder, if it has one, always goes in front of the
  // remote path.
  return prepare_and_upload(services, profile_id, local_path, remote_path, false, stop,
                            [&](std::uint64_t total) -> TransferProgressSink& {
                              // The item is the caller's and const, so the measured size goes into
                              // a copy.
                              DirectUploadItem counted = item;
                              counted.total_bytes = total;
                              return progress.emplace(services.pool, emit, std::move(counted));
                            });
}

}  // namespace quillet::transfer::host_transfer
