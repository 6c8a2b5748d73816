#include "ai/getty_keywords/run_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "lib/text.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_dispatch/key_pool.h"
#include "ai/gemini_runs/run_service.h"
#include "ai/gemini_settings/keyword_source_settings.h"
#include "ai/gemini_settings/task_settings.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/getty_keywords/selection_lists.h"
#include "ai/keyword_sources/run_review.h"
#include "ai/keyword_sources/selection_helpers.h"
#include "ai/local_ai/settings.h"
#include "ai/run_slots/run_slot.h"
#include "connectors/registry.h"
#include "lib/errors.h"
#include "lib/uuid.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

namespace {

constexpr std::string_view kTaskScope = "gettyKeywords";
constexpr std::string_view kSourceKind = "keyword-source";
constexpr std::size_t kMaxFinalKeywords = 49;

Result<GettyTransportData> check_transport(Services& services, std::string_view transport,
                                           const GeminiAutomationSettings& ai_settings) {
  GettyTransportData data;
  const std::optional<AiTransport> parsed = parse_ai_transport(transport);
  if (!parsed) return fail_code_only(err::automationTransportInvalid);
  data.transport = *parsed;
  if (data.transport == AiTransport::api) {
    data.api_keys = QTRY(gemini_dispatch::usable_gemini_keys(services.catalog(), ai_settings));
    if (data.api_keys.empty()) return fail_code_only(err::automationApiKeyMissing);
  } else if (data.transport == AiTransport::browser) {
    models::ResolvedConnector web = QTRY(connectors::load_active_connector(
        services, std::string(ai_transport_row(AiTransport::browser).connector_id)));
    data.browser_mode = automation_jobs::connector_browser_mode(ai_settings);
    QTRY(automation_jobs::check_browser_reasoning_support(data.browser_mode, web.capabilities));
    if (!connectors::manifest_has_capability(web, "browser-session-v1") ||
        !connectors::manifest_has_capability(web, "conversation-prompt-v1"))
      return fail_code_only(err::gettyKeywordsBrowserOutdated);
    data.accounts = QTRY(gemini_runs::select_run_gemini_accounts(services, ai_settings));
    data.web_connector = std::move(web);
  } else {
    data.local_ai = QTRY(local_ai::normalize_local_ai_settings(ai_settings.local_ai, true));
  }
  return data;
}

GettyKeywordRunItem new_item(const models::Asset& asset) {
  GettyKeywordRunItem item;
  item.asset_id = asset.id;
  item.file_name = asset.file_name;
  item.asset_type = asset.asset_type;
  item.state = "queued";
  return item;
}

}  // namespace

std::filesystem::path getty_runs_dir(const ProfileLayout& profile) {
  return profile.automation_inputs_dir() / "getty-keywords";
}

Error getty_lock_broken_error() { return fail_code_only(err::automationAlreadyRunning); }

Result<GettyKeywordRun> create_getty_keyword_run(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                                                 const GettyRunLoop& loop, const std::vector<models::Asset>& assets,
                                                 std::string_view transport,
                                                 const std::optional<GeminiAutomationSettings>& requested) {
  if (assets.empty()) return fail_bare(err::automation_no_assets);
  GettyKeywordSettings settings = QTRY(gemini_settings::load_getty_keyword_settings(services));
  GeminiAutomationSettings ai_settings =
      requested ? QTRY(gemini_settings::validate_ai_task_settings(kTaskScope, *requested))
                : QTRY(gemini_settings::load_ai_task_settings(services, kTaskScope, std::nullopt));
  GettyTransportData transport_data = QTRY(check_transport(services, transport, ai_settings));

  auto source = connectors::load_active_connector(services, settings.source_connector_id);
  if (!source || source->kind != kSourceKind) return fail_code_only(err::gettyKeywordsSourceMissing);

  QTRY(run_slots::require_idle_runner(runner));

  GettyKeywordRun run;
  run.id = new_uuid_v4();
  run.state = "preparing";
  run.transport = std::string(ai_transport_name(transport_data.transport));
  run.source_connector_id = source->id;
  run.source_connector_version = source->version;
  run.created_at_utc = run.updated_at_utc = catalog_timestamp(services.clock().now());
  std::transform(assets.begin(), assets.end(), std::back_inserter(run.items), new_item);
  const std::string run_id = run.id;
  // The loop works on the slot's task; the slot is let go however it returns, so
  // that a loop that forgot its end cannot keep every later run out.
  return getty_run_slot(services).start(
      std::move(run), {fail_code_only(err::automationAlreadyRunning), getty_lock_broken_error()},
      fmt::format("Run created: {} files; keyword source {} {}.", assets.size(), source->id, source->version),
      [&services, &runner, loop, run_id, settings = std::move(settings), ai_settings = std::move(ai_settings),
       transport_data = std::move(transport_data), source = *source, assets](std::stop_token cancel) mutable {
        GettyRunLaunch launch(std::move(cancel));
        launch.run_id = run_id;
        launch.work_dir = getty_runs_dir(services.profile()) / run_id;
        launch.settings = std::move(settings);
        launch.ai_settings = std::move(ai_settings);
        launch.transport = std::move(transport_data);
        launch.source = std::move(source);
        launch.assets = std::move(assets);
        if (loop) loop(services, runner, launch);
      },
      fail_code_only(err::automationNotRunning));
}

std::optional<GettyKeywordRun> get_getty_keyword_run(Services& services) { return getty_run_slot(services).copy(); }

Result<GettyKeywordRun> cancel_getty_keyword_run(Services& services, std::string_view run_id) {
  return getty_run_slot(services).cancel(run_id, fail_code_only(err::automationNotRunning));
}

Result<GettyKeywordRun> update_getty_keyword_run_item_keywords(Services& services, std::string_view run_id,
                                                               std::string_view asset_id,
                                                               const std::vector<std::string>& final_keywords,
                                                               const std::vector<std::string>& removed_keywords) {
  keyword_sources::KeywordReviewRules<GettyKeywordRun> rules(err::automationResultKeywordsInvalid);
  rules.at_work = [](const GettyKeywordRun& run) {
    return run.state == "preparing" || run.state == "collecting" || run.state == "refining";
  };
  rules.max_kept = [](const GettyKeywordRun&) { return kMaxFinalKeywords; };
  // The candidates are what the item holds now, kept or removed.
  rules.candidates = [](const GettyKeywordRunItem& item) {
    keyword_sources::KnownKeywords table;
    for (std::string& candidate : merge_keyword_lists({&item.final_keywords, &item.removed_keywords}))
      table.emplace(keyword_sources::known_keyword_key(candidate), std::move(candidate));
    return table;
  };
  return keyword_sources::review_run_item_keywords(getty_run_slot(services), run_id, asset_id, final_keywords,
                                                   removed_keywords, rules);
}

Result<CandidateCacheStats> clear_getty_candidate_cache(Services& services) {
  if (getty_run_slot(services).at_work()) return fail_code_only(err::automationAlreadyRunning);
  const std::filesystem::path folder = QTRY(candidate_cache_dir(services));
  const std::vector<CandidateCacheFile> files = QTRY(list_candidate_cache_files(folder));
  return clear_candidate_cache_files(services.profile().root(), files);
}

}  // namespace quillet::ai::getty_keywords
