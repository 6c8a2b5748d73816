/*
 * Holds the rules by which receipts are named, ranked, built and written, with the lock and the
 * step probe reached through the services object. A commit builds its receipt here and compares it
 * with the stored one by state rank; applying writes it again with the flag changed. The file name
 * depends on the asset id alone, so a job has one receipt file per asset.
 */
#include "delivery/delivery_results/receipt_store.h"

#include "delivery/delivery_results/result_rules.h"
#include "lib/atomic_write.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "profile/data_root.h"
#include "services/services.h"

namespace quillet::delivery::delivery_results {

// A std::mutex is not recursive: code called with it held must not lock it again.
std::mutex& delivery_result_lock(Services& services) { return services.shared<DeliveryResultLock>().mutex; }

void receipt_commit_reached(Services& services, ReceiptCommitStep step) {
  const ReceiptCommitProbe& probe = services.shared<ReceiptCommitProbe>();
  if (probe.after_step) probe.after_step(step);
}

// The digest gives any id a name of 64 hex digits plus the extension, so slashes or dots in an id
// never reach the path.
std::string receipt_file_name(std::string_view asset_id) { return hex_lower(sha256_digest(asset_id)) + ".json"; }

int receipt_state_rank(std::string_view item_state) {
  if (item_state == "upload_present") return 1;
  if (item_state == "uploaded") return 2;
  if (item_state == "metadata_saved") return 3;
  if (item_state == "submitted") return 4;
  return 0;
}

// At equal rank the new item wins only by adding a remote id: "uploaded" with an id replaces
// "uploaded" without one, but an identical repeat does not.
bool receipt_supersedes(const models::ResultItem& new_item, const models::ResultItem& stored_item) {
  const int new_rank = receipt_state_rank(new_item.state), stored_rank = receipt_state_rank(stored_item.state);
  if (new_rank != stored_rank) return new_rank > stored_rank;
  return !item_carries_remote_asset_id(stored_item) && item_carries_remote_asset_id(new_item);
}

std::optional<std::string> receipt_result_state(std::string_view item_state) {
  if (item_state == "uploaded") return "uploaded";
  if (item_state == "metadata_saved") return "ready_for_submit";
  if (item_state == "upload_present") return "partially_completed";
  if (item_state == "submitted") return "submitted";
  return std::nullopt;
}

Result<std::filesystem::path> destination_receipts_dir(const ProfileLayout& profile, std::string_view job_id) {
  // Checked before the id becomes a folder name; a text such as "../x" would otherwise lead out of
  // the jobs folder.
  if (!is_uuid_text(job_id)) return result_invalid();
  return profile.destination_jobs_dir() / std::string(job_id) / "receipts";
}

Result<models::Receipt> build_receipt(const models::DestinationJob& job, const models::ResultItem& item) {
  std::optional<std::string> state = receipt_result_state(item.state);
  if (!state) return result_invalid();
  models::Receipt receipt;
  receipt.schema = std::string(models::kReceiptSchema);
  receipt.version = models::kReceiptVersion;
  receipt.applied = false;
  models::ResultDocument& result = receipt.result;
  result.schema = std::string(models::kResultDocumentSchema);
  result.version = models::kResultDocumentVersion;
  // The identity fields come from the job, not from the connector's item.
  result.job_id = job.id;
  result.destination_id = job.destination_id;
  result.account_id = job.account_id;
  result.operation = job.operation;
  result.state = std::move(*state);
  result.items.push_back(item);
  return receipt;
}

Status write_receipt(FileIo& io, const std::filesystem::path& path, const models::Receipt& receipt) {
  Result<std::string> text = json::try_to_json(receipt);
  if (!text) return result_invalid();
  return write_file_atomic(io, path, *text, kUmaskFileMode);
}

}  // namespace quillet::delivery::delivery_results
