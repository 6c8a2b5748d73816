// What delivery jobs would hold for the selected assets, per account or per account
// and transfer profile, before the user makes them. Read only.

#include <string>
#include <vector>

#include "delivery/delivery_jobs/previews.h"
#include "models/destination/destination_jobs.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace delivery_jobs = quillet::delivery::delivery_jobs;

QUILLET_COMMANDS(destination_previews) {
  list.add("preview_destination_jobs", Mode::blocking, {"assetIds", "accountIds", "operation"},
           [](App& app, std::vector<std::string> asset_ids, std::vector<std::string> account_ids,
              std::string operation) {
             return delivery_jobs::preview_destination_jobs(app.services(), asset_ids, account_ids, operation);
           });
  list.add("preview_transfer_jobs", Mode::blocking, {"assetIds", "targets"},
           [](App& app, std::vector<std::string> asset_ids,
              std::vector<quillet::models::TransferPreviewTarget> targets) {
             return delivery_jobs::preview_transfer_jobs(app.services(), asset_ids, targets);
           });
}
