// Status polling of the front end.

#include <string>

#include "models/catalog/requests.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(ims_sidecar_status) {
  // The watcher reports changes as events; polling has nothing to add.
  list.add("poll_ims_sidecars", Mode::blocking, {"rootFolder"},
           [](App&, std::string) { return quillet::models::ImsSidecarPollResult{}; });
}
