#include "ai/gemini_runs/run_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "runner/automation_runner/run_events.h"
#include "ai/automation_jobs/job_creation.h"
#include "ai/automation_jobs/manifest.h"
#include "ai/gemini_runs/transport_paths.h"
#include "runner/automation_runner/runner_service.h"
#include "runner/gemini_accounts/account_rules.h"
#include "ai/gemini_dispatch/key_pool.h"
#include "ai/gemini_settings/task_settings.h"
#include "ai/local_ai/settings.h"
#include "connectors/registry.h"
#include "db/automation_v2/automation_events.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::ai::gemini_runs {

namespace {

using runner::automation_runner::emit_gemini_run_event;

constexpr std::string_view kBrowserSessionCapability = "browser-session-v1";

// The states a run has not finished in: a cancel may still mark them.
// The checks of a browser run that do not depend on how the run was started.
Status check_browser_connector(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                               const models::ResolvedConnector& connector, const GeminiAutomationSettings& settings) {
  QTRY(automation_jobs::check_browser_reasoning_support(automation_jobs::connector_browser_mode(settings),
                                                        connector.capabilities));
  if (!connectors::manifest_has_capability(connector, kBrowserSessionCapability))
    return fail_code_only(err::automationJobNotRunnable);
  QTRY(select_run_gemini_accounts(services, settings));
  return run_slots::require_idle_runner(runner);
}

Status check_api_keys(Services& services, const GeminiAutomationSettings& settings) {
  const std::vector<GeminiApiKey> keys = QTRY(gemini_dispatch::usable_gemini_keys(services.catalog(), settings));
  if (keys.empty()) return fail_code_only(err::automationApiKeyMissing);
  return {};
}

Status check_local_settings(const GeminiAutomationSettings& settings) {
  // Only a check: the run keeps the settings as they were given.
  QTRY(local_ai::normalize_local_ai_settings(settings.local_ai, true));
  return {};
}

std::string local_connector_id(const GeminiAutomationSettings& settings) {
  return std::string(ai_transport_row(AiTransport::local).connector_id) + settings.local_ai.provider;
}

// The transport of a stored job by the connector it ran on; a local job's names one
// of the two servers.
std::optional<AiTransport> job_transport(std::string_view connector_id) {
  if (connector_id == "local-ai-ollama" || connector_id == "local-ai-lmstudio") return AiTransport::local;
  for (const AiTransport transport : {AiTransport::api, AiTransport::browser})
    if (ai_transport_row(transport).connector_id == connector_id) return transport;
  return std::nullopt;
}

// The slot taken for a run, given back unless the run is launched: a check or a
// write that fails after the claim leaves the slot free.
class HeldClaim {
 public:
  HeldClaim(GeminiRunSlot& slot, const run_slots::RunSlot::Guard& guard, run_slots::RunClaim claim)
      : slot_(slot), guard_(guard), claim_(std::move(claim)) {}
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;
  ~HeldClaim() {
    if (claim_) slot_.release(guard_, claim_->run_id);
  }
  std::stop_token token() const { return claim_->cancel.get_token(); }
  run_slots::RunClaim take() {
    run_slots::RunClaim claim = std::move(*claim_);
    claim_.reset();
    return claim;
  }

 private:
  GeminiRunSlot& slot_;
  const run_slots::RunSlot::Guard& guard_;
  std::optional<run_slots::RunClaim> claim_;
};

// Hands a claimed run to the engine as the slot's task. Once the engine returns the
// run lets the slot go (it keeps it when the lock broke, so that no second run
// starts beside a state nobody can vouch for) and "finished" is announced, unstored.
void launch_run(const GeminiRunContext& context, run_slots::RunClaim claim, GeminiRunLaunch launch) {
  Services& services = context.services;
  runner::automation_runner::AutomationRunnerService& runner = context.runner;
  const std::string job_id = launch.job_id;
  gemini_run_slot(services).launch(
      std::move(claim),
      [&services, &runner, engine = context.engine, launch = std::move(launch)] {
        if (engine) engine(services, runner, launch);
      },
      [&services, job_id] {
        services.events().emit(runner::automation_runner::kGeminiRunEvent,
                               json::write_compact(json::Object{{"jobId", json::Value(job_id)},
                                                                {"type", json::Value("finished")}}));
      });
}

std::optional<json::Value> snapshot_details(Services& services, std::string_view job_id, bool& found) {
  found = false;
  auto events = db::list_automation_events(services.catalog(), job_id);
  if (!events.ok()) return std::nullopt;
  for (AutomationEvent& event : *events)
    if (event.event_type == db::kSettingsSnapshotEvent) {
      found = true;
      return std::move(event.details);
    }
  return std::nullopt;
}

std::uint64_t token_count(const json::Value& details, std::string_view key) {
  const json::Value* value = details.find(key);
  return value && value->is_u64() ? value->as_u64() : 0;
}

}  // namespace

Result<TransportStart> ready_api_run(const GeminiRunContext& context, const GeminiAutomationSettings& settings,
                                     const AutomationJob*) {
  QTRY(check_api_keys(context.services, settings));
  const AiTransportRow& row = ai_transport_row(AiTransport::api);
  return TransportStart{std::nullopt, std::string(row.connector_id), std::string(row.connector_version)};
}

// A new run goes on the active gemini-web connector, a job run again on the one it
// ran on, which must still be installed.
Result<TransportStart> ready_browser_run(const GeminiRunContext& context, const GeminiAutomationSettings& settings,
                                         const AutomationJob* rerun) {
  Services& services = context.services;
  models::ResolvedConnector connector;
  if (!rerun) {
    connector = QTRY(connectors::load_active_connector(
        services, std::string(ai_transport_row(AiTransport::browser).connector_id)));
  } else {
    QTRY(run_slots::require_idle_runner(context.runner));
    if (!rerun->connector_version) return fail_code_only(err::connectorNotFound);
    connector = QTRY(connectors::load_installed_connector(services, rerun->connector_id, *rerun->connector_version));
  }
  QTRY(check_browser_connector(services, context.runner, connector, settings));
  TransportStart start{std::nullopt, connector.id, connector.version};
  start.connector = std::move(connector);
  return start;
}

// A job run again keeps its server's provider.
Result<TransportStart> ready_local_run(const GeminiRunContext&, const GeminiAutomationSettings& settings,
                                       const AutomationJob* rerun) {
  if (rerun && local_connector_id(settings) != rerun->connector_id) return fail_code_only(err::localAiRetryProviderChanged);
  QTRY(check_local_settings(settings));
  return TransportStart{std::nullopt, local_connector_id(settings),
                        std::string(ai_transport_row(AiTransport::local).connector_version)};
}

GeminiRunSlot::GeminiRunSlot(Services& services, run_slots::RunSlots& list)
    : RunSlot(services, list, "gemini-run") {}

GeminiRunSlot& add_gemini_run_slot(Services& services, run_slots::RunSlots& list) {
  return services.add_part<GeminiRunSlot>(services, list);
}

GeminiRunSlot& gemini_run_slot(Services& services) { return services.part<GeminiRunSlot>(); }

std::string format_regeneration_hint(std::string_view prompt, std::string_view hint) {
  return fmt::format("{}\n\nAdditional instruction for these files: {}", prompt, hint);
}

Result<GeminiAutomationSettings> read_run_settings_snapshot(const std::optional<json::Value>& details) {
  if (!details) return fail_code_only(err::aiTaskRetrySettingsMissing);
  auto settings = json::from_value<GeminiAutomationSettings>(*details);
  if (!settings.ok()) return fail_code_only(err::aiTaskRetrySettingsMissing);
  return std::move(*settings);
}

Result<std::vector<GeminiAccount>> select_run_gemini_accounts(Services& services,
                                                              const GeminiAutomationSettings& settings) {
  std::vector<GeminiAccount> usable = QTRY(runner::gemini_accounts::require_gemini_accounts(services.catalog()));
  std::vector<GeminiAccount> picked = runner::gemini_accounts::pick_accounts_by_ids(std::move(usable), settings.browser_account_ids);
  if (picked.empty()) return fail_code_only(err::geminiAccountUnusable);
  return picked;
}

Result<AutomationJob> create_gemini_run(const GeminiRunContext& context, const std::vector<models::Asset>& assets,
                                        std::string_view transport_name,
                                        const std::optional<GeminiAutomationSettings>& requested) {
  Services& services = context.services;
  if (assets.empty()) return fail_bare(err::automation_no_assets);
  GeminiRunSlot& slot = gemini_run_slot(services);
  auto guard = slot.lock();
  if (!guard) return fail_bare(err::automation_run_lock);
  if (slot.running(*guard)) return fail_code_only(err::automationAlreadyRunning);

  const GeminiAutomationSettings settings =
      requested ? QTRY(gemini_settings::validate_ai_task_settings("metadata", *requested))
                : QTRY(gemini_settings::load_ai_task_settings(services, "metadata", std::nullopt));

  const std::optional<AiTransport> parsed = parse_ai_transport(transport_name);
  if (!parsed) return fail_code_only(err::automationTransportInvalid);
  const AiTransport transport = *parsed;
  TransportStart start = QTRY(gemini_transport_path(transport).ready(context, settings, nullptr));

  const AutomationJob job =
      automation_jobs::new_metadata_job(std::move(start.connector_id), std::move(start.connector_version), "queued",
                                        settings.batch_size, rfc3339_utc_millis(services.clock().now()), assets);
  std::optional<run_slots::RunClaim> claim = slot.claim(*guard, job.id);
  if (!claim) return fail_code_only(err::automationAlreadyRunning);
  HeldClaim held(slot, *guard, std::move(*claim));
  QTRY(db::insert_automation_job(services.catalog(), job, settings));
  emit_gemini_run_event(services, job.id, "info", "run_created", fmt::format("Run created: {} files.", assets.size()),
                        std::nullopt);
  const std::stop_token cancel = held.token();
  run_slots::RunClaim taken = held.take();
  guard.reset();
  launch_run(context, std::move(taken),
             GeminiRunLaunch{job.id, settings, transport, std::move(start.connector), assets, cancel, {}});
  return job;
}

Result<AutomationJob> restart_gemini_run(const GeminiRunContext& context, const AutomationJob& job,
                                         const std::vector<models::Asset>& assets,
                                         const std::vector<std::string>& asset_ids,
                                         const std::optional<std::string>& hint) {
  Services& services = context.services;
  std::unordered_set<std::string_view> loaded;
  for (const models::Asset& asset : assets) loaded.insert(asset.id);
  if (loaded.size() != asset_ids.size() ||
      std::any_of(asset_ids.begin(), asset_ids.end(), [&](const std::string& id) { return !loaded.contains(id); }))
    return fail_bare(err::automation_retry_assets_missing);

  GeminiRunSlot& slot = gemini_run_slot(services);
  auto guard = slot.lock();
  if (!guard) return fail_bare(err::automation_run_lock);
  if (slot.running(*guard)) return fail_code_only(err::automationAlreadyRunning);

  bool found = false;
  const std::optional<json::Value> details = snapshot_details(services, job.id, found);
  if (!found) return fail_code_only(err::aiTaskRetrySettingsMissing);
  GeminiAutomationSettings settings = QTRY(read_run_settings_snapshot(details));
  settings = QTRY(gemini_settings::validate_ai_task_settings("metadata", std::move(settings)));
  settings.batch_size = std::clamp<std::uint64_t>(job.batch_size, 1, 10);
  const std::string trimmed_hint = hint ? trim_unicode_whitespace(*hint) : std::string();
  if (!trimmed_hint.empty()) {
    settings.photo_prompt = format_regeneration_hint(settings.photo_prompt, trimmed_hint);
    settings.video_prompt = format_regeneration_hint(settings.video_prompt, trimmed_hint);
  }

  const std::optional<AiTransport> transport = job_transport(job.connector_id);
  if (!transport) return fail_code_only(err::automationTransportInvalid);
  TransportStart start = QTRY(gemini_transport_path(*transport).ready(context, settings, &job));

  std::optional<run_slots::RunClaim> claim = slot.claim(*guard, job.id);
  if (!claim) return fail_code_only(err::automationAlreadyRunning);
  HeldClaim held(slot, *guard, std::move(*claim));
  if (!hint) {
    const std::uint64_t requeued = QTRY(db::requeue_failed_automation_items(services.catalog(), job.id));
    if (requeued == 0) return fail_bare(err::automation_no_failed_items);
    emit_gemini_run_event(services, job.id, "info", "retry_started",
                          fmt::format("Retrying {} failed files.", requeued), std::nullopt);
  } else {
    const std::uint64_t requeued = QTRY(db::requeue_automation_items(services.catalog(), job.id, asset_ids));
    std::optional<json::Value> event_details;
    if (!trimmed_hint.empty()) event_details = json::Value(json::Object{{"hint", json::Value(trimmed_hint)}});
    emit_gemini_run_event(services, job.id, "info", "regenerate_started",
                          fmt::format("Regenerating {} files.", requeued), event_details);
  }
  const std::stop_token cancel = held.token();
  run_slots::RunClaim taken = held.take();
  guard.reset();
  launch_run(context, std::move(taken),
             GeminiRunLaunch{job.id, settings, *transport, std::move(start.connector), assets, cancel, trimmed_hint});
  return db::require_automation_job(services.catalog(), job.id);
}

Result<AutomationJob> retry_failed_run_items(const GeminiRunContext& context, const AutomationJob& job,
                                             const std::vector<models::Asset>& assets) {
  const std::vector<std::string> failed = db::collect_failed_items(job.items);
  if (failed.empty()) return fail_bare(err::automation_no_failed_items);
  return restart_gemini_run(context, job, assets, failed, std::nullopt);
}

Result<AutomationJob> regenerate_run_items(const GeminiRunContext& context, const AutomationJob& job,
                                           const std::vector<models::Asset>& assets,
                                           const std::optional<std::string>& hint) {
  const Error unavailable = fail_bare(err::automation_regenerate_items_unavailable);
  if (assets.empty() || job.items.empty()) return unavailable;
  std::vector<std::string> ids;
  for (const models::Asset& asset : assets) {
    const bool regenerable = std::any_of(job.items.begin(), job.items.end(), [&](const AutomationJobItem& item) {
      return item.asset_id == asset.id &&
             (item.state == "failed" || item.state == "validation_failed" || item.state == "validated");
    });
    if (!regenerable) return unavailable;
    ids.push_back(asset.id);
  }
  return restart_gemini_run(context, job, assets, ids, hint.value_or(std::string()));
}

Result<AutomationJob> request_gemini_run_cancel(Services& services, std::string_view job_id) {
  std::stop_source cancel;
  {
    GeminiRunSlot& slot = gemini_run_slot(services);
    auto guard = slot.lock();
    if (!guard) return fail_bare(err::automation_run_lock);
    std::optional<std::stop_source> found = slot.cancel_of(*guard, job_id);
    if (!found) return fail_code_only(err::automationNotRunning);
    cancel = std::move(*found);
  }
  // "cancelling" goes on before the run can react, and only while the job has not
  // ended: a late write must not leave an ended run "cancelling" for good. The
  // token fires whatever the write did, so a run whose row is gone still stops.
  const Result<bool> marked =
      db::set_automation_job_state_if(services.catalog(), job_id, db::automation_job_run_states(), "cancelling", std::nullopt);
  cancel.request_stop();
  if (!marked.ok()) return Error{marked.error()};
  return db::require_automation_job(services.catalog(), job_id);
}

Result<GeminiRun> load_gemini_run(Services& services, std::string_view job_id) {
  GeminiRun run;
  run.job = QTRY(db::require_automation_job(services.catalog(), job_id));
  run.events = QTRY(db::list_automation_events(services.catalog(), job_id));
  bool snapshot_seen = false;
  for (const AutomationEvent& event : run.events) {
    if (event.details) {
      run.input_tokens += token_count(*event.details, "inputTokens");
      run.output_tokens += token_count(*event.details, "outputTokens");
    }
    if (snapshot_seen || event.event_type != db::kSettingsSnapshotEvent) continue;
    snapshot_seen = true;
    if (!event.details) continue;
    auto settings = json::from_value<GeminiAutomationSettings>(*event.details);
    if (!settings.ok()) return fail_code_only(err::aiTaskSettingsInvalid);
    run.ai_settings = std::move(*settings);
  }
  return run;
}

}  // namespace quillet::ai::gemini_runs
