#include "ai/getty_keywords/run_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_dispatch/key_pool.h"
#include "ai/gemini_runs/run_service.h"
#include "ai/gemini_settings/keyword_source_settings.h"
#include "ai/gemini_settings/task_settings.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/getty_keywords/selection_lists.h"
#include "ai/keyword_sources/selection_helpers.h"
#include "ai/local_ai/settings.h"
#include "connectors/registry.h"
#include "db/schema/seed.h"
#include "lib/errors.h"
#include "lib/uuid.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

namespace {

constexpr std::string_view kTaskScope = "gettyKeywords";
constexpr std::string_view kWebConnector = "gemini-web";
constexpr std::string_view kSourceKind = "keyword-source";
constexpr std::size_t kMaxFinalKeywords = 49;

Error coded(ErrorCode code) { return Error{coded_error_code_only(code)}; }

bool at_work(std::string_view state) { return state == "preparing" || state == "collecting" || state == "refining"; }

Result<GettyTransportData> check_transport(Services& services, std::string_view transport,
                                           const GeminiAutomationSettings& ai_settings) {
  GettyTransportData data;
  data.transport = std::string(transport);
  if (transport == "api") {
    data.api_keys = QTRY(gemini_dispatch::usable_gemini_keys(services.catalog(), ai_settings));
    if (data.api_keys.empty()) return coded(err::automationApiKeyMissing);
  } else if (transport == "browser") {
    models::ResolvedConnector web = QTRY(connectors::load_active_connector(services, std::string(kWebConnector)));
    data.browser_mode = automation_jobs::connector_browser_mode(ai_settings);
    QTRY(automation_jobs::check_browser_reasoning_support(data.browser_mode, web.capabilities));
    if (!connectors::manifest_has_capability(web, "browser-session-v1") ||
        !connectors::manifest_has_capability(web, "conversation-prompt-v1"))
      return coded(err::gettyKeywordsBrowserOutdated);
    data.accounts = QTRY(gemini_runs::select_run_gemini_accounts(services, ai_settings));
    data.web_connector = std::move(web);
  } else if (transport == "local") {
    data.local_ai = QTRY(local_ai::normalize_local_ai_settings(ai_settings.local_ai, true));
  } else {
    return coded(err::automationTransportInvalid);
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

// Lets the slot go once the loop has returned, however it returned, so that a
// loop that forgot its end cannot keep every later run out.
void release_run(Services& services, const std::string& run_id) {
  GettyKeywordRunSlot& slot = getty_run_slot(services);
  if (auto guard = slot.mu.lock()) {
    slot.loop_working = false;
    if (slot.run && slot.run->id == run_id) {
      slot.running = false;
      slot.cancel.reset();
    }
  }
  emit_getty_keywords_event(services, run_id, "finished");
}

}  // namespace

Error getty_lock_broken_error() { return coded(err::automationAlreadyRunning); }

Result<GettyKeywordRun> create_getty_keyword_run(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                                                 const GettyRunLoop& loop, const std::vector<models::Asset>& assets,
                                                 std::string_view transport,
                                                 const std::optional<GeminiAutomationSettings>& requested) {
  if (assets.empty()) return fail(std::string("automation.no_assets"));
  GettyKeywordSettings settings = QTRY(gemini_settings::load_getty_keyword_settings(services));
  GeminiAutomationSettings ai_settings =
      requested ? QTRY(gemini_settings::validate_ai_task_settings(kTaskScope, *requested))
                : QTRY(gemini_settings::load_ai_task_settings(services, kTaskScope, std::nullopt));
  GettyTransportData transport_data = QTRY(check_transport(services, transport, ai_settings));

  auto source = connectors::load_active_connector(services, settings.source_connector_id);
  if (!source || source->kind != kSourceKind) return coded(err::gettyKeywordsSourceMissing);

  const AutomationRunnerStatus status = QTRY(runner::automation_runner::runner_status_snapshot(runner));
  if (status.active) return coded(err::automationAlreadyRunning);

  GettyKeywordRun run;
  run.id = new_uuid_v4();
  run.state = "preparing";
  run.transport = transport_data.transport;
  run.source_connector_id = source->id;
  run.source_connector_version = source->version;
  run.created_at_utc = run.updated_at_utc = db::seed_timestamp(services.clock().now());
  std::transform(assets.begin(), assets.end(), std::back_inserter(run.items), new_item);
  const std::string run_id = run.id;
  std::stop_source cancel;

  GettyKeywordRunSlot& slot = getty_run_slot(services);
  {
    auto guard = slot.mu.lock();
    if (!guard) return getty_lock_broken_error();
    if (slot.running) return coded(err::automationAlreadyRunning);
    slot.run = std::move(run);
    slot.cancel = cancel;
    slot.last_event_id = 0;
    slot.running = true;
    slot.loop_working = true;
  }
  record_getty_run_event(services, run_id, std::nullopt, "info", "run_created",
                         fmt::format("Run created: {} files; keyword source {} {}.", assets.size(), source->id,
                                     source->version));

  GettyRunLaunch launch{run_id,
                        services.profile().automation_inputs_dir() / "getty-keywords" / run_id,
                        cancel.get_token(),
                        std::move(settings),
                        std::move(ai_settings),
                        std::move(transport_data),
                        std::move(*source),
                        assets};
  services.task_pool().post(
      [&services, &runner, loop, launch = std::move(launch)] {
        if (loop) loop(services, runner, launch);
        release_run(services, launch.run_id);
      },
      "getty-keyword-run");

  std::optional<GettyKeywordRun> current = get_getty_keyword_run(services);
  if (!current) return coded(err::automationNotRunning);
  return std::move(*current);
}

std::optional<GettyKeywordRun> get_getty_keyword_run(Services& services) {
  GettyKeywordRunSlot& slot = getty_run_slot(services);
  auto guard = slot.mu.lock();
  if (!guard) return std::nullopt;
  return slot.run;
}

Result<GettyKeywordRun> cancel_getty_keyword_run(Services& services, std::string_view run_id) {
  GettyKeywordRunSlot& slot = getty_run_slot(services);
  std::optional<std::stop_source> cancel;
  // The run is copied with the token, before the cancel: once the token is set the
  // loop may finish the run at any moment, and the answer is the run as it was cancelled.
  std::optional<GettyKeywordRun> current;
  {
    auto guard = slot.mu.lock();
    if (!guard || !slot.running || !slot.run || slot.run->id != run_id) return coded(err::automationNotRunning);
    cancel = slot.cancel;
    current = slot.run;
  }
  if (cancel) cancel->request_stop();
  return std::move(*current);
}

Result<GettyKeywordRun> update_getty_keyword_run_item_keywords(Services& services, std::string_view run_id,
                                                               std::string_view asset_id,
                                                               const std::vector<std::string>& final_keywords,
                                                               const std::vector<std::string>& removed_keywords) {
  const Error invalid = coded(err::automationResultKeywordsInvalid);
  GettyKeywordRunSlot& slot = getty_run_slot(services);
  auto guard = slot.mu.lock();
  if (!guard || !slot.run || slot.run->id != run_id || at_work(slot.run->state)) return invalid;
  GettyKeywordRun& run = *slot.run;
  const auto item = std::find_if(run.items.begin(), run.items.end(),
                                 [&](const GettyKeywordRunItem& candidate) { return candidate.asset_id == asset_id; });
  if (item == run.items.end() || item->state != "done") return invalid;
  if (final_keywords.size() > kMaxFinalKeywords) return invalid;

  keyword_sources::KnownKeywords table;
  for (std::string& candidate : merge_keyword_lists({&item->final_keywords, &item->removed_keywords}))
    table.emplace(keyword_sources::known_keyword_key(candidate), std::move(candidate));
  std::unordered_set<std::string> seen;
  auto kept = keyword_sources::canonicalize_keywords(final_keywords, table, seen);
  if (!kept) return invalid;
  auto removed = keyword_sources::canonicalize_keywords(removed_keywords, table, seen);
  if (!removed || seen.size() != table.size()) return invalid;

  item->final_keywords = std::move(*kept);
  item->removed_keywords = std::move(*removed);
  run.updated_at_utc = db::seed_timestamp(services.clock().now());
  return run;
}

Result<CandidateCacheStats> clear_getty_candidate_cache(Services& services) {
  GettyKeywordRunSlot& slot = getty_run_slot(services);
  {
    auto guard = slot.mu.lock();
    if (!guard || slot.running) return coded(err::automationAlreadyRunning);
  }
  const std::filesystem::path folder = QTRY(candidate_cache_dir(services));
  const std::vector<CandidateCacheFile> files = QTRY(list_candidate_cache_files(folder));
  return clear_candidate_cache_files(files);
}

}  // namespace quillet::ai::getty_keywords
