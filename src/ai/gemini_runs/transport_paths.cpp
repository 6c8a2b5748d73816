#include "ai/gemini_runs/transport_paths.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "ai/gemini_runs/browser_batch.h"
#include "ai/gemini_runs/local_batch.h"
#include "db/repository/automation_jobs/job_state.h"
#include "services/services.h"

namespace quillet::ai::gemini_runs {

namespace {

// A local batch's items run from its start: the server answers them all at once.
void run_batch_on_local_server(Services& services, runner::automation_runner::AutomationRunnerService&,
                               GeminiBatch& batch) {
  for (const AutomationJobItem& item : batch.items)
    store_item_state(services, batch.job_id, item.id, "running", item.proxy_path);
  run_local_batch(services, batch);
}

constexpr std::array<GeminiTransportPath, kAiTransports.size()> kGeminiTransportPaths{{
    {AiTransport::api, ready_api_run, run_batch_over_api},
    {AiTransport::browser, ready_browser_run, run_browser_batch},
    {AiTransport::local, ready_local_run, run_batch_on_local_server},
}};
static_assert(kGeminiTransportPaths[0].transport == kAiTransports[0].transport &&
              kGeminiTransportPaths[1].transport == kAiTransports[1].transport &&
              kGeminiTransportPaths[2].transport == kAiTransports[2].transport);

}  // namespace

const GeminiTransportPath& gemini_transport_path(AiTransport transport) {
  return kGeminiTransportPaths[static_cast<std::size_t>(transport)];
}

}  // namespace quillet::ai::gemini_runs
