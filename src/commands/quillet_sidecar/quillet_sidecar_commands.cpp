// The own sidecar and ImStocker commands of the front end: reading, restoring and
// publishing own sidecars, conversion and recovery from `.ims-props` files, their
// export and deletion, and the workspace watcher's start and stop.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/assets/asset_rows.h"
#include "lib/errors.h"
#include "services/filesystem_mutation_lock.h"
#include "lib/json/value.h"
#include "models/catalog/asset_selection.h"
#include "models/catalog/requests.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/ims_conversion.h"
#include "sidecars/quillet_sidecar/ims_export.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_restoring.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "shell/command.h"
#include "sidecars/sidecar_watcher/sidecar_watcher.h"

using quillet::Result;
using quillet::Status;
using quillet::shell::App;
using quillet::shell::Mode;
namespace db = quillet::db;
namespace json = quillet::json;
namespace models = quillet::models;
namespace sidecar = quillet::sidecars::quillet_sidecar;
namespace watcher = quillet::sidecars::sidecar_watcher;

namespace {

// The given ids, or every catalog asset id in byte order for an empty list.
Result<std::vector<std::string>> resolve_sidecar_asset_ids(App& app, std::vector<std::string> asset_ids) {
  return models::select_sidecar_asset_ids(std::move(asset_ids),
                                          [&app] { return db::list_asset_ids(app.services().catalog()); });
}

// The document alone, or null when the asset's sidecar is not a file.
Result<json::Value> get_quillet_sidecar(App& app, const std::string& asset_id) {
  std::optional<models::Asset> asset = QTRY(db::load_asset(app.services().catalog(), asset_id));
  if (!asset) return quillet::fail_code_only(quillet::err::assetNotFound);
  const std::filesystem::path path = sidecar::quillet_sidecar_path(*asset);
  if (!quillet::platform::is_plain_file(path)) return json::Value();
  sidecar::LoadedQuilletSidecar loaded = QTRY(sidecar::load_quillet_sidecar(path));
  return models::quillet_sidecar_document_value(loaded.document);
}

}  // namespace

QUILLET_COMMANDS(quillet_sidecar) {
  list.add("get_quillet_sidecar", Mode::blocking, {"assetId"},
           [](App& app, std::string asset_id) { return get_quillet_sidecar(app, asset_id); });
  list.add("restore_quillet_sidecar", Mode::blocking, {"assetId"}, [](App& app, std::string asset_id) {
    sidecar::SidecarContext ctx = sidecar::sidecar_context(app.services());
    return sidecar::restore_quillet_sidecar_for_asset(ctx, asset_id);
  });
  list.add("sync_quillet_sidecars", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> asset_ids) -> Result<sidecar::SidecarBatchResult> {
             const std::vector<std::string> ids = QTRY(resolve_sidecar_asset_ids(app, std::move(asset_ids)));
             sidecar::SidecarContext ctx = sidecar::sidecar_context(app.services());
             return sidecar::sync_quillet_sidecar_batch(ctx, ids);
           });
  list.add("convert_ims_props_to_quillet", Mode::blocking, {"assetIds", "disposition"},
           [](App& app, std::vector<std::string> asset_ids,
              models::ImsPropsDisposition disposition) -> Result<sidecar::SidecarBatchResult> {
             const std::vector<std::string> ids = QTRY(resolve_sidecar_asset_ids(app, std::move(asset_ids)));
             sidecar::SidecarContext ctx = sidecar::sidecar_context(app.services());
             return sidecar::convert_ims_props_batch(ctx, ids, disposition);
           });
  list.add("recover_missing_quillet_sidecars_from_ims_props", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> asset_ids) -> Result<sidecar::SidecarBatchResult> {
             const std::vector<std::string> ids = QTRY(resolve_sidecar_asset_ids(app, std::move(asset_ids)));
             sidecar::SidecarContext ctx = sidecar::sidecar_context(app.services());
             return sidecar::recover_missing_sidecars_from_ims_props(
                 ctx, app.services().shared<quillet::FilesystemMutationLock>(), ids);
           });
  list.add("export_imstocker_sidecars", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> asset_ids) -> Result<sidecar::SidecarBatchResult> {
             const std::vector<std::string> ids = QTRY(resolve_sidecar_asset_ids(app, std::move(asset_ids)));
             sidecar::SidecarContext ctx = sidecar::sidecar_context(app.services());
             return sidecar::merge_ims_props(ctx, ids);
           });
  list.add("delete_imstocker_sidecars_in_folder", Mode::blocking, {"folder"}, [](App&, std::string folder) {
    return sidecar::delete_ims_props_in_folder(folder, false);
  });
  list.add("delete_all_imstocker_sidecars", Mode::blocking, {},
           [](App& app) { return sidecar::delete_all_ims_props(app.services().settings()); });
}

QUILLET_COMMANDS(ims_sidecar_watcher) {
  list.add("start_ims_sidecar_watcher", Mode::sync, {"rootFolder", "generation"},
           [](App& app, std::string root_folder, std::uint64_t generation) -> Result<models::SidecarWatcherStatus> {
             return app.services().part<watcher::SidecarWatcherState>().start_watcher(root_folder, generation);
           });
  list.add("stop_ims_sidecar_watcher", Mode::sync, {}, [](App& app) -> Status {
    app.services().part<watcher::SidecarWatcherState>().stop_watcher();
    return {};
  });
}
