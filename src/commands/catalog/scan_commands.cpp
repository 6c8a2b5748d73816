// Folder scans, single-file indexing and the catalog listings of the front end.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/asset_lifecycle/folder_scan.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/catalog_snapshot.h"
#include "db/repository/assets/logical_identities.h"
#include "media/inspector_preview/inspector_preview.h"
#include "models/catalog/compound_assets.h"
#include "sidecars/quillet_sidecar/index_apply.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "shell/command.h"

using quillet::Result;
using quillet::shell::App;
using quillet::shell::Mode;
namespace al = quillet::catalog::asset_lifecycle;
namespace db = quillet::db;
namespace models = quillet::models;

namespace {

Result<al::FolderIndexResult> scan(App& app, std::string root_folder, std::string folder, bool recursive,
                                   std::vector<std::string> workspace_roots, std::optional<std::string> operation_id) {
  // The front end shows the files while the scan runs; a failed grant is only logged.
  quillet::media::inspector_preview::grant_preview_access(app.services(), folder);
  al::ScanRequest request{std::move(root_folder), std::move(folder), recursive, std::move(workspace_roots),
                          std::move(operation_id)};
  return al::scan_catalog_folder(app.services(), request);
}

}  // namespace

QUILLET_COMMANDS(catalog_scan) {
  list.add("index_folder", Mode::blocking, {"rootFolder", "workspaceRoots"},
           [](App& app, std::string root_folder, std::vector<std::string> workspace_roots) {
             std::string folder = root_folder;
             return scan(app, std::move(root_folder), std::move(folder), true, std::move(workspace_roots),
                         std::nullopt);
           });
  list.add("index_subtree", Mode::blocking, {"rootFolder", "folder", "workspaceRoots"},
           [](App& app, std::string root_folder, std::string folder, std::vector<std::string> workspace_roots) {
             return scan(app, std::move(root_folder), std::move(folder), true, std::move(workspace_roots),
                         std::nullopt);
           });
  list.add("index_folder_shallow", Mode::blocking, {"rootFolder", "folder", "workspaceRoots", "operationId"},
           [](App& app, std::string root_folder, std::string folder, std::vector<std::string> workspace_roots,
              std::string operation_id) {
             return scan(app, std::move(root_folder), std::move(folder), false, std::move(workspace_roots),
                         std::move(operation_id));
           });
  list.add("index_file", Mode::blocking, {"fullPath"},
           [](App& app, std::string full_path) -> Result<std::optional<models::Asset>> {
             const std::filesystem::path parent = std::filesystem::path(full_path).parent_path();
             if (!parent.empty()) quillet::media::inspector_preview::grant_preview_access(app.services(), parent);
             quillet::sidecars::quillet_sidecar::SidecarContext sidecars = quillet::sidecars::quillet_sidecar::sidecar_context(app.services());
             quillet::sidecars::quillet_sidecar::IndexApplyContext ctx{sidecars, app.services().tools(),
                                                     app.services().profile().thumbnails_dir()};
             return quillet::sidecars::quillet_sidecar::apply_native_sidecar(ctx, full_path);
           });
}

QUILLET_COMMANDS(catalog_loading) {
  list.add("load_catalog_assets", Mode::blocking, {"rootFolders"},
           [](App& app, std::vector<std::string> root_folders) -> Result<std::vector<models::Asset>> {
             std::vector<models::Asset> assets = QTRY(db::load_catalog_records(app.services().catalog(), root_folders));
             std::set<std::string> roots;
             for (const models::Asset& a : assets) roots.insert(a.root_folder);
             for (const std::string& root : roots) quillet::media::inspector_preview::grant_preview_access(app.services(), root);
             return assets;
           });
  list.add("load_cached_assets", Mode::blocking, {"rootFolder"},
           [](App& app, std::string root_folder) -> Result<std::vector<models::Asset>> {
             quillet::media::inspector_preview::grant_preview_access(app.services(), root_folder);
             db::CatalogPool& pool = app.services().catalog();
             std::vector<models::Asset> assets = QTRY(db::list_assets_in_root(pool, root_folder));
             auto identities = QTRY(db::list_root_logical_identities(pool, root_folder));
             return models::combine_compound_assets(std::move(assets), identities);
           });
}
