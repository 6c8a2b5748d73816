// The compact per-stock status form of the asset lists.

#include <string>
#include <vector>

#include "shell/command.h"
#include "catalog/statuses/status_summaries.h"

using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(status_summaries) {
  list.add("get_status_summaries", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> asset_ids) {
    return quillet::catalog::statuses::compute_status_summaries(app.services().catalog(), asset_ids);
  });
}
