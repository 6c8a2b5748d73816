#include "delivery/delivery_results/result_application.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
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

// What the result does to the job: its items' records, the markers to record and
// the job's final state. Nothing is written, so every error is the result's own.
struct ResultOutcome {
  CheckedResult checked;
  FinalJobState final;
};

Result<ResultOutcome> read_result_outcome(Services& services, const models::DestinationJob& job) {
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
  FinalJobState final = final_job_state(job.state, job.error, doc);
  return ResultOutcome{std::move(checked), std::move(final)};
}

// The update of the asset's item, unless skipped.
models::DestinationJobItem* update_of(CheckedResult& checked, std::string_view asset_id) {
  for (models::DestinationJobItem& update : checked.updates)
    if (update.asset_id == asset_id && !delivery_jobs::is_skipped_item_state(update.state)) return &update;
  return nullptr;
}

// Records every marker; one the catalog refuses gives its item the warning.
// The markers refused, by their index.
std::vector<std::size_t> record_outcome_markers(Services& services, const models::DestinationJob& job,
                                                ResultOutcome& outcome) {
  // One republish note for every asset the result marks, in place of a note per
  // marker. Should it fail, each marker notes itself and fails on its own.
  std::vector<std::string> marked;
  for (const auto& [asset_id, marker] : outcome.checked.markers) marked.push_back(asset_id);
  Result<sidecars::quillet_sidecar::PendingRepublish> noted =
      sidecars::quillet_sidecar::PendingRepublish::note(sidecars::quillet_sidecar::sidecar_context(services).journal,
                                                        std::move(marked));
  std::vector<std::size_t> refused;
  for (std::size_t i = 0; i < outcome.checked.markers.size(); ++i) {
    const auto& [asset_id, marker] = outcome.checked.markers[i];
    if (apply_delivery_marker(services, job, asset_id, marker).ok()) continue;
    refused.push_back(i);
    if (models::DestinationJobItem* update = update_of(outcome.checked, asset_id))
      update->warnings.push_back(marker_not_saved_warning(marker.name));
  }
  if (noted) (void)noted->settle();
  return refused;
}

// The markers, then the job's items and state: every error is the catalog's.
Status write_result_outcome(Services& services, const models::DestinationJob& job, ResultOutcome& outcome) {
  const std::vector<std::size_t> refused = record_outcome_markers(services, job, outcome);
  auto save = [&] {
    return db::save_destination_job_results(services.catalog(), job.id, outcome.final.state, outcome.final.error,
                                            outcome.checked.updates);
  };
  QTRY(save());
  // The catalog takes writes again: a marker it refused a moment ago (a disk that
  // was full) would otherwise wait for the next re-apply of the job.
  bool landed = false;
  for (std::size_t i : refused) {
    const auto& [asset_id, marker] = outcome.checked.markers[i];
    if (!apply_delivery_marker(services, job, asset_id, marker).ok()) continue;
    landed = true;
    if (models::DestinationJobItem* update = update_of(outcome.checked, asset_id)) {
      std::vector<std::string>& warnings = update->warnings;
      const std::string warning = marker_not_saved_warning(marker.name);
      if (auto found = std::find(warnings.rbegin(), warnings.rend(), warning); found != warnings.rend())
        warnings.erase(std::next(found).base());
    }
  }
  // Refused now, the rows keep the warning until the kept marker lands (or the
  // next re-apply re-checks it).
  if (landed) (void)save();
  return {};
}

ResultApplicationError result_fault(std::string text) { return {ResultFault::result, std::move(text), std::nullopt}; }
ResultApplicationError catalog_fault(std::string text, std::optional<FinalJobState> lands_as = std::nullopt) {
  return {ResultFault::catalog, std::move(text), std::move(lands_as)};
}

// The job as stored, or whose fault it is that it cannot be had.
Result<models::DestinationJob, ResultApplicationError> load_job(Services& services, std::string_view job_id) {
  Result<std::optional<models::DestinationJob>> job = db::load_destination_job(services.catalog(), job_id);
  if (!job) return catalog_fault(std::move(job).error());
  if (!*job) return result_fault(coded_error_code_only(err::destinationJobNotFound));
  return std::move(**job);
}

}  // namespace

bool job_started_again(std::string_view state) {
  return state == "queued" || state == "starting" || state == "running" || state == "cancelling" ||
         state == "waiting_for_user";
}

Result<models::DestinationJob> require_destination_job(Services& services, std::string_view job_id) {
  std::optional<models::DestinationJob> job = QTRY(db::load_destination_job(services.catalog(), job_id));
  if (!job) return fail_code_only(err::destinationJobNotFound);
  return std::move(*job);
}

Result<models::DestinationJob, ResultApplicationError> settle_destination_result(Services& services,
                                                                                std::string_view job_id) {
  std::lock_guard lock(delivery_result_lock(services));
  Result<models::DestinationJob, ResultApplicationError> loaded = load_job(services, job_id);
  if (!loaded) return loaded;
  const models::DestinationJob& job = *loaded;
  if (job_started_again(job.state)) return loaded;
  Result<ResultOutcome> outcome = read_result_outcome(services, job);
  if (!outcome) return result_fault(std::move(outcome).error());
  if (Status written = write_result_outcome(services, job, *outcome); !written)
    return catalog_fault(std::move(written).error(), outcome->final);
  Result<models::DestinationJob> stored = require_destination_job(services, job.id);
  if (!stored) return catalog_fault(std::move(stored).error(), outcome->final);
  return std::move(*stored);
}

Result<models::DestinationJob> apply_destination_result(Services& services, std::string_view job_id) {
  Result<models::DestinationJob, ResultApplicationError> settled = settle_destination_result(services, job_id);
  if (!settled) return fail(settled.take_error().text);
  return std::move(*settled);
}

Result<FinalJobState, ResultApplicationError> foresee_destination_result(Services& services, std::string_view job_id,
                                                                         std::string_view ended_as) {
  std::lock_guard lock(delivery_result_lock(services));
  Result<models::DestinationJob, ResultApplicationError> loaded = load_job(services, job_id);
  if (!loaded) return loaded.take_error();
  models::DestinationJob job = std::move(*loaded);
  job.state = std::string(ended_as);
  Result<ResultOutcome> outcome = read_result_outcome(services, job);
  if (!outcome) return result_fault(std::move(outcome).error());
  return std::move(outcome->final);
}

}  // namespace quillet::delivery::delivery_results
