// The folder browser's listings and the folder changes it offers.

#include <string>
#include <vector>

#include "catalog/folders/folder_changes.h"
#include "catalog/folders/folder_listing.h"
#include "file_changes/file_mutation.h"
#include "media/inspector_preview/inspector_preview.h"
#include "shell/command.h"

using quillet::file_changes::begin_file_mutation;
using quillet::file_changes::FileMutation;
using quillet::shell::App;
using quillet::shell::Mode;
namespace folders = quillet::catalog::folders;

QUILLET_COMMANDS(catalog_folders) {
  list.add("list_folder_contents", Mode::blocking, {"rootFolder", "folder"},
           [](App& app, std::string root_folder, std::string folder) {
             quillet::media::inspector_preview::grant_preview_access(app.services(), folder);
             return folders::list_folder_contents(app.services().catalog(), root_folder, folder);
           });
  list.add("list_subfolders", Mode::blocking, {"rootFolder"},
           [](App&, std::string root_folder) { return folders::list_subfolders(root_folder); });
  list.add("folders_with_subfolders", Mode::blocking, {"roots"},
           [](App&, std::vector<std::string> roots) { return folders::folders_with_subfolders(roots); });
  list.add("create_subfolder", Mode::blocking, {"parent", "name"},
           [](App& app, std::string parent, std::string name) -> quillet::Result<std::string> {
             const FileMutation mutation = QTRY(begin_file_mutation(app.services()));
             return folders::create_subfolder(mutation, parent, name);
           });
  list.add("rename_folder", Mode::blocking, {"fullPath", "newName"},
           [](App& app, std::string full_path, std::string new_name) {
             return folders::rename_folder(app.services(), full_path, new_name);
           });
}
