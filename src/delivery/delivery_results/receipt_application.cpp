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
#include "delivery/delivery_results/result_rules.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "profile/data_root.h"
#include "services/services.h"

namespace quillet::delivery::delivery_results {

namespace {

Error invalid() { return Error{coded_error_code_only(err::destinationResultInvalid)}; }

// The first item of the job for the asset that is not skipped.
const models::DestinationJobItem* active_job_item(const models::DestinationJob& job, std::string_view asset_id) {
  for (const models::DestinationJobItem& item : job.items)
    if (item.asset_id == asset_id && !delivery_jobs::is_skipped_item_state(item.state)) return &item;
  return nullptr;
}

// A receipt never moves a saved or submitted item back, whatever the job's state.
bool receipt_keeps_job_item(std::string_view job_item_state, std::string_view receipt_item_state) {
  if (job_item_state == "metadata_saved")
    return receipt_item_state == "upload_present" || receipt_item_state == "uploaded";
  return job_item_state == "submitted" && receipt_item_state != "submitted";
}

struct CheckedReceiptItem {
  models::DestinationJobItem updated;
  std::vector<DeliveryMarker> markers;
};

// The document and item checks of the receipt's result against the job view (one
// item), and the item that results.
Result<CheckedReceiptItem> check_against_view(const models::DestinationJob& view,
                                              const models::ResultDocument& result) {
  if (result.schema != models::kResultDocumentSchema || result.version != models::kResultDocumentVersion)
    return invalid();
  if (result.job_id != view.id || result.destination_id != view.destination_id ||
      result.account_id != view.account_id || result.operation != view.operation)
    return invalid();
  if (!result_state_allowed_for_operation(view.operation, result.state)) return invalid();
  if (result.error && result.error->size() > models::kResultTextMaxBytes) return invalid();
  if (result.items.size() != view.items.size()) return invalid();
  if (!result_items_support_state(view.operation, result.state, result.items)) return invalid();
  // One item (checked above): the seen-id and distinct-count checks cannot fail.
  const models::ResultItem& item = result.items.front();
  if (result_item_out_of_bounds(item)) return invalid();
  const models::DestinationJobItem* job_item = active_job_item(view, item.asset_id);
  if (!job_item) return invalid();
  CheckedReceiptItem out;
  out.markers = QTRY(delivery_markers_for_item(item));
  out.updated = receipt_keeps_job_item(job_item->state, item.state) ? *job_item
                                                                     : replacement_job_item(*job_item, view.id, item);
  return out;
}

// The marker warnings an apply rebuilds: those of the two delivery markers.
bool is_delivery_marker_warning(std::string_view warning) {
  return warning == marker_not_saved_warning("upload") || warning == marker_not_saved_warning("submit");
}

}  // namespace

Result<models::DestinationJob> project_receipt_onto_job(const models::DestinationJob& job,
                                                        const models::Receipt& receipt) {
  if (receipt.schema != models::kReceiptSchema || receipt.version != models::kReceiptVersion ||
      receipt.result.items.size() != 1 || !receipt_result_state(receipt.result.items.front().state))
    return invalid();
  const models::DestinationJobItem* job_item = active_job_item(job, receipt.result.items.front().asset_id);
  if (!job_item) return invalid();
  models::DestinationJob view = job;
  view.items = {*job_item};
  CheckedReceiptItem checked = QTRY(check_against_view(view, receipt.result));
  view.items.front() = std::move(checked.updated);
  return view;
}

Status apply_receipt_to_catalog(Services& services, const models::DestinationJob& job,
                                const std::filesystem::path& path, const models::Receipt& receipt) {
  const models::DestinationJob view = QTRY(project_receipt_onto_job(job, receipt));
  CheckedReceiptItem checked = QTRY(check_against_view(view, receipt.result));
  models::DestinationJobItem& item = checked.updated;
  const std::string& asset_id = receipt.result.items.front().asset_id;

  std::erase_if(item.warnings, [](const std::string& w) { return is_delivery_marker_warning(w); });
  bool marker_failed = false;
  for (const DeliveryMarker& marker : checked.markers) {
    // Always re-checked: a marker recorded by an earlier try still has the
    // asset's sidecar verified.
    const Status recorded = record_delivery_marker(services, asset_id, job.destination_id, marker.name, marker.data,
                                                   job.account_label, true);
    if (!recorded) {
      item.warnings.push_back(marker_not_saved_warning(marker.name));
      marker_failed = true;
    }
  }
  QTRY(db::save_destination_item_result(services.catalog(), item));
  if (marker_failed) return Error{coded_error_code_only(err::destinationReceiptNotSaved)};

  models::Receipt applied = receipt;
  applied.applied = true;
  return write_receipt(path, applied);
}

Result<models::Receipt> read_receipt(const models::DestinationJob& job, const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error{coded_error_io(err::destinationResultRead, errno)};
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > models::kResultFileMaxBytes)
    return invalid();
  // Bounded, and the type checked again on what was opened: a link, FIFO or device
  // put in the file's place since the look above is refused, never waited on.
  std::string text;
  const int read_error =
      read_file_prefix(path, models::kResultFileMaxBytes + 1, text, PrefixReadRule::regular_file_no_follow);
  if (read_error == kNotRegularFile || read_error == ELOOP) return invalid();
  if (read_error != 0) return Error{coded_error_io(err::destinationResultRead, read_error)};
  if (text.size() > models::kResultFileMaxBytes) return invalid();
  if (!is_valid_utf8(text)) return fail_coded(err::destinationResultRead, kInvalidUtf8Stream);

  Result<models::Receipt> receipt = models::read_receipt_document(text);
  if (!receipt) return invalid();
  QTRY(project_receipt_onto_job(job, *receipt));
  if (path.filename() != receipt_file_name(receipt->result.items.front().asset_id)) return invalid();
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
    if (ec) return invalid();
    const std::filesystem::path entry = it->path();
    if (entry.extension() != ".json") continue;
    if (receipts.size() == kMaxJobReceipts) return invalid();
    models::Receipt receipt = QTRY(read_receipt(job, entry));
    receipts.emplace_back(entry, std::move(receipt));
  }
  if (ec) return invalid();
  return receipts;
}

}  // namespace quillet::delivery::delivery_results
