// Copying and deleting catalog assets on disk.

#include <string>
#include <vector>

#include "catalog/asset_lifecycle/asset_copy.h"
#include "catalog/asset_lifecycle/asset_delete.h"
#include "file_changes/file_mutation.h"
#include "media/inspector_preview/inspector_preview.h"
#include "models/catalog/requests.h"
#include "platform/trash.h"
#include "shell/command.h"

using quillet::Result;
using quillet::file_changes::begin_file_mutation;
using quillet::file_changes::FileMutation;
using quillet::shell::App;
using quillet::shell::Mode;
namespace al = quillet::catalog::asset_lifecycle;

QUILLET_COMMANDS(catalog_files) {
  list.add("copy_assets", Mode::blocking, {"request"},
           [](App& app, quillet::models::CopyAssetsRequest request) -> Result<al::CopyAssetsResult> {
             quillet::Services& services = app.services();
             // The front end shows the copies whatever the outcome; a failed grant is only logged.
             quillet::media::inspector_preview::grant_preview_access(services, request.destination_folder);
             const FileMutation mutation = QTRY(begin_file_mutation(services));
             return al::copy_assets(mutation, services, request);
           });
  list.add("delete_assets", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> asset_ids) -> Result<al::DeleteAssetsResult> {
             quillet::Services& services = app.services();
             const FileMutation mutation = QTRY(begin_file_mutation(services));
             return al::delete_assets(mutation, services.catalog(), services.profile().delete_recovery_dir(), asset_ids,
                                      quillet::platform::move_to_trash);
           });
}
