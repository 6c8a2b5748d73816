// Handing an asset's file, a folder or one of the program's web links to the
// desktop. Each command returns once the handler has started.

#include <filesystem>
#include <string>

#include "catalog/catalog_browse/shell_open.h"
#include "platform/file_manager.h"
#include "shell/command.h"

using quillet::Status;
using quillet::shell::App;
using quillet::shell::Mode;
namespace browse = quillet::catalog::catalog_browse;
namespace platform = quillet::platform;

QUILLET_COMMANDS(open_and_reveal) {
  list.add("open_asset", Mode::blocking, {"assetId"}, [](App& app, std::string asset_id) -> Status {
    const std::string path = QTRY(browse::existing_asset_file_path(app.services().catalog(), asset_id));
    return platform::open_with_default_handler(path);
  });
  list.add("reveal_asset", Mode::blocking, {"assetId"}, [](App& app, std::string asset_id) -> Status {
    const std::string path = QTRY(browse::existing_asset_file_path(app.services().catalog(), asset_id));
    return platform::reveal_in_file_manager(path);
  });
  list.add("reveal_folder", Mode::blocking, {"folder"}, [](App& app, std::string folder) -> Status {
    QTRY(browse::check_folder_to_reveal(folder));
    return platform::open_with_default_handler(folder);
  });
  list.add("open_link", Mode::blocking, {"url"}, [](App& app, std::string url) -> Status {
    QTRY(browse::check_allowed_link(url));
    return platform::open_with_default_handler(url);
  });
}
