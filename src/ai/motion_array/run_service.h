#pragma once
// Starting, reading, cancelling and reviewing the Motion Array (or metadata
// shortening) run of the slot. Creation checks everything before it stores
// anything, then hands the run to the run loop it is given.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/automation_jobs/manifest.h"
#include "lib/result.h"
#include "models/automation/ai_transport.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/keyword_settings.h"
#include "models/automation/motion_array_run.h"
#include "models/automation/resolved_connector.h"
#include "models/automation/runner_records.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}
namespace quillet::runner::automation_runner {
class AutomationRunnerService;
}

namespace quillet::ai::motion_array {

// What the run loop gets for a new run but its cancel; the transport's own data is
// filled for that transport only.
struct MotionArrayRunPlan {
  std::string run_id;
  runner::automation_runner::AutomationRunnerService* runner = nullptr;
  AiTransport transport = AiTransport::api;
  std::vector<GeminiApiKey> api_keys;                               // api
  std::optional<models::ResolvedConnector> connector;               // browser
  std::optional<automation_jobs::ConnectorBrowserMode> browser_mode;  // browser
  std::vector<GeminiAccount> accounts;                              // browser
  std::optional<LocalAiSettings> local_ai;                          // local, normalised
  GeminiAutomationSettings settings;
  std::string keyword_prompt;
  std::string title_prompt;
  std::uint64_t keyword_limit = 0;
  std::uint64_t title_limit = 0;
  std::optional<MetadataShorteningOptions> shortening;
  std::vector<models::Asset> assets;
};
// The plan with the cancel of the slot's task, known once the task starts.
struct MotionArrayRunStart : MotionArrayRunPlan {
  MotionArrayRunStart(MotionArrayRunPlan plan, std::stop_token cancel)
      : MotionArrayRunPlan(std::move(plan)), cancel(std::move(cancel)) {}
  std::stop_token cancel;
};
// Works the run to its end, as the slot's task: once it returns the slot lets the
// run go and announces "finished".
using MotionArrayRunLoop = std::function<void(Services&, MotionArrayRunStart)>;

// The new run as stored, or the first refusal with nothing stored: err::automation_no_assets,
// "Invalid shortening limits", the settings, prompt, AI-settings, key, connector,
// account, runner and local-AI errors unchanged, "quillet:automationTransportInvalid",
// "quillet:automationApiKeyMissing", "quillet:motionArrayBrowserOutdated", or
// "quillet:automationAlreadyRunning" while a run is still running.
Result<MotionArrayRun> create_motionarray_run(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                                              const std::vector<models::Asset>& assets, std::string_view transport,
                                              const std::optional<MetadataShorteningOptions>& shortening,
                                              const std::optional<GeminiAutomationSettings>& ai_settings,
                                              const MotionArrayRunLoop& run_loop);

// A copy of the slot's run; none before the first run or once the slot's lock broke.
std::optional<MotionArrayRun> get_motionarray_run(Services& services);

// Trips the running run's token and answers the run (still "running");
// "quillet:automationNotRunning" for any other run id.
Result<MotionArrayRun> cancel_motionarray_run(Services& services, std::string_view run_id);

// Stores a reviewed split of a done file's candidates into kept and removed, each
// candidate in exactly one list, in its stored spelling. Only an ended run can be
// reviewed ("quillet:automationNotRunning"); a list that does not split the
// candidates is "quillet:automationResultKeywordsInvalid".
Result<MotionArrayRun> update_motionarray_run_item_keywords(Services& services, std::string_view run_id,
                                                            std::string_view asset_id,
                                                            const std::vector<std::string>& final_keywords,
                                                            const std::vector<std::string>& removed_keywords);

}  // namespace quillet::ai::motion_array
