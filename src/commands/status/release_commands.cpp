// Model and property releases: importing a release document, its details, the
// list of release assets, and attaching, detaching and deleting releases. The
// changing commands run inside a file mutation, begun before they read anything;
// preview grants for the front end happen around the work, not inside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/repository/releases/release_queries.h"
#include "file_changes/file_mutation.h"
#include "media/inspector_preview/inspector_preview.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/release_details.h"
#include "sidecars/quillet_sidecar/index_apply.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "catalog/releases/releases.h"
#include "shell/command.h"

using quillet::Result;
using quillet::Services;
using quillet::file_changes::FileMutation;
using quillet::shell::App;
using quillet::shell::Mode;
namespace db = quillet::db;
namespace models = quillet::models;
namespace releases = quillet::catalog::releases;
namespace sidecar = quillet::sidecars::quillet_sidecar;
using Ids = std::vector<std::string>;

namespace {

// Runs `work` with the sidecar context inside a file mutation, once the guard lets it.
template <class Work>
auto guarded(Services& services, Work&& work)
    -> decltype(work(std::declval<const FileMutation&>(), std::declval<sidecar::SidecarContext&>())) {
  const FileMutation mutation = QTRY(quillet::file_changes::begin_file_mutation(services));
  sidecar::SidecarContext ctx = sidecar::sidecar_context(services);
  return work(mutation, ctx);
}

}  // namespace

QUILLET_COMMANDS(status_releases) {
  list.add("import_release_file", Mode::blocking, {"fullPath"},
           [](App& app, std::string full_path) -> Result<models::Asset> {
             Services& services = app.services();
             const std::filesystem::path parent = std::filesystem::path(full_path).parent_path();
             if (!parent.empty()) quillet::media::inspector_preview::grant_preview_access(services, parent);
             return guarded(services,
                            [&](const FileMutation& mutation, sidecar::SidecarContext& ctx) -> Result<models::Asset> {
                              sidecar::IndexApplyContext index{ctx, services.tools(),
                                                               services.profile().thumbnails_dir()};
                              return releases::import_release_file(mutation, index, full_path);
                            });
           });
  list.add("save_release_details", Mode::awaited, {"assetId", "details"},
           [](App& app, std::string asset_id, models::ReleaseDetails details) -> Result<models::ReleaseDetails> {
             return guarded(app.services(),
                            [&](const FileMutation& mutation,
                                sidecar::SidecarContext& ctx) -> Result<models::ReleaseDetails> {
                              QTRY(releases::save_release_details(mutation, ctx, asset_id, details));
                              return details;
                            });
           });
  list.add("get_release_details", Mode::blocking, {"assetId"}, [](App& app, std::string asset_id) {
    return releases::get_release_details(app.services().catalog(), asset_id);
  });
  list.add("list_release_assets", Mode::awaited, {"query"},
           [](App& app, std::optional<std::string> query) -> Result<std::vector<db::ReleaseAssetItem>> {
             Services& services = app.services();
             std::vector<db::ReleaseAssetItem> items = QTRY(db::list_assets_with_releases(services.catalog(), query));
             for (const std::filesystem::path& folder : releases::collect_release_folders(items))
               quillet::media::inspector_preview::grant_preview_access(services, folder);
             return items;
           });
  list.add("attach_release", Mode::blocking, {"assetIds", "releaseAssetId"},
           [](App& app, Ids asset_ids, std::string release_asset_id) {
             return guarded(app.services(), [&](const FileMutation& mutation, sidecar::SidecarContext& ctx) {
               return releases::attach_release(mutation, ctx, asset_ids, release_asset_id);
             });
           });
  list.add("detach_release", Mode::blocking, {"assetIds", "releaseRefId"},
           [](App& app, Ids asset_ids, std::string release_ref_id) {
             return guarded(app.services(), [&](const FileMutation& mutation, sidecar::SidecarContext& ctx) {
               return releases::detach_release(mutation, ctx, asset_ids, release_ref_id);
             });
           });
  list.add("delete_release", Mode::blocking, {"releaseAssetId"}, [](App& app, std::string release_asset_id) {
    return guarded(app.services(), [&](const FileMutation& mutation, sidecar::SidecarContext& ctx) {
      return releases::delete_release(mutation, ctx, release_asset_id);
    });
  });
}
