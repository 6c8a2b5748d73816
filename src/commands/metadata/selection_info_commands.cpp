// What a selection carries: status markers by stock and owned files by type.

#include <string>
#include <vector>

#include "catalog/selection_info/selection_info.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(selection_info) {
  list.add("get_selection_info", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> ids) {
    return quillet::catalog::selection_info::get_selection_info(app.services().catalog(), ids);
  });
}
