// Stripping foreign metadata from media files, listing a file's tags and counting
// the tags a strip would remove.

#include <string>
#include <vector>

#include "db/repository/assets/logical_assets.h"
#include "file_changes/file_mutation.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "metadata/metadata_files/all_tags.h"
#include "metadata/metadata_files/metadata_strip.h"
#include "models/metadata/draft_commit_result.h"
#include "models/metadata/metadata_tag_results.h"
#include "shell/command.h"

using quillet::Result;
using quillet::file_changes::begin_file_mutation;
using quillet::file_changes::FileMutation;
using quillet::shell::App;
using quillet::shell::Mode;
namespace metadata_files = quillet::metadata::metadata_files;
namespace models = quillet::models;

QUILLET_COMMANDS(metadata_strip) {
  list.add("strip_other_metadata", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> asset_ids) -> Result<models::DraftCommitResult> {
             quillet::Services& services = app.services();
             const FileMutation mutation = QTRY(begin_file_mutation(services));
             return metadata_files::strip_other_metadata(mutation, services, asset_ids);
           });
  list.add("get_all_metadata_tags", Mode::blocking, {"assetId"},
           [](App& app, std::string asset_id) -> Result<models::MetadataTagGroups> {
             const std::vector<models::Asset> assets =
                 QTRY(quillet::db::load_assets_with_members(app.services().catalog(), {asset_id}));
             if (assets.empty()) return quillet::fail_code_only(quillet::err::assetNotFound);
             return metadata_files::read_all_metadata_tags(app.services().tools(), assets.front(),
                                                           app.services().exit_token());
           });
  list.add("check_extra_metadata", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> asset_ids) -> Result<models::ExtraMetadataCounts> {
             const std::vector<models::Asset> assets =
                 QTRY(quillet::db::load_assets_with_members(app.services().catalog(), asset_ids));
             return metadata_files::find_extra_metadata_tags(app.services().tools(), assets,
                                                             app.services().exit_token());
           });
}
