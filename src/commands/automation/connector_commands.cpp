// Installed connector packages: inspection, installation, listing, activation,
// rollback and deletion. None of them consults the automation runner.

#include <string>

#include "connectors/install.h"
#include "connectors/registry.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace connectors = quillet::connectors;

QUILLET_COMMANDS(automation_connectors) {
  list.add("list_automation_connectors", Mode::blocking, {}, [](App& app) {
    return connectors::list_installed_connectors(app.services());
  });
  list.add("inspect_automation_connector_package", Mode::blocking, {"packagePath"}, [](App&, std::string path) {
    return connectors::inspect_connector_package(path);
  });
  list.add("install_automation_connector", Mode::blocking, {"request"},
           [](App& app, connectors::AutomationConnectorInstallRequest request) {
             return connectors::install_connector_package(app.services(), request.package_path,
                                                          app.services().exit_token());
           });
  list.add("activate_automation_connector", Mode::blocking, {"connectorId", "version"},
           [](App& app, std::string id, std::string version) {
             return connectors::activate_connector_version(app.services(), id, version);
           });
  list.add("rollback_automation_connector", Mode::blocking, {"connectorId"}, [](App& app, std::string id) {
    return connectors::rollback_connector(app.services(), id);
  });
  list.add("delete_automation_connector", Mode::blocking, {"connectorId"}, [](App& app, std::string id) {
    return connectors::delete_connector(app.services(), id);
  });
}
