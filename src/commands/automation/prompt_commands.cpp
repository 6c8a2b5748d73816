// The photo and video metadata prompts and the prompt library's view and variants.

#include <optional>
#include <string>

#include "ai/prompt_library/metadata_prompts.h"
#include "ai/prompt_library/prompt_library.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace library = quillet::ai::prompt_library;

QUILLET_COMMANDS(prompt_library) {
  list.add("get_automation_prompts", Mode::blocking, {},
           [](App& app) { return library::load_metadata_prompts(app.services()); });
  list.add("save_automation_prompts", Mode::blocking, {"prompts"}, [](App& app, quillet::AutomationPrompts prompts) {
    return library::store_automation_prompts(app.services(), prompts);
  });
  list.add("get_prompt_library", Mode::blocking, {},
           [](App& app) { return library::read_prompt_library(app.services()); });
  list.add("save_prompt_variant", Mode::blocking, {"slot", "id", "name", "text", "activate"},
           [](App& app, std::string slot, std::optional<std::string> id, std::string name, std::string text,
              bool activate) {
             return library::upsert_prompt_variant(app.services(), slot, id, name, text, activate);
           });
  list.add("delete_prompt_variant", Mode::blocking, {"slot", "id"}, [](App& app, std::string slot, std::string id) {
    return library::remove_prompt_variant(app.services(), slot, id);
  });
  list.add("set_active_prompt_variant", Mode::blocking, {"slot", "id"},
           [](App& app, std::string slot, std::optional<std::string> id) {
             return library::activate_prompt_variant(app.services(), slot, id);
           });
}
