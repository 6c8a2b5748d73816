#pragma once
// What differs per transport in an AI metadata run, one row each: the checks a run
// must pass before it takes the slot (with the connector its job stores), and the
// path a batch takes once it has its turn. The transport's name and connector id
// are its row in models/automation/ai_transport.h.

#include <optional>
#include <string>

#include "ai/gemini_runs/run_driver.h"
#include "ai/gemini_runs/run_service.h"
#include "lib/result.h"
#include "models/automation/ai_transport.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/jobs.h"
#include "models/automation/resolved_connector.h"

namespace quillet::ai::gemini_runs {

// The connector a run goes on, once its transport's checks passed.
struct TransportStart {
  std::optional<models::ResolvedConnector> connector;  // a browser run's gemini-web
  std::string connector_id;
  std::optional<std::string> connector_version;
};

// The checks of a new run (rerun none) or of a job run again (rerun: that job,
// whose connector the run keeps).
using TransportReadiness = Result<TransportStart> (*)(const GeminiRunContext& context,
                                                      const GeminiAutomationSettings& settings,
                                                      const AutomationJob* rerun);
using TransportBatchPath = void (*)(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                                    GeminiBatch& batch);

struct GeminiTransportPath {
  AiTransport transport;
  TransportReadiness ready;
  TransportBatchPath run_batch;
};

const GeminiTransportPath& gemini_transport_path(AiTransport transport);

// The rows' own functions (run_service.cpp, api_batch.cpp, browser_batch.cpp,
// local_batch.cpp).
Result<TransportStart> ready_api_run(const GeminiRunContext& context, const GeminiAutomationSettings& settings,
                                     const AutomationJob* rerun);
Result<TransportStart> ready_browser_run(const GeminiRunContext& context, const GeminiAutomationSettings& settings,
                                         const AutomationJob* rerun);
Result<TransportStart> ready_local_run(const GeminiRunContext& context, const GeminiAutomationSettings& settings,
                                       const AutomationJob* rerun);
void run_batch_over_api(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                        GeminiBatch& batch);

}  // namespace quillet::ai::gemini_runs
