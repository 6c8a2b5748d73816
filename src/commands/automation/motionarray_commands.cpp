// The Motion Array run as the front end starts, follows, cancels and reviews it, the
// metadata shortening prompts with their preview, and the prompt library's preview.

#include <optional>
#include <string>
#include <vector>

#include "ai/automation_jobs/selection_lookup.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/motion_array/run_service.h"
#include "ai/motion_array/request.h"
#include "ai/motion_array/run_loop.h"
#include "ai/motion_array/shortening.h"
#include "ai/prompt_preview/prompt_preview.h"
#include "models/automation/keyword_settings.h"
#include "models/automation/prompts.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace motion_array = quillet::ai::motion_array;

QUILLET_COMMANDS(motion_array) {
  list.add("start_motionarray_run", Mode::awaited, {"request"},
           [](App& app, quillet::MotionArrayRunRequest request) -> quillet::Result<quillet::MotionArrayRun> {
             quillet::Services& services = app.services();
             const auto assets = QTRY(quillet::ai::automation_jobs::look_up_run_selection(services, request.asset_ids));
             return motion_array::create_motionarray_run(
                 services, services.part<quillet::runner::automation_runner::AutomationRunnerService>(), assets,
                 request.transport, request.shortening, request.ai_settings,
                 motion_array::motionarray_run_loop(motion_array::send_motionarray_request));
           });
  list.add("get_motionarray_run", Mode::sync, {},
           [](App& app) { return motion_array::get_motionarray_run(app.services()); });
  list.add("cancel_motionarray_run", Mode::sync, {"runId"}, [](App& app, std::string run_id) {
    return motion_array::cancel_motionarray_run(app.services(), run_id);
  });
  list.add("update_motionarray_run_item_keywords", Mode::sync,
           {"runId", "assetId", "finalKeywords", "removedKeywords"},
           [](App& app, std::string run_id, std::string asset_id, std::vector<std::string> final_keywords,
              std::vector<std::string> removed_keywords) {
             return motion_array::update_motionarray_run_item_keywords(app.services(), run_id, asset_id,
                                                                       final_keywords, removed_keywords);
           });
  list.add("get_metadata_shortening_prompts", Mode::blocking, {},
           [](App& app) { return motion_array::get_metadata_shortening_prompts(app.services()); });
  list.add("save_metadata_shortening_prompts", Mode::blocking, {"prompts"},
           [](App& app, quillet::MetadataShorteningPrompts prompts) {
             return motion_array::save_metadata_shortening_prompts(app.services(), prompts);
           });
  list.add("preview_metadata_shortening_prompt", Mode::blocking, {"request"},
           [](App& app, quillet::MetadataShorteningPreviewRequest request) {
             return motion_array::build_shortening_prompt_preview(app.services(), request);
           });
  list.add("preview_library_prompt", Mode::blocking, {"request"}, [](App& app, quillet::PromptPreviewRequest request) {
    return quillet::ai::prompt_preview::render_prompt_preview(app.services(), request);
  });
}
