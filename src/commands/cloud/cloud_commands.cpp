// Usage events from the front end, the cloud's status and the connector updates.

#include <cstdint>
#include <string>

#include "cloud/cloud_status.h"
#include "cloud/connector_updates.h"
#include "cloud/telemetry.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace cloud = quillet::cloud;

QUILLET_COMMANDS(cloud) {
  list.add("send_telemetry_event", Mode::awaited, {"event", "count"},
           [](App& app, std::string event, std::uint64_t count) {
             return cloud::enqueue_telemetry_event(app.services().part<cloud::TelemetryQueue>(), event, count);
           });
  list.add("get_cloud_status", Mode::sync, {}, [](App&) { return cloud::cloud_status(); });
  list.add("check_connector_updates", Mode::awaited, {},
           [](App& app) { return cloud::check_connector_updates(app.services()); });
  list.add("install_connector_update", Mode::awaited, {"connectorId"}, [](App& app, std::string connector_id) {
    return cloud::install_connector_update(app.services(), connector_id);
  });
  list.add("update_all_connectors", Mode::awaited, {},
           [](App& app) { return cloud::update_all_connectors(app.services()); });
}
