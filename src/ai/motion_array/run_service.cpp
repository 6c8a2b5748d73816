#include "ai/motion_array/run_service.h"

#include <algorithm>
#include <utility>

#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_dispatch/key_pool.h"
#include "ai/gemini_runs/run_service.h"
#include "ai/gemini_settings/keyword_source_settings.h"
#include "ai/gemini_settings/task_settings.h"
#include "ai/keyword_sources/run_review.h"
#include "ai/keyword_sources/selection_helpers.h"
#include "ai/local_ai/settings.h"
#include "ai/motion_array/run_store.h"
#include "ai/motion_array/shortening.h"
#include "ai/run_slots/run_slot.h"
#include "connectors/registry.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "services/services.h"

namespace quillet::ai::motion_array {

namespace {

constexpr std::string_view kBrowserSessionCapability = "browser-session-v1";
constexpr std::string_view kConversationPromptCapability = "conversation-prompt-v1";
constexpr std::string_view kTextPromptCapability = "text-prompt-v1";

// The transport's data for the run loop, or why the transport cannot run.
Status prepare_transport(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                         std::string_view transport_name, const std::optional<MetadataShorteningOptions>& shortening,
                         MotionArrayRunPlan& start) {
  const GeminiAutomationSettings& settings = start.settings;
  const std::optional<AiTransport> transport = parse_ai_transport(transport_name);
  if (!transport) return fail_code_only(err::automationTransportInvalid);
  start.transport = *transport;
  if (transport == AiTransport::api) {
    start.api_keys = QTRY(gemini_dispatch::usable_gemini_keys(services.catalog(), settings));
    if (start.api_keys.empty()) return fail_code_only(err::automationApiKeyMissing);
  } else if (transport == AiTransport::browser) {
    models::ResolvedConnector connector = QTRY(
        connectors::load_active_connector(services, std::string(ai_transport_row(AiTransport::browser).connector_id)));
    const automation_jobs::ConnectorBrowserMode mode = automation_jobs::connector_browser_mode(settings);
    QTRY(automation_jobs::check_browser_reasoning_support(mode, connector.capabilities));
    // A shortening run without media only sends text prompts.
    const std::string_view prompt_capability = shortening && !shortening->attach_preview
                                                   ? kTextPromptCapability
                                                   : kConversationPromptCapability;
    if (!connectors::manifest_has_capability(connector, kBrowserSessionCapability) ||
        !connectors::manifest_has_capability(connector, prompt_capability))
      return fail_code_only(err::motionArrayBrowserOutdated);
    start.accounts = QTRY(gemini_runs::select_run_gemini_accounts(services, settings));
    QTRY(run_slots::require_idle_runner(runner));
    start.connector = std::move(connector);
    start.browser_mode = mode;
  } else {
    start.local_ai = QTRY(local_ai::normalize_local_ai_settings(settings.local_ai, true));
  }
  return {};
}

std::string review_note(const MotionArrayRunItem& item) {
  std::string note = "Kept " + std::to_string(item.final_keywords.size()) + " of " +
                     std::to_string(item.before_keywords.size()) + " keywords after review.";
  if (item.title_shortened)
    note += " Title shortened to " + std::to_string(utf8_scalar_count(item.final_title)) + " characters.";
  return note;
}

}  // namespace

Result<MotionArrayRun> create_motionarray_run(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                                              const std::vector<models::Asset>& assets, std::string_view transport,
                                              const std::optional<MetadataShorteningOptions>& shortening,
                                              const std::optional<GeminiAutomationSettings>& ai_settings,
                                              const MotionArrayRunLoop& run_loop) {
  if (assets.empty()) return fail_bare(err::automation_no_assets);
  if (shortening && !shortening_limits_valid(*shortening)) return fail(std::string(kInvalidShorteningLimits));
  const MotionArraySettings motion_settings = QTRY(gemini_settings::load_motionarray_settings(services));

  MotionArrayRunPlan start;
  if (!shortening) {
    start.keyword_prompt = motion_settings.keyword_prompt;
    start.title_prompt = motion_settings.title_retry_prompt;
  } else {
    const MetadataShorteningPrompts prompts = shortening->prompts
                                                  ? QTRY(normalize_shortening_prompts(*shortening->prompts))
                                                  : QTRY(get_metadata_shortening_prompts(services));
    start.keyword_prompt = prompts.keyword_prompt;
    start.title_prompt = prompts.title_prompt;
  }

  const std::string_view scope = shortening ? "metadataShortening" : "motionArray";
  start.settings = ai_settings ? QTRY(gemini_settings::validate_ai_task_settings(scope, *ai_settings))
                               : QTRY(gemini_settings::load_ai_task_settings(services, scope, std::nullopt));
  QTRY(prepare_transport(services, runner, transport, shortening, start));

  if (!shortening) {
    const gemini_settings::MotionArrayLimits limits = QTRY(gemini_settings::load_motionarray_limits(services));
    start.keyword_limit = limits.keywords;
    start.title_limit = limits.title;
  } else {
    start.keyword_limit = shortening->keyword_limit.value_or(kNoLimit);
    start.title_limit = shortening->title_limit.value_or(kNoLimit);
  }

  MotionArrayRun run;
  run.id = new_uuid_v4();
  run.state = "running";
  run.transport = std::string(ai_transport_name(start.transport));
  run.keyword_limit = start.keyword_limit;
  run.title_limit = start.title_limit;
  run.created_at_utc = catalog_timestamp(services.clock().now());
  run.updated_at_utc = run.created_at_utc;
  for (const models::Asset& asset : assets) {
    MotionArrayRunItem item;
    item.asset_id = asset.id;
    item.file_name = asset.file_name;
    item.asset_type = asset.asset_type;
    item.state = "queued";
    run.items.push_back(std::move(item));
  }
  const std::string created = "Run created: " + std::to_string(assets.size()) + " files; up to " +
                              std::to_string(run.keyword_limit) + " keywords, title limit " +
                              std::to_string(run.title_limit) + ".";
  start.run_id = run.id;
  start.runner = &runner;
  start.shortening = shortening;
  start.assets = assets;
  const Error busy = fail_code_only(err::automationAlreadyRunning);
  return motionarray_run_slot(services).start(
      std::move(run), {busy, busy}, created,
      [&services, run_loop, start = std::move(start)](std::stop_token cancel) mutable {
        run_loop(services, MotionArrayRunStart(std::move(start), std::move(cancel)));
      },
      fail_code_only(err::automationNotRunning));
}

std::optional<MotionArrayRun> get_motionarray_run(Services& services) { return motionarray_run_slot(services).copy(); }

Result<MotionArrayRun> cancel_motionarray_run(Services& services, std::string_view run_id) {
  return motionarray_run_slot(services).cancel(run_id, fail_code_only(err::automationNotRunning));
}

Result<MotionArrayRun> update_motionarray_run_item_keywords(Services& services, std::string_view run_id,
                                                            std::string_view asset_id,
                                                            const std::vector<std::string>& final_keywords,
                                                            const std::vector<std::string>& removed_keywords) {
  keyword_sources::KeywordReviewRules<MotionArrayRun> rules(err::automationNotRunning);
  rules.at_work = [](const MotionArrayRun& run) { return run.state == "running"; };
  rules.max_kept = [](const MotionArrayRun& run) { return static_cast<std::size_t>(run.keyword_limit); };
  // Keyed like the answer check: a padded candidate is the keyword it spells, and
  // of two spellings of one keyword the first is the one kept.
  rules.candidates = [](const MotionArrayRunItem& item) {
    keyword_sources::KnownKeywords candidates;
    for (const std::string& keyword : item.before_keywords)
      candidates.emplace(keyword_sources::known_keyword_key(keyword), keyword);
    return candidates;
  };
  rules.reviewed = [](MotionArrayRunItem& item) { item.note = review_note(item); };
  return keyword_sources::review_run_item_keywords(motionarray_run_slot(services), run_id, asset_id, final_keywords,
                                                   removed_keywords, rules);
}

}  // namespace quillet::ai::motion_array
