// The delivery queue and its jobs as the activity view reads and drives them.

#include <cstdint>
#include <string>

#include "runner/automation_runner/runner_service.h"
#include "db/destination/destination_queue.h"
#include "delivery/delivery_jobs/job_retry.h"
#include "delivery/delivery_jobs/queue_control.h"
#include "delivery/delivery_results/receipt_commit.h"
#include "delivery/delivery_results/result_application.h"
#include "delivery/delivery_runs/destination_runs.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace jobs = quillet::delivery::delivery_jobs;
namespace results = quillet::delivery::delivery_results;
namespace runs = quillet::delivery::delivery_runs;
namespace runner_ns = quillet::runner::automation_runner;

namespace {

runner_ns::AutomationRunnerService& delivery_runner(App& app) {
  return app.services().part<runner_ns::AutomationRunnerService>();
}

}  // namespace

QUILLET_COMMANDS(destination_queue) {
  list.add("get_destination_job", Mode::blocking, {"jobId"},
           [](App& app, std::string job_id) { return jobs::get_destination_job(app.services(), job_id); });
  list.add("list_destination_jobs", Mode::blocking, {"limit"},
           [](App& app, std::uint64_t limit) { return jobs::list_destination_jobs(app.services(), limit); });
  list.add("retry_destination_job", Mode::blocking, {"jobId"}, [](App& app, std::string job_id) {
    quillet::Services& services = app.services();
    return jobs::retry_destination_job(
        services, [&services](const std::string& id) { (void)results::reapply_destination_receipt(services, id); },
        [&services](const std::string& id) { (void)results::apply_destination_result(services, id); }, job_id);
  });
  list.add("pause_destination_queue", Mode::blocking, {},
           [](App& app) { return quillet::db::set_destination_queue_paused(app.services().catalog(), true); });
  list.add("resume_destination_queue", Mode::awaited, {},
           [](App& app) { return runs::resume_destination_queue(delivery_runner(app)); });
  list.add("start_destination_queue", Mode::awaited, {},
           [](App& app) { return runs::start_next_destination_job(delivery_runner(app)); });
  list.add("start_destination_job", Mode::awaited, {"jobId"},
           [](App& app, std::string job_id) { return runs::prepare_destination_run(delivery_runner(app), job_id); });
  list.add("cancel_destination_job", Mode::awaited, {"jobId"},
           [](App& app, std::string job_id) { return runs::cancel_destination_job(delivery_runner(app), job_id); });
}
