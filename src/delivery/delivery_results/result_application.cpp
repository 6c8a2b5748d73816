#include "delivery/delivery_results/result_application.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "delivery/delivery_jobs/prerun_check.h"
#include "delivery/delivery_results/delivery_markers.h"
#include "delivery/delivery_results/receipt_application.h"
#include "delivery/delivery_results/receipt_store.h"
#include "delivery/delivery_results/result_checks.h"
#include "delivery/delivery_results/result_rules.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "models/destination/delivery_results.h"
#include "services/services.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::delivery::delivery_results {

namespace {

// Started again in place since the result was written: the result is not theirs.
bool job_in_a_run(std::string_view state) {
  return state == "queued" || state == "starting" || state == "running" || state == "cancelling" ||
         state == "waiting_for_user";
}

Result<std::string> read_result_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error{coded_error_io(err::destinationResultRead, errno)};
  if (static_cast<std::uintmax_t>(st.st_size) > models::kResultFileMaxBytes)
    return fail_coded(err::destinationResultTooLarge, fmt::format("{} bytes", st.st_size));
  // One bounded read of what was opened, and only of a regular file: a FIFO, a
  // device or a file that keeps growing would otherwise hold the lock that every
  // delivery waits on. The connector wrote it: a link is not followed.
  std::string text;
  const int read_error =
      read_file_prefix(path, models::kResultFileMaxBytes + 1, text, PrefixReadRule::regular_file_no_follow);
  if (read_error != 0) return fail_coded(err::destinationResultRead, read_failure_text(read_error));
  if (text.size() > models::kResultFileMaxBytes)
    return fail_coded(err::destinationResultTooLarge, fmt::format("{} bytes", text.size()));
  if (!is_valid_utf8(text)) return fail_coded(err::destinationResultRead, kInvalidUtf8Stream);
  return text;
}

}  // namespace

Result<models::DestinationJob> require_destination_job(Services& services, std::string_view job_id) {
  std::optional<models::DestinationJob> job = QTRY(db::load_destination_job(services.catalog(), job_id));
  if (!job) return fail_code_only(err::destinationJobNotFound);
  return std::move(*job);
}

Result<models::DestinationJob> apply_destination_result(Services& services, std::string_view job_id) {
  std::lock_guard lock(delivery_result_lock(services));
  const models::DestinationJob job = QTRY(require_destination_job(services, job_id));
  if (job_in_a_run(job.state)) return job;
  if (!job.result_path) return fail_code_only(err::destinationResultRead);

  const std::string text = QTRY(read_result_file(*job.result_path));
  Result<models::ResultDocument> read = models::read_result_document(text);
  if (!read) return fail_coded(err::destinationResultInvalid, read.error());
  models::ResultDocument doc = std::move(*read);

  // As written first: a document that is invalid as the connector wrote it is
  // refused even where receipts would repair it.
  QTRY(check_result_against_job(job, doc, ItemKeepRule::run_result));

  bool changed = false;
  for (const auto& [path, receipt] : QTRY(list_job_receipts(services.profile(), job))) {
    const models::ResultItem& committed = receipt.result.items.front();
    models::ResultItem* reported = nullptr;
    for (models::ResultItem& item : doc.items)
      if (item.asset_id == committed.asset_id) {
        reported = &item;
        break;
      }
    if (!reported) return result_invalid();
    if (item_carries_remote_asset_id(committed) && item_carries_remote_asset_id(*reported) &&
        *committed.remote->asset_id != *reported->remote->asset_id)
      return result_invalid();
    if (receipt_supersedes(committed, *reported)) {
      *reported = committed;
      changed = true;
    }
  }
  if (changed) doc.state = QTRY(recomputed_result_state(job.operation, doc.items));

  CheckedResult checked = QTRY(check_result_against_job(job, doc, ItemKeepRule::run_result));
  // One republish note for every asset the result marks, in place of a note per
  // marker. Should it fail, each marker notes itself and fails on its own.
  std::vector<std::string> marked;
  for (const auto& [asset_id, marker] : checked.markers) marked.push_back(asset_id);
  Result<sidecars::quillet_sidecar::PendingRepublish> noted =
      sidecars::quillet_sidecar::PendingRepublish::note(sidecars::quillet_sidecar::sidecar_context(services).journal,
                                                        std::move(marked));
  for (const auto& [asset_id, marker] : checked.markers) {
    if (apply_delivery_marker(services, job, asset_id, marker).ok()) continue;
    for (models::DestinationJobItem& update : checked.updates)
      if (update.asset_id == asset_id && !delivery_jobs::is_skipped_item_state(update.state)) {
        update.warnings.push_back(marker_not_saved_warning(marker.name));
        break;
      }
  }
  if (noted) (void)noted->settle();
  const FinalJobState final = final_job_state(job.state, job.error, doc);
  QTRY(db::save_destination_job_results(services.catalog(), job.id, final.state, final.error, checked.updates));
  return require_destination_job(services, job.id);
}

}  // namespace quillet::delivery::delivery_results
