/*
 * Turns stored receipts back into catalog changes. Each receipt is judged against a copy of the
 * job cut down to its own asset's row; reading, and listing through it, use that projection purely
 * as a check. Applying takes the updated row and the markers from a further check of the projected
 * job, then saves markers, row and applied flag in that order, so the flag is set only over
 * finished work.
 */
#include "delivery/delivery_results/receipt_application.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "db/destination/destination_job_state.h"
#include "delivery/delivery_jobs/prerun_check.h"
#include "delivery/delivery_results/delivery_markers.h"
#include "delivery/delivery_results/receipt_store.h"
#include "delivery/delivery_results/result_checks.h"
#include "delivery/delivery_results/result_rules.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "profile/data_root.h"
#include "services/services.h"

namespace quillet::delivery::delivery_results {

namespace {

// The first item of the job for the asset that is not skipped.
const models::DestinationJobItem* active_job_item(const models::DestinationJob& job, std::string_view asset_id) {
  // A skipped row does not end the search: a later row of the same asset can still match.
  for (const models::DestinationJobItem& item : job.items)
    if (item.asset_id == asset_id && !delivery_jobs::is_skipped_item_state(item.state)) return &item;
  return nullptr;
}

// The marker warnings an apply rebuilds: those of the two delivery markers.
bool is_delivery_marker_warning(std::string_view warning) {
  return warning == marker_not_saved_warning("upload") || warning == marker_not_saved_warning("submit");
}

}  // namespace

Result<models::DestinationJob> project_receipt_onto_job(const models::DestinationJob& job,
                                                        const models::Receipt& receipt) {
  // Exactly one item is demanded first because front() is used on the list from here on. The state
  // test refuses an item state outside the four that receipt_result_state maps.
  if (receipt.schema != models::kReceiptSchema || receipt.version != models::kReceiptVersion ||
      receipt.result.items.size() != 1 || !receipt_result_state(receipt.result.items.front().state))
    return result_invalid();
  const models::DestinationJobItem* job_item = active_job_item(job, receipt.result.items.front().asset_id);
  if (!job_item) return result_invalid();
  models::DestinationJob view = job;
  view.items = {*job_item};
  CheckedResult checked = QTRY(check_result_against_job(view, receipt.result, ItemKeepRule::receipt));
  view.items.front() = std::move(checked.updates.front());
  return view;
}

Status apply_receipt_to_catalog(Services& services, const models::DestinationJob& job,
                                const std::filesystem::path& path, const models::Receipt& receipt) {
  const models::DestinationJob view = QTRY(project_receipt_onto_job(job, receipt));
  CheckedResult checked = QTRY(check_result_against_job(view, receipt.result, ItemKeepRule::receipt));
  models::DestinationJobItem& item = checked.updates.front();
  const std::string& asset_id = receipt.result.items.front().asset_id;

  // Old warnings go before the loop so that those added below survive. If an earlier try left the
  // upload warning and now upload lands but submit is refused, the row ends with the submit
  // warning alone.
  std::erase_if(item.warnings, [](const std::string& w) { return is_delivery_marker_warning(w); });
  bool marker_failed = false;
  for (const auto& [marker_asset, marker] : checked.markers) {
    // Always re-checked: a marker recorded by an earlier try still has the
    // asset's sidecar verified. Refused, it is kept and written again.
    const Status recorded = record_job_delivery_marker(services, job, asset_id, marker, true);
    if (!recorded) {
      item.warnings.push_back(marker_not_saved_warning(marker.name));
      marker_failed = true;
    }
  }
  // The row carries the marker warning, so it is saved before a refused marker is reported. If
  // this save fails, the receipt stays unapplied and a replay repeats the whole application.
  QTRY(db::save_destination_item_result(services.catalog(), item));
  receipt_commit_reached(services, ReceiptCommitStep::item_applied);
  if (marker_failed) return fail_code_only(err::destinationReceiptNotSaved);

  models::Receipt applied = receipt;
  applied.applied = true;
  return write_receipt(services.file_io(), path, applied);
}

Result<models::Receipt> read_receipt(const models::DestinationJob& job, const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error{coded_error_io(err::destinationResultRead, errno)};
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > models::kResultFileMaxBytes)
    return result_invalid();
  // Bounded, and the type checked again on what was opened: a link, FIFO or device
  // put in the file's place since the look above is refused, never waited on.
  std::string text;
  // One byte past the limit is asked for so that too long can be told from just fitting: a file of
  // exactly kResultFileMaxBytes passes, while one that grew after the lstat yields a longer text
  // and is refused.
  const int read_error =
      read_file_prefix(path, models::kResultFileMaxBytes + 1, text, PrefixReadRule::regular_file_no_follow);
  if (read_error == kNotRegularFile || read_error == ELOOP) return result_invalid();
  if (read_error != 0) return Error{coded_error_io(err::destinationResultRead, read_error)};
  if (text.size() > models::kResultFileMaxBytes) return result_invalid();
  if (!is_valid_utf8(text)) return fail_coded(err::destinationResultRead, kInvalidUtf8Stream);

  Result<models::Receipt> receipt = models::read_receipt_document(text);
  if (!receipt) return result_invalid();
  // Called for its checks alone. It also proves that there is exactly one item, which the file
  // name test below relies on.
  QTRY(project_receipt_onto_job(job, *receipt));
  // A receipt copied under another asset's file name is refused even though its content fits the
  // job.
  if (path.filename() != receipt_file_name(receipt->result.items.front().asset_id)) return result_invalid();
  return receipt;
}

Result<std::vector<std::pair<std::filesystem::path, models::Receipt>>> list_job_receipts(
    const ProfileLayout& profile, const models::DestinationJob& job) {
  const std::filesystem::path dir = QTRY(destination_receipts_dir(profile, job.id));
  std::vector<std::pair<std::filesystem::path, models::Receipt>> receipts;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return receipts;
    return Error{coded_error_io(err::destinationResultRead, ec)};
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return result_invalid();
    const std::filesystem::path entry = it->path();
    if (entry.extension() != ".json") continue;
    if (receipts.size() == kMaxJobReceipts) return result_invalid();
    // One unreadable receipt fails the listing, so a replay then applies none of them.
    models::Receipt receipt = QTRY(read_receipt(job, entry));
    receipts.emplace_back(entry, std::move(receipt));
  }
  // A failed increment leaves the end iterator and so stops the loop; without this test a partial
  // listing would pass as complete.
  if (ec) return result_invalid();
  return receipts;
}

}  // namespace quillet::delivery::delivery_results
