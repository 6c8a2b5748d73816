// AI metadata runs as the front end drives them: start over a selection, retry the
// failed items, regenerate chosen ones, cancel, and read a run with its events.

#include <optional>
#include <string>
#include <vector>

#include "ai/automation_jobs/selection_lookup.h"
#include "ai/gemini_runs/run_driver.h"
#include "ai/gemini_runs/run_service.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/errors.h"
#include "models/automation/gemini_run.h"
#include "shell/command.h"

using quillet::Error;
using quillet::GeminiRun;
using quillet::Result;
using quillet::shell::App;
using quillet::shell::Mode;
namespace runs = quillet::ai::gemini_runs;

namespace {

Result<std::vector<quillet::models::Asset>> look_up_selection(App& app, const std::vector<std::string>& ids) {
  return quillet::ai::automation_jobs::look_up_selection(app.services(), ids);
}

Result<quillet::AutomationJob> require_job(App& app, const std::string& job_id) {
  return quillet::db::require_automation_job(app.services().catalog(), job_id);
}

Result<GeminiRun> run_view(App& app, const std::string& job_id) { return runs::load_gemini_run(app.services(), job_id); }

}  // namespace

QUILLET_COMMANDS(gemini_runs) {
  list.add("start_gemini_run", Mode::awaited, {"request"}, [](App& app, quillet::GeminiRunRequest request) -> Result<GeminiRun> {
    const auto assets = QTRY(quillet::ai::automation_jobs::look_up_run_selection(app.services(), request.asset_ids));
    QTRY(quillet::ai::automation_jobs::require_known_asset_types(assets));
    const quillet::AutomationJob job = QTRY(
        runs::create_gemini_run(runs::gemini_run_context(app.services()), assets, request.transport, request.ai_settings));
    return run_view(app, job.id);
  });
  list.add("retry_failed_gemini_run", Mode::awaited, {"jobId"}, [](App& app, std::string job_id) -> Result<GeminiRun> {
    const quillet::AutomationJob job = QTRY(require_job(app, job_id));
    const std::vector<std::string> failed = quillet::db::collect_failed_items(job.items);
    if (failed.empty()) return quillet::fail_bare(quillet::err::automation_no_failed_items);
    const auto assets = QTRY(look_up_selection(app, failed));
    QTRY(runs::retry_failed_run_items(runs::gemini_run_context(app.services()), job, assets));
    return run_view(app, job_id);
  });
  list.add("regenerate_gemini_items", Mode::awaited, {"jobId", "assetIds", "hint"},
           [](App& app, std::string job_id, std::vector<std::string> asset_ids,
              std::optional<std::string> hint) -> Result<GeminiRun> {
             const quillet::AutomationJob job = QTRY(require_job(app, job_id));
             if (!quillet::ai::automation_jobs::selection_ids_valid(asset_ids))
               return quillet::fail_bare(quillet::err::automation_invalid_selection);
             const auto assets = QTRY(look_up_selection(app, asset_ids));
             QTRY(runs::regenerate_run_items(runs::gemini_run_context(app.services()), job, assets, hint));
             return run_view(app, job_id);
           });
  list.add("cancel_gemini_run", Mode::awaited, {"jobId"}, [](App& app, std::string job_id) -> Result<GeminiRun> {
    QTRY(runs::request_gemini_run_cancel(app.services(), job_id));
    return run_view(app, job_id);
  });
  list.add("get_gemini_run", Mode::blocking, {"jobId"},
           [](App& app, std::string job_id) { return run_view(app, job_id); });
}
