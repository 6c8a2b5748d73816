/*
 * Takes a connector's item to a stored receipt and on into the catalog, and replays receipts left
 * unapplied through the same application step. A commit is checked against the job before its
 * first write, then weighed against any receipt already stored for that asset. The pending marker
 * is put down ahead of the receipt, so a receipt interrupted halfway is not left without it. A
 * successful commit leaves the marker in place; the replay removes it.
 */
#include "delivery/delivery_results/receipt_commit.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "delivery/delivery_results/receipt_application.h"
#include "delivery/delivery_results/receipt_store.h"
#include "delivery/delivery_results/result_application.h"
#include "delivery/delivery_results/result_rules.h"
#include "lib/atomic_write.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "models/destination/delivery_results.h"
#include "services/services.h"

namespace quillet::delivery::delivery_results {

namespace {

// A job being cancelled still takes commits. The replay does not ask this, so it works in whatever
// state the job is.
bool job_takes_commits(std::string_view state) {
  return state == "running" || state == "cancelling" || state == "waiting_for_user";
}

bool something_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// lstat looks at the entry itself, so a link to a regular file does not count as one.
bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> receipt_apply(Services& services, std::string_view job_id, const json::Value& item) {
  std::lock_guard lock(delivery_result_lock(services));
  const models::DestinationJob job = QTRY(require_destination_job(services, job_id));
  if (!job_takes_commits(job.state)) return result_invalid();
  Result<models::ResultItem> committed = json::from_value<models::ResultItem>(item);
  if (!committed) return result_invalid();
  models::Receipt receipt = QTRY(build_receipt(job, *committed));
  QTRY(project_receipt_onto_job(job, receipt));

  const std::filesystem::path dir = QTRY(destination_receipts_dir(services.profile(), job.id));
  FileIo& io = services.file_io();
  if (std::error_code ec = io.create_folders(dir, Durability::replace))
    return Error{coded_error_io(err::destinationRunWrite, ec)};

  const std::filesystem::path path = dir / receipt_file_name(committed->asset_id);
  if (something_at(path)) {
    // A damaged stored receipt blocks further commits of its asset.
    models::Receipt stored = QTRY(read_receipt(job, path));
    const models::ResultItem& stored_item = stored.result.items.front();
    // Two different remote ids for one asset are a conflict, whatever the states. A commit without
    // an id passes and is settled by rank below.
    if (item_carries_remote_asset_id(*committed) && item_carries_remote_asset_id(stored_item) &&
        *committed->remote->asset_id != *stored_item.remote->asset_id)
      return result_invalid();
    // With "metadata_saved" stored (rank 3), an incoming "uploaded" (2) is dropped and the stored
    // receipt goes on in its place, while "submitted" (4) replaces it.
    if (!receipt_supersedes(*committed, stored_item)) receipt = std::move(stored);
  }
  // A freshly built receipt has this flag false, so only a kept stored one ends here: repeating a
  // finished commit succeeds without touching the catalog.
  if (receipt.applied) return committed->asset_id;

  const std::filesystem::path pending = dir / std::string(kPendingReceiptsMarker);
  // Start-up recovery takes only a regular file for the marker: whatever else the
  // connector left at its name (a folder too) is replaced.
  if (!regular_file_at(pending)) {
    QTRY(write_file_atomic(io, pending, "1", next_atomic_write_temp_path(pending).filename().native(),
                           err::settingsWrite, kUmaskFileMode, FolderAtName::remove));
    receipt_commit_reached(services, ReceiptCommitStep::pending_marker_written);
  }
  QTRY(write_receipt(io, path, receipt));
  receipt_commit_reached(services, ReceiptCommitStep::receipt_written);
  QTRY(apply_receipt_to_catalog(services, job, path, receipt));
  return committed->asset_id;
}

Result<std::uint64_t> reapply_destination_receipt(Services& services, std::string_view job_id) {
  std::lock_guard lock(delivery_result_lock(services));
  const models::DestinationJob job = QTRY(require_destination_job(services, job_id));
  std::uint64_t applied = 0;
  std::optional<Error> first_error;
  // Every receipt gets its turn: one that fails must not leave the others unapplied.
  for (const auto& [path, receipt] : QTRY(list_job_receipts(services.profile(), job))) {
    if (receipt.applied) continue;
    if (Status st = apply_receipt_to_catalog(services, job, path, receipt); !st) {
      if (!first_error) first_error = st.take_error();
      continue;
    }
    ++applied;
  }
  // With one receipt applied earlier, one landing now and one failing, the caller gets the error
  // and not the count of 1; the landed one is skipped next time.
  if (first_error) return std::move(*first_error);

  const std::filesystem::path dir = QTRY(destination_receipts_dir(services.profile(), job.id));
  const std::filesystem::path pending = dir / std::string(kPendingReceiptsMarker);
  // A marker that is already gone counts as removed, and a folder at its name is cleared
  // separately.
  int removed = services.file_io().remove(pending, Durability::replace);
  if (removed == EISDIR) removed = remove_folder_at_name(pending);
  if (removed != 0 && removed != ENOENT)
    return fail_coded(err::destinationRunWrite, folder_in_the_way_text(pending, removed, io_error_to_string(removed)));
  return applied;
}

}  // namespace quillet::delivery::delivery_results
