/*
 * Runs a folder scan as a fixed chain of phases over one shared ScanState, and reports how far it
 * has come through throttled events. Each phase reads what earlier ones left in the state, so
 * their order matters: matching, for instance, compares the records loaded from the catalog with
 * the files the walk found. The first phase that returns an error ends the chain. The record
 * definitions give the JSON keys for the result and the progress payload.
 */
#include "catalog/asset_lifecycle/folder_scan.h"

#include <system_error>

#include "catalog/asset_lifecycle/scan_state.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "catalog/asset_lifecycle/busy_folders.h"

namespace quillet::catalog::asset_lifecycle {

namespace fs = std::filesystem;
using json::field;

QUILLET_JSON_RECORD_DEFINE(FolderIndexResult,
    field<&Self::assets>("assets"),
    field<&Self::scanned_files>("scannedFiles"),
    field<&Self::indexed_files>("indexedFiles"),
    field<&Self::changed_files>("changedFiles"),
    field<&Self::renamed_files>("renamedFiles"),
    field<&Self::removed_files>("removedFiles"),
    field<&Self::foreign_root_files>("foreignRootFiles"),
    field<&Self::metadata_import_ids>("metadataImportIds"),
    field<&Self::technical_probe_ids>("technicalProbeIds"),
    field<&Self::ims_props_count>("imsPropsCount"),
    field<&Self::ims_props_imported_count>("imsPropsImportedCount"),
    field<&Self::ims_props_errors>("imsPropsErrors"),
    field<&Self::quillet_sidecar_count>("quilletSidecarCount"),
    field<&Self::quillet_sidecar_imported_count>("quilletSidecarImportedCount"),
    field<&Self::quillet_sidecar_errors>("quilletSidecarErrors"),
    field<&Self::detected_imstocker_account_id>("detectedImstockerAccountId"),
    field<&Self::detected_imstocker_account_count>("detectedImstockerAccountCount"));

QUILLET_JSON_RECORD_DEFINE(CatalogScanProgress,
    field<&Self::operation_id>("operationId"),
    field<&Self::root_folder>("rootFolder"),
    field<&Self::folder>("folder"),
    field<&Self::phase>("phase"),
    field<&Self::completed>("completed"),
    field<&Self::total>("total"),
    field<&Self::discovered_files>("discoveredFiles"),
    field<&Self::current_file>("currentFile"));

namespace detail {

namespace {
constexpr std::uint64_t kEveryItems = 64;
constexpr auto kEveryInterval = std::chrono::milliseconds(80);
}  // namespace

// Skips the throttle, so a phase shows at once. Resetting the count matters because the
// subtraction in due() is unsigned: with 500 left from the last phase, a count of 1 would wrap to
// a huge difference and make each item due until the next event.
void ScanProgress::start(std::string_view phase, std::optional<std::uint64_t> total, std::uint64_t discovered) {
  if (!request_.operation_id) return;
  emit(phase, 0, total, discovered, std::nullopt);
  last_count_ = 0;
}

// Whichever limit is reached first lets an event through. After one at count 64, count 100 waits
// unless 80 ms have passed, while 128 is due at once. The clock is read only when the cheaper
// tests fail.
bool ScanProgress::due(std::uint64_t count, bool last) {
  return last || count - last_count_ >= kEveryItems || services_.clock().now() - last_at_ >= kEveryInterval;
}

// Throttled by files walked, not by media files discovered, so a folder full of other files still
// reports. The end of the walk is not known here, hence no total and no forced last event.
void ScanProgress::walked(std::uint64_t walked, std::uint64_t discovered) {
  if (!request_.operation_id || !due(walked, false)) return;
  emit("discovering", 0, std::nullopt, discovered, std::nullopt);
  last_count_ = walked;
}

void ScanProgress::item(std::string_view phase, std::uint64_t completed, std::uint64_t total,
                        std::uint64_t discovered, std::optional<std::string> current_file) {
  if (!request_.operation_id || !due(completed, completed == total)) return;
  emit(phase, completed, total, discovered, std::move(current_file));
  last_count_ = completed;
}

// Dereferences the operation id, so callers must have checked that there is one.
void ScanProgress::emit(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> total,
                        std::uint64_t discovered, std::optional<std::string> current_file) {
  CatalogScanProgress payload{*request_.operation_id, request_.root_folder, folder_text_, std::string(phase),
                              completed, total, discovered, std::move(current_file)};
  // A payload that cannot be written as JSON is dropped without failing the scan, and the interval
  // still restarts.
  if (Result<std::string> text = json::try_to_json(payload))
    services_.events().emit(kCatalogScanProgressEvent, *text);
  last_at_ = services_.clock().now();
}

}  // namespace detail

Result<FolderIndexResult> scan_catalog_folder(Services& services, const ScanRequest& request,
                                              const ScanEnvironment& env) {
  QTRY(require_utf8_path(request.root_folder));
  QTRY(require_utf8_path(request.folder));
  std::error_code ec;
  // With the error code overload, a folder that cannot be examined is reported as missing instead
  // of throwing.
  if (!fs::is_directory(request.folder, ec) || !platform::folder_volume_mounted(request.folder, env.mounts))
    return fail_coded(err::folderMissing, request.folder);
  // Held in a local so that each early return below also ends the mark.
  BusyFolderGuard busy = services.shared<BusyFolders>().mark(request.folder);

  detail::ScanState state(services, request, env);
  QTRY(detail::load_root_state(state));
  QTRY(detail::discover_files(state));
  QTRY(detail::match_moved_files(state));
  QTRY(detail::index_found_files(state));
  QTRY(detail::save_scanned_assets(state));
  // Yields no status to the chain, so finalizing follows whatever happens to the sidecars.
  detail::restore_sidecars(state);
  QTRY(detail::finalize_scan(state));
  // A member of a local is not moved implicitly; without the move the whole asset list would be
  // copied.
  return std::move(state.result);
}

}  // namespace quillet::catalog::asset_lifecycle
