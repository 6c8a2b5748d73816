// Usage events from the front end, the cloud's status, the connector updates, the
// application update and the start-up sequence.

#include <cstdint>
#include <string>

#include "runner/automation_runner/runner_service.h"
#include "ai/run_slots/run_slot.h"
#include "cloud/cloud_status.h"
#include "cloud/connector_updates.h"
#include "cloud/telemetry.h"
#include "cloud/updater/app_update.h"
#include "cloud/updater/cloud_startup.h"
#include "db/repository/automation_jobs/background_activity.h"
#include "lib/errors.h"
#include "services/services.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace cloud = quillet::cloud;
namespace updater = quillet::cloud::updater;

namespace {

using namespace quillet;

// The runner first (its own lock), then the catalog's job tables, then the run
// slots.
Status ensure_app_update_allowed(Services& services) {
  auto status = runner::automation_runner::runner_status_snapshot(
      services.part<runner::automation_runner::AutomationRunnerService>());
  if (!status) return status.take_error();
  if (status->active) return fail_bare(err::cloud_app_update_busy);
  auto jobs = db::has_active_background_jobs(services.catalog());
  if (!jobs) return jobs.take_error();
  // Then every run slot: a keyword run's candidates sit in its run record, a Gemini
  // run's batches in its task; a slot whose lock broke cannot say it is idle.
  if (*jobs || services.part<ai::run_slots::RunSlots>().any_at_work())
    return fail_bare(err::cloud_app_update_busy);
  return {};
}

}  // namespace

QUILLET_COMMANDS(cloud) {
  list.add("send_telemetry_event", Mode::awaited, {"event", "count"},
           [](App& app, std::string event, std::uint64_t count) {
             return cloud::enqueue_telemetry_event(app.services().part<cloud::TelemetryQueue>(), event, count);
           });
  list.add("get_cloud_status", Mode::sync, {},
           [](App& app) { return cloud::cloud_status(app.services().environment()); });
  list.add("check_connector_updates", Mode::awaited, {},
           [](App& app) { return cloud::check_connector_updates(app.services()); });
  list.add("install_connector_update", Mode::awaited, {"connectorId"}, [](App& app, std::string connector_id) {
    return cloud::install_connector_update(app.services(), connector_id);
  });
  list.add("update_all_connectors", Mode::awaited, {},
           [](App& app) { return cloud::update_all_connectors(app.services()); });
  list.add("check_app_update", Mode::awaited, {}, [](App& app) { return updater::check_app_update(app.services()); });
  list.add("install_app_update", Mode::awaited, {"expectedVersion"}, [](App& app, std::string expected_version) {
    Services& services = app.services();
    return updater::install_app_update(services, expected_version,
                                       [&services] { return ensure_app_update_allowed(services); });
  });
  list.add("cloud_startup", Mode::awaited, {}, [](App& app) { return updater::cloud_startup(app.services()); });
}
