// The settings of the Getty and Motion Array keyword runs, the Motion Array limits
// and its ready-made prompts.

#include <cstdint>
#include <vector>

#include "ai/gemini_settings/keyword_source_settings.h"
#include "models/automation/keyword_settings.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace gemini_settings = quillet::ai::gemini_settings;

QUILLET_COMMANDS(keyword_source_settings) {
  list.add("get_getty_keyword_settings", Mode::blocking, {},
           [](App& app) { return gemini_settings::load_getty_keyword_settings(app.services()); });
  list.add("save_getty_keyword_settings", Mode::blocking, {"settings"},
           [](App& app, quillet::GettyKeywordSettings settings) {
             return gemini_settings::save_getty_keyword_settings(app.services(), settings);
           });
  list.add("get_motionarray_settings", Mode::blocking, {},
           [](App& app) { return gemini_settings::load_motionarray_settings(app.services()); });
  list.add("save_motionarray_settings", Mode::blocking, {"settings"},
           [](App& app, quillet::MotionArraySettings settings) {
             return gemini_settings::save_motionarray_settings(app.services(), settings);
           });
  list.add("get_motionarray_prompt_presets", Mode::sync, {}, [](App&) { return quillet::motionarray_prompt_presets(); });
  list.add("get_motionarray_limits", Mode::blocking, {}, [](App& app) -> quillet::Result<std::vector<std::uint64_t>> {
    const auto limits = QTRY(gemini_settings::load_motionarray_limits(app.services()));
    return std::vector<std::uint64_t>{limits.keywords, limits.title};
  });
}
