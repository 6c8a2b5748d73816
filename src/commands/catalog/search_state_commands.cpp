// Readiness of a batch of assets for the stock agency the user filters by.

#include <string>
#include <vector>

#include "catalog/readiness/search_states.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(catalog_search_states) {
  list.add("get_metadata_search_states", Mode::blocking, {"assetIds", "stockName", "includeDrafts"},
           [](App& app, std::vector<std::string> asset_ids, std::string stock_name, bool include_drafts) {
             return quillet::catalog::readiness::compute_metadata_search_states(app.services().catalog(), asset_ids,
                                                                        stock_name, include_drafts);
           });
}
