// Background uploads of catalog assets to the user's own connections: creating,
// reading and cancelling jobs and starting the queue.

#include <optional>
#include <string>
#include <vector>

#include "db/direct_transfer/direct_transfer_jobs.h"
#include "transfer/direct_transfer/direct_transfer_service.h"
#include "lib/errors.h"
#include "models/host_transfer/direct_transfer_jobs.h"
#include "services/services.h"
#include "shell/command.h"

using quillet::Result;
using quillet::Status;
using quillet::shell::App;
using quillet::shell::Mode;
namespace dt = quillet::transfer::direct_transfer;
namespace models = quillet::models;

QUILLET_COMMANDS(direct_transfer) {
  list.add("create_direct_transfer_jobs", Mode::blocking, {"assetIds", "profileIds", "sendGroupId"},
           [](App& app, std::vector<std::string> asset_ids, std::vector<std::string> profile_ids,
              std::optional<std::string> send_group_id) -> Result<std::vector<models::DirectTransferJob>> {
             std::vector<models::DirectTransferJob> jobs =
                 QTRY(dt::queue_direct_transfers(app.services(), asset_ids, profile_ids, send_group_id));
             QTRY(dt::ensure_direct_transfer_worker(app.services()));
             return jobs;
           });
  list.add("get_direct_transfer_job", Mode::blocking, {"jobId"},
           [](App& app, std::string job_id) -> Result<models::DirectTransferJob> {
             std::optional<models::DirectTransferJob> job =
                 QTRY(quillet::db::load_direct_transfer_job(app.services().catalog(), job_id));
             if (!job) return quillet::fail_code_only(quillet::err::automationHostTransferInvalid);
             return std::move(*job);
           });
  list.add("cancel_direct_transfer_job", Mode::awaited, {"jobId"}, [](App& app, std::string job_id) -> Status {
    return dt::request_direct_transfer_cancel(app.services(), job_id);
  });
  list.add("start_direct_transfer_queue", Mode::awaited, {},
           [](App& app) -> Status { return dt::ensure_direct_transfer_worker(app.services()); });
}
