#include "shell/service_parts.h"

#include <memory>
#include <utility>

#include "ai/gemini_runs/api_batch.h"
#include "ai/gemini_runs/browser_batch.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/motion_array/run_store.h"
#include "cloud/telemetry_sender.h"
#include "delivery/delivery_runs/destination_runs.h"
#include "media/thumbnail_lanes.h"
#include "transfer/host_transfer/upload_slots.h"

namespace quillet {
namespace shell {

PartBuilder program_parts(ProgramPartOptions options) {
  return [options = std::move(options)](Services& services) {
    // First built, last gone: every worker that reports usage ends before it.
    cloud::add_telemetry_queue(services, options.telemetry_sender ? options.telemetry_sender
                                                                  : cloud::cloud_telemetry_sender(services.profile().root()));
    media::add_thumbnail_parts(services);
    transfer::host_transfer::add_host_transfer_slots(services);
    // Over the telemetry queue and the upload slots; stopped first, so that its
    // runs end while what they report to and upload through is still there.
    // The AI side's browser and keyword runs report to their run kinds; the
    // delivery queue hears of every run's end.
    runner::automation_runner::add_automation_runner(
        services, options.runner_options,
        {std::make_shared<ai::getty_keywords::GettyConnectorRuns>(services),
         std::make_shared<ai::motion_array::MotionArrayConnectorRuns>(services),
         std::make_shared<ai::gemini_runs::GeminiWebConnectorRuns>(services)},
        delivery::delivery_runs::destination_queue(services));
    ai::gemini_runs::add_gemini_batch_tasks(
        services, options.gemini_batch_task ? options.gemini_batch_task : ai::gemini_runs::gemini_batch_task());
  };
}

}  // namespace shell

void build_program_parts(Services& services) { shell::program_parts()(services); }

}  // namespace quillet
