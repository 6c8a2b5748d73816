// The Getty keyword run as the front end starts, watches, cancels and reviews it,
// and the runs' candidate cache as the settings screen shows it.

#include <optional>
#include <string>
#include <vector>

#include "ai/automation_jobs/selection_lookup.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/getty_keywords/candidate_cache.h"
#include "ai/getty_keywords/run_service.h"
#include "ai/getty_keywords/run_loop.h"
#include "lib/json/value.h"
#include "shell/command.h"

using quillet::Result;
using quillet::shell::App;
using quillet::shell::Mode;
namespace getty_keywords = quillet::ai::getty_keywords;

QUILLET_COMMANDS(getty_keywords) {
  list.add("start_getty_keyword_run", Mode::awaited, {"request"},
           [](App& app, quillet::GettyKeywordRunRequest request) -> Result<quillet::GettyKeywordRun> {
             quillet::Services& services = app.services();
             const auto assets = QTRY(quillet::ai::automation_jobs::look_up_run_selection(services, request.asset_ids));
             QTRY(quillet::ai::automation_jobs::require_known_asset_types(assets));
             return getty_keywords::create_getty_keyword_run(
                 services, services.part<quillet::runner::automation_runner::AutomationRunnerService>(),
                 getty_keywords::run_getty_keywords, assets, request.transport, request.ai_settings);
           });
  list.add("getty_candidate_cache_stats", Mode::blocking, {}, [](App& app) -> Result<quillet::json::Value> {
    const auto stats = QTRY(getty_keywords::getty_candidate_cache_stats(app.services()));
    return getty_keywords::candidate_cache_stats_json(stats);
  });
  list.add("clear_getty_candidate_cache", Mode::blocking, {}, [](App& app) -> Result<quillet::json::Value> {
    const auto stats = QTRY(getty_keywords::clear_getty_candidate_cache(app.services()));
    return getty_keywords::candidate_cache_stats_json(stats);
  });
  list.add("get_getty_keyword_run", Mode::sync, {}, [](App& app) -> Result<std::optional<quillet::GettyKeywordRun>> {
    return getty_keywords::get_getty_keyword_run(app.services());
  });
  list.add("cancel_getty_keyword_run", Mode::sync, {"runId"},
           [](App& app, std::string run_id) -> Result<quillet::GettyKeywordRun> {
             return getty_keywords::cancel_getty_keyword_run(app.services(), run_id);
           });
  list.add("update_getty_keyword_run_item_keywords", Mode::sync,
           {"runId", "assetId", "finalKeywords", "removedKeywords"},
           [](App& app, std::string run_id, std::string asset_id, std::vector<std::string> final_keywords,
              std::vector<std::string> removed_keywords) -> Result<quillet::GettyKeywordRun> {
             return getty_keywords::update_getty_keyword_run_item_keywords(app.services(), run_id, asset_id,
                                                                          final_keywords, removed_keywords);
           });
}
