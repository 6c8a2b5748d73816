// Reading the metadata embedded in media files back into the program: for
// display, into drafts, straight into the catalog, and the member picture of
// compound assets.

#include <string>
#include <vector>

#include "metadata/metadata_files/metadata_reads.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace metadata_files = quillet::metadata::metadata_files;

QUILLET_COMMANDS(metadata_reads) {
  list.add("read_file_metadata", Mode::blocking, {"assetId"}, [](App& app, std::string asset_id) {
    return metadata_files::read_file_metadata(app.services(), asset_id);
  });
  list.add("read_metadata_to_drafts", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> ids) {
    return metadata_files::read_metadata_to_drafts(app.services(), ids);
  });
  list.add("import_file_metadata", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> ids) {
    return metadata_files::import_file_metadata(app.services(), ids);
  });
  list.add("get_compound_member_state", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> ids) {
    return metadata_files::get_compound_member_state(app.services(), ids);
  });
}
