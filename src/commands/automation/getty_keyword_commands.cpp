// The Getty keyword run as the front end starts, watches, cancels and reviews it,
// and the runs' candidate cache as the settings screen shows it.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ai/automation_runner/runner_service.h"
#include "ai/getty_keywords/candidate_cache.h"
#include "ai/getty_keywords/run_commands.h"
#include "ai/getty_keywords/run_loop.h"
#include "db/repository/assets/logical_assets.h"
#include "lib/json/value.h"
#include "lib/pool_wait.h"
#include "shell/command.h"

using quillet::Error;
using quillet::Result;
using quillet::shell::App;
using quillet::shell::Mode;
namespace getty_keywords = quillet::ai::getty_keywords;

namespace {

// Ids given, each once (compared as given).
bool getty_selection_valid(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids)
    if (!seen.insert(id).second) return false;
  return !ids.empty();
}

// The selection's assets with their members, read on the blocking pool.
Result<std::vector<quillet::models::Asset>> getty_selection_assets(App& app, const std::vector<std::string>& ids) {
  quillet::Services& services = app.services();
  return quillet::run_and_wait<std::vector<quillet::models::Asset>>(
      services.blocking_pool(),
      [&services, ids] { return quillet::db::load_assets_with_members(services.catalog(), ids); }, "selection lookup");
}

}  // namespace

QUILLET_COMMANDS(getty_keywords) {
  list.add("start_getty_keyword_run", Mode::awaited, {"request"},
           [](App& app, quillet::GettyKeywordRunRequest request) -> Result<quillet::GettyKeywordRun> {
             if (!getty_selection_valid(request.asset_ids)) return Error{std::string("automation.invalid_selection")};
             const auto assets = QTRY(getty_selection_assets(app, request.asset_ids));
             for (const auto& asset : assets)
               if (asset.asset_type == quillet::models::AssetType::Unknown)
                 return Error{std::string("automation.unsupported_selection")};
             quillet::Services& services = app.services();
             return getty_keywords::create_getty_keyword_run(
                 services, services.part<quillet::ai::automation_runner::AutomationRunnerService>(),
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
