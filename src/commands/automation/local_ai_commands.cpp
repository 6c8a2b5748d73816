// A local AI server as the settings screen probes it: its model list and the
// reasoning values a model accepts. One request each, cut short by the program's
// exit; nothing is stored.

#include <string>
#include <vector>

#include "ai/local_ai/preparation.h"
#include "models/settings/command_results.h"
#include "services/services.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace local_ai = quillet::ai::local_ai;

QUILLET_COMMANDS(local_ai) {
  list.add("list_local_ai_models", Mode::awaited, {"settings"},
           [](App& app, quillet::LocalAiSettings settings) {
             return local_ai::list_local_ai_models(settings, app.services().exit_token());
           });
  list.add("get_local_ai_reasoning_options", Mode::awaited, {"settings"}, [](App& app, quillet::LocalAiSettings settings) {
    return local_ai::local_ai_probe_reasoning(settings, app.services().exit_token());
  });
}
