// The automation runner as the front end steers it: its status and lanes, starting
// a prepared job or a connector's manual login, cancelling a run, emptying a
// connector's browser profile, and reading one job.

#include <optional>
#include <string>
#include <vector>

#include "runner/automation_runner/run_modes.h"
#include "runner/automation_runner/runner_service.h"
#include "connectors/browser_profiles.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/errors.h"
#include "lib/pool_wait.h"
#include "shell/command.h"

using quillet::Result;
using quillet::Status;
using quillet::shell::App;
using quillet::shell::Mode;
namespace runner_ns = quillet::runner::automation_runner;

namespace {

runner_ns::AutomationRunnerService& runner_of(App& app) {
  return app.services().part<runner_ns::AutomationRunnerService>();
}

}  // namespace

QUILLET_COMMANDS(automation_runner) {
  list.add("get_automation_runner_status", Mode::awaited, {},
           [](App& app) { return runner_ns::runner_status_snapshot(runner_of(app)); });
  list.add("list_automation_lanes", Mode::awaited, {},
           [](App& app) { return runner_ns::list_runner_lanes(runner_of(app)); });
  list.add("start_automation_job", Mode::awaited, {"jobId"}, [](App& app, std::string job_id) {
    return runner_ns::start_runner_job(runner_of(app), job_id);
  });
  list.add("start_automation_connector_login", Mode::awaited, {"connectorId"}, [](App& app, std::string connector_id) {
    return runner_ns::start_connector_login_run(runner_of(app), connector_id);
  });
  list.add("cancel_automation_runner", Mode::awaited, {"jobId"}, [](App& app, std::optional<std::string> job_id) {
    return runner_ns::cancel_runner_job(runner_of(app), job_id);
  });
  // Any running connector may have a browser open on some profile, so the reset
  // needs an idle runner whichever connector it names, and keeps it idle until the
  // folder is empty.
  list.add("reset_automation_connector_profile", Mode::awaited, {"connectorId"},
           [](App& app, std::string connector_id) -> Status {
             std::optional<runner_ns::RunnerReservation> reserved = QTRY(runner_ns::reserve_idle_runner(runner_of(app)));
             if (!reserved) return quillet::fail_code_only(quillet::err::browserProfileSessionActive);
             quillet::Services& services = app.services();
             return quillet::run_and_wait<void>(
                 services.blocking_pool(),
                 [&services, &connector_id]() -> Status {
                   return quillet::connectors::reset_connector_profile(services.file_io(), services.profile(),
                                                                       connector_id);
                 },
                 "reset_automation_connector_profile");
           });
  list.add("get_automation_job", Mode::blocking, {"jobId"}, [](App& app, std::string job_id) {
    return quillet::db::require_automation_job(app.services().catalog(), job_id);
  });
}
