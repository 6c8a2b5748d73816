#pragma once
// Starting, restarting, cancelling and reading AI metadata runs. At most one run
// holds the context's Gemini run slot: every check runs under the slot's lock
// before the first write, the job and its settings snapshot are written in one
// transaction, and the run engine then works the job as the slot's task until it
// ends, when the run lets the slot go.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/run_slots/run_slot.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/ai_transport.h"
#include "models/automation/gemini_run.h"
#include "models/automation/resolved_connector.h"
#include "models/automation/runner_records.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}

namespace quillet::runner::automation_runner {
class AutomationRunnerService;
}

namespace quillet::ai::gemini_runs {

// What the run engine gets for one run.
struct GeminiRunLaunch {
  GeminiRunLaunch(std::string job_id, GeminiAutomationSettings settings, AiTransport transport,
                  std::optional<models::ResolvedConnector> connector, std::vector<models::Asset> assets,
                  std::stop_token cancel, std::string hint)
      : job_id(std::move(job_id)),
        settings(std::move(settings)),
        transport(transport),
        connector(std::move(connector)),
        assets(std::move(assets)),
        cancel(std::move(cancel)),
        hint(std::move(hint)) {}

  std::string job_id;
  GeminiAutomationSettings settings;
  AiTransport transport;
  std::optional<models::ResolvedConnector> connector;  // the gemini-web connector of a browser run
  std::vector<models::Asset> assets;
  std::stop_token cancel;
  // A regeneration's instruction, trimmed; empty for none.
  std::string hint;
};
// Works the job to its end state. The slot lets the run go and "finished" is
// announced after it returns, however it returns. A run stopped by the program's
// exit writes no end state: its job keeps its state for the next start's repair.
using GeminiRunEngine = std::function<void(Services&, runner::automation_runner::AutomationRunnerService&,
                                           const GeminiRunLaunch&)>;

// The context's one Gemini run (a part: add_gemini_run_slot); its id is the job's.
class GeminiRunSlot : public run_slots::RunSlot {
 public:
  GeminiRunSlot(Services& services, run_slots::RunSlots& list);
};
GeminiRunSlot& add_gemini_run_slot(Services& services, run_slots::RunSlots& list);
GeminiRunSlot& gemini_run_slot(Services& services);

struct GeminiRunContext {
  Services& services;
  runner::automation_runner::AutomationRunnerService& runner;
  GeminiRunEngine engine;
};

// Checks, writes the job ("queued", one item per asset, the settings snapshot),
// emits "run_created", registers the run and hands it to the engine. Without
// settings the stored ones of the "metadata" scope are used.
Result<AutomationJob> create_gemini_run(const GeminiRunContext& context, const std::vector<models::Asset>& assets,
                                        std::string_view transport,
                                        const std::optional<GeminiAutomationSettings>& settings);
// Retry (no hint) or regeneration (a hint, maybe empty) of the job's items for the
// assets; the run's settings are its snapshot. Answers the job as stored afterwards.
Result<AutomationJob> restart_gemini_run(const GeminiRunContext& context, const AutomationJob& job,
                                         const std::vector<models::Asset>& assets,
                                         const std::vector<std::string>& asset_ids,
                                         const std::optional<std::string>& hint);
// Every item in "failed" or "validation_failed" again; err::automation_no_failed_items
// when there is none.
Result<AutomationJob> retry_failed_run_items(const GeminiRunContext& context, const AutomationJob& job,
                                             const std::vector<models::Asset>& assets);
// The items of the assets, which must each have one "failed", "validation_failed"
// or "validated" item; err::automation_regenerate_items_unavailable otherwise.
Result<AutomationJob> regenerate_run_items(const GeminiRunContext& context, const AutomationJob& job,
                                           const std::vector<models::Asset>& assets,
                                           const std::optional<std::string>& hint);

// Fires the run's cancel, then marks the job "cancelling" unless it already ended;
// "quillet:automationNotRunning" for a job that does not hold the slot.
Result<AutomationJob> request_gemini_run_cancel(Services& services, std::string_view job_id);

// The job, its kept events, their token sums and the settings snapshot.
Result<GeminiRun> load_gemini_run(Services& services, std::string_view job_id);

// The usable web accounts a browser run may use, in the settings' order.
Result<std::vector<GeminiAccount>> select_run_gemini_accounts(Services& services,
                                                              const GeminiAutomationSettings& settings);

std::string format_regeneration_hint(std::string_view prompt, std::string_view hint);
// "quillet:aiTaskRetrySettingsMissing" when the details do not read as settings.
Result<GeminiAutomationSettings> read_run_settings_snapshot(const std::optional<json::Value>& details);

}  // namespace quillet::ai::gemini_runs
