#pragma once
// Receipts: the outcome of one committed asset of a delivery run, kept as a file in
// the job's run folder until the run's results are settled, so that what the
// agency already accepted survives a connector, run or program that stops early.
//
// <jobs folder>/<job id>/receipts/<sha256 of the asset id>.json, one per asset, and
// ".pending" there from the first receipt write until every receipt of the job
// was applied. Receipt files are never deleted.
//
// All receipt and result work of every job runs under one process-wide lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/destination/delivery_results.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class FileIo;
class Services;
class ProfileLayout;
}  // namespace quillet

namespace quillet::delivery::delivery_results {

// Most receipt files of one job.
inline constexpr std::size_t kMaxJobReceipts = 100;
inline constexpr std::string_view kPendingReceiptsMarker = ".pending";

// The delivery-result lock. A plain mutex on purpose: a holder that ends
// abnormally releases it through its guard, and later callers go on (a poisoning
// lock would stop every later delivery).
struct DeliveryResultLock {
  std::mutex mutex;
};
std::mutex& delivery_result_lock(Services& services);

enum class ReceiptCommitStep { pending_marker_written, receipt_written, item_applied };

// Test hook, one per service context: called after each step of a commit (the
// last one inside the application, before the receipt is marked applied). The
// program sets none.
struct ReceiptCommitProbe {
  std::function<void(ReceiptCommitStep)> after_step;
};
// Calls the context's probe, when one is set.
void receipt_commit_reached(Services& services, ReceiptCommitStep step);

// "<64 lower-case hex digits of SHA-256 of the asset id>.json".
std::string receipt_file_name(std::string_view asset_id);
// "upload_present" 1, "uploaded" 2, "metadata_saved" 3, "submitted" 4, else 0.
int receipt_state_rank(std::string_view item_state);
// A higher rank, or an equal one that adds a remote asset id the stored item lacks.
bool receipt_supersedes(const models::ResultItem& new_item, const models::ResultItem& stored_item);
// The result state a committed item state is stored with; none for a state that
// cannot be committed.
std::optional<std::string> receipt_result_state(std::string_view item_state);

// The job's receipts folder; a job id that is not a UUID is refused with
// "quillet:destinationResultInvalid" before any path is formed.
Result<std::filesystem::path> destination_receipts_dir(const ProfileLayout& profile, std::string_view job_id);

// The receipt of one committed item: the job's identity, the state the item's
// state maps to, no error, `applied` false. A state that cannot be committed:
// "quillet:destinationResultInvalid".
Result<models::Receipt> build_receipt(const models::DestinationJob& job, const models::ResultItem& item);

// Compact JSON through the atomic file write on `io` (its error is returned).
Status write_receipt(FileIo& io, const std::filesystem::path& path, const models::Receipt& receipt);

}  // namespace quillet::delivery::delivery_results
