// Overviews of where assets have been sent: coverage per stock agency and the
// upload calendar. Both only read the catalog.

#include <optional>
#include <string>
#include <vector>

#include "db/repository/ims_props/upload_calendar.h"
#include "catalog/stock_coverage/stock_coverage.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
using Ids = std::vector<std::string>;

QUILLET_COMMANDS(status_coverage) {
  list.add("get_stock_coverage", Mode::blocking, {"assetIds", "rootFolders"},
           [](App& app, std::optional<Ids> asset_ids, Ids root_folders) {
             return quillet::catalog::stock_coverage::compute_stock_coverage(app.services().catalog(), asset_ids,
                                                                    root_folders);
           });
  list.add("get_upload_calendar", Mode::blocking, {"rootFolders"}, [](App& app, Ids root_folders) {
    return quillet::db::build_upload_calendar(app.services().catalog(), root_folders);
  });
}
