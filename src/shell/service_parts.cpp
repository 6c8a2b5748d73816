#include "shell/service_parts.h"

#include <memory>
#include <utility>

#include "ai/automation_jobs/preparation.h"
#include "ai/gemini_api/client.h"
#include "ai/gemini_runs/api_batch.h"
#include "ai/gemini_runs/browser_batch.h"
#include "ai/gemini_runs/run_service.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/motion_array/run_store.h"
#include "ai/run_slots/run_slot.h"
#include "cloud/telemetry_sender.h"
#include "delivery/delivery_jobs/startup_recovery.h"
#include "delivery/delivery_runs/destination_runs.h"
#include "media/inspector_preview/inspector_preview.h"
#include "media/native_video/platform/native_video_service.h"
#include "media/thumbnail_lanes.h"
#include "sidecars/sidecar_watcher/sidecar_watcher.h"
#include "transfer/direct_transfer/direct_transfer_service.h"
#include "transfer/host_transfer/upload_slots.h"

namespace quillet {
namespace shell {

PartBuilder program_parts(ProgramPartOptions options) {
  return [options = std::move(options)](Services& services) {
#if QUILLET_TEST_BUILD
    ai::gemini_api::apply_test_environment(services.shared<ai::gemini_api::GeminiEndpoint>(), services.environment());
#endif
    // First built, last gone: every worker that reports usage ends before it.
    cloud::add_telemetry_queue(services, options.telemetry_sender
                                             ? options.telemetry_sender
                                             : cloud::cloud_telemetry_sender(services.file_io(), services.profile().root(),
                                                                             cloud::cloud_endpoint(services.environment())));
    media::add_thumbnail_parts(services);
    // Idle until asked: the prefetch worker starts with the first prefetch, a
    // player with each video session, the watcher's worker at start-up.
    services.add_part<media::inspector_preview::InspectorPreviewService>();
    services.add_part<media::native_video::NativeVideoService>(services.environment().value("DISPLAY").value_or(""));
    sidecars::sidecar_watcher::add_sidecar_watcher(services);
    transfer::host_transfer::add_host_transfer_slots(services);
    // Over the upload slots; its worker starts on demand (the start-up queue, a new job).
    services.add_part<transfer::direct_transfer::DirectTransferService>();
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
    // After the runner, which their runs use: they stop before it.
    auto& run_slots = services.add_part<ai::run_slots::RunSlots>();
    ai::getty_keywords::add_getty_run_slot(services, run_slots);
    ai::motion_array::add_motionarray_run_slot(services, run_slots);
    ai::gemini_runs::add_gemini_run_slot(services, run_slots);
    ai::automation_jobs::add_preparation_slot(services, run_slots);
    ai::gemini_runs::add_gemini_batch_tasks(
        services, options.gemini_batch_task ? options.gemini_batch_task : ai::gemini_runs::gemini_batch_task());
    // Started by the start-up recovery of deliveries; stopped before what the
    // results it applies go through.
    services.add_part<delivery::delivery_jobs::DestinationResultReapply>();
  };
}

}  // namespace shell

void build_program_parts(Services& services) { shell::program_parts()(services); }

}  // namespace quillet
