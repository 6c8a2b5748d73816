// Writing title, description and keywords into the media files of logical assets:
// given values, the catalog's committed values, the source member's values, and
// the commit of the editor's drafts.

#include <string>
#include <utility>
#include <vector>

#include "file_changes/file_mutation.h"
#include "metadata/metadata_files/draft_commit.h"
#include "metadata/metadata_files/metadata_writes.h"
#include "models/catalog/asset_metadata.h"
#include "shell/command.h"

using quillet::Result;
using quillet::file_changes::begin_file_mutation;
using quillet::file_changes::FileMutation;
using quillet::shell::App;
using quillet::shell::Mode;
namespace metadata_files = quillet::metadata::metadata_files;

QUILLET_COMMANDS(metadata_writes) {
  list.add("write_file_metadata", Mode::blocking, {"assetId", "metadataValue"},
           [](App& app, std::string asset_id, quillet::models::AssetMetadata metadata) {
             return metadata_files::write_file_metadata(app.services(), asset_id, metadata);
           });
  list.add("write_file_metadata_many", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> ids) {
    return metadata_files::write_file_metadata_many(app.services(), ids);
  });
  list.add("sync_compound_members", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> ids) {
    return metadata_files::sync_compound_members(app.services(), ids);
  });
  list.add("commit_metadata_drafts", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> ids) -> Result<quillet::models::DraftCommitResult> {
             quillet::Services& services = app.services();
             const FileMutation mutation = QTRY(begin_file_mutation(services));
             return metadata_files::commit_metadata_drafts(mutation, services, std::move(ids));
           });
}
