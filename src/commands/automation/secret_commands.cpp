// The automation API key handed to connectors, and deleting a Gemini API key
// together with its stored secret.

#include <string>

#include "automation_secrets/secrets_store.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace secrets = quillet::automation_secrets;

QUILLET_COMMANDS(automation_secrets) {
  list.add("get_automation_api_key_status", Mode::blocking, {}, [](App& app) {
    return secrets::automation_api_key_status(secrets::secret_store(app.services()));
  });
  list.add("save_automation_api_key", Mode::blocking, {"apiKey"}, [](App& app, std::string key) {
    return secrets::store_automation_api_key(secrets::secret_store(app.services()), key);
  });
  list.add("clear_automation_api_key", Mode::blocking, {}, [](App& app) {
    return secrets::clear_automation_api_key_file(secrets::secret_store(app.services()));
  });
  list.add("delete_gemini_api_key", Mode::blocking, {"id"}, [](App& app, std::string id) {
    return secrets::unregister_gemini_api_key(secrets::secret_store(app.services()),
                                              app.services().catalog(), id);
  });
}
