// The stored settings of AI metadata runs, of each AI task scope, and the Gemini API key pool as the
// settings screen edits them. The key checks talk to Gemini from the command's own
// task, cut short by the program's exit; everything else runs on the blocking pool.

#include <optional>
#include <string>
#include <vector>

#include "ai/gemini_dispatch/key_pool.h"
#include "ai/gemini_runs/api_readiness.h"
#include "ai/gemini_settings/api_keys.h"
#include "ai/gemini_settings/automation_settings.h"
#include "ai/gemini_settings/task_settings.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace gemini_settings = quillet::ai::gemini_settings;
namespace gemini_dispatch = quillet::ai::gemini_dispatch;

QUILLET_COMMANDS(gemini_settings) {
  list.add("get_gemini_automation_settings", Mode::blocking, {}, [](App& app) {
    return gemini_settings::load_gemini_automation_settings(app.services());
  });
  list.add("save_gemini_automation_settings", Mode::blocking, {"settings"},
           [](App& app, quillet::GeminiAutomationSettings settings) {
             return gemini_settings::store_gemini_automation_settings(app.services(), settings);
           });
  list.add("get_ai_task_settings", Mode::blocking, {"scope", "legacyTransport"},
           [](App& app, std::string scope, std::optional<std::string> legacy_transport) {
             return gemini_settings::load_ai_task_settings(app.services(), scope, legacy_transport);
           });
  list.add("save_ai_task_settings", Mode::blocking, {"scope", "settings"},
           [](App& app, std::string scope, quillet::GeminiAutomationSettings settings) {
             return gemini_settings::store_ai_task_settings(app.services(), scope, settings);
           });
  list.add("list_ai_task_models", Mode::awaited, {"scope", "settings"},
           [](App& app, std::string scope, quillet::GeminiAutomationSettings settings)
               -> quillet::Result<std::vector<std::string>> {
             auto valid = QTRY(gemini_settings::validate_ai_task_settings(scope, std::move(settings)));
             return quillet::ai::gemini_runs::check_gemini_api_ready(gemini_dispatch::gemini_key_pool(app.services()),
                                                                     valid, app.services().exit_token());
           });
  list.add("list_gemini_models", Mode::awaited, {}, [](App& app) {
    return quillet::ai::gemini_runs::check_gemini_api_ready(gemini_dispatch::gemini_key_pool(app.services()),
                                                            std::nullopt, app.services().exit_token());
  });
  list.add("add_gemini_api_key", Mode::blocking, {"input"}, [](App& app, quillet::GeminiApiKeyInput input) {
    return gemini_settings::register_gemini_api_key(gemini_dispatch::gemini_key_pool(app.services()), input.label,
                                                    input.api_key);
  });
  list.add("set_gemini_api_key_enabled", Mode::blocking, {"id", "enabled"}, [](App& app, std::string id, bool enabled) {
    return gemini_settings::set_gemini_api_key_enabled(gemini_dispatch::gemini_key_pool(app.services()), id, enabled);
  });
  list.add("reorder_gemini_api_keys", Mode::blocking, {"ids"}, [](App& app, std::vector<std::string> ids) {
    return gemini_settings::reorder_api_key_rows(gemini_dispatch::gemini_key_pool(app.services()), ids);
  });
  list.add("check_gemini_api_key", Mode::awaited, {"id"}, [](App& app, std::string id) {
    return gemini_settings::check_gemini_api_key(gemini_dispatch::gemini_key_pool(app.services()), id,
                                                 app.services().exit_token());
  });
  list.add("check_all_gemini_api_keys", Mode::awaited, {}, [](App& app) {
    return gemini_settings::check_all_gemini_api_keys(gemini_dispatch::gemini_key_pool(app.services()),
                                                      app.services().exit_token());
  });
}
