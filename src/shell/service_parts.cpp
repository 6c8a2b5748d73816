#include "shell/service_parts.h"

#include <utility>

#include "ai/automation_jobs/preparation.h"
#include "ai/gemini_runs/api_batch.h"
#include "ai/gemini_runs/run_service.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/motion_array/run_store.h"
#include "ai/run_slots/run_slot.h"
#include "cloud/telemetry_sender.h"
#include "delivery/delivery_jobs/prerun_check.h"
#include "delivery/delivery_jobs/run_telemetry.h"
#include "delivery/delivery_jobs/startup_recovery.h"
#include "delivery/delivery_results/receipt_commit.h"
#include "delivery/delivery_results/result_application.h"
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
    // First built, last gone: every worker that reports usage ends before it.
    cloud::add_telemetry_queue(services, options.telemetry_sender ? options.telemetry_sender
                                                                  : cloud::cloud_telemetry_sender(services.profile().root()));
    media::add_thumbnail_parts(services);
    // Idle until asked: the prefetch worker starts with the first prefetch, a
    // player with each video session, the watcher's worker at start-up.
    services.add_part<media::inspector_preview::InspectorPreviewService>();
    services.add_part<media::native_video::NativeVideoService>();
    sidecars::sidecar_watcher::add_sidecar_watcher(services);
    transfer::host_transfer::add_host_transfer_slots(services);
    // Over the upload slots; its worker starts on demand (the start-up queue, a new job).
    services.add_part<transfer::direct_transfer::DirectTransferService>();
    // Over the telemetry queue and the upload slots; stopped first, so that its
    // runs end while what they report to and upload through is still there.
    runner::automation_runner::RunnerHooks hooks = options.runner_hooks;
    if (!hooks.keywords.forward_motionarray_connector_event)
      hooks.keywords.forward_motionarray_connector_event =
          [&services](const std::string& job_id, std::string_view level, std::string_view type,
                      const std::optional<std::string>& text, const std::optional<std::string>& lane_label) {
            ai::motion_array::forward_motionarray_connector_event(services, job_id, level, type, text, lane_label);
          };
    if (!hooks.keywords.parse_connector_event)
      hooks.keywords.parse_connector_event = [&services](const std::string& job_id, const json::Value& message,
                                                         const std::optional<std::string>& lane_label,
                                                         bool keyword_run) {
        ai::getty_keywords::forward_getty_connector_event(services, job_id, message, lane_label, keyword_run);
      };
    if (!hooks.delivery.check_destination_connector)
      hooks.delivery.check_destination_connector = [&services](const models::DestinationJob& job) {
        return delivery::delivery_jobs::resolve_job_transfer_profile(services, job);
      };
    if (!hooks.delivery.check_destination_job_runnable)
      hooks.delivery.check_destination_job_runnable = [&services](const models::DestinationJob& job) {
        return delivery::delivery_jobs::check_destination_job_runnable(services, job);
      };
    if (!hooks.delivery.load_destination_job_for_run)
      hooks.delivery.load_destination_job_for_run = [&services](const std::string& job_id) {
        return runner::automation_runner::DestinationItemLookup(
            delivery::delivery_jobs::load_destination_run_record(services, job_id));
      };
    if (!hooks.delivery.report_destination_job_telemetry)
      hooks.delivery.report_destination_job_telemetry =
          [&services](const runner::automation_runner::DestinationResultOutcome& outcome,
                      const runner::automation_runner::DestinationItemLookup& lookup) {
            // The lookup is the record the hook above made at the run's start.
            const auto* run = static_cast<const delivery::delivery_jobs::DestinationRunRecord*>(lookup.get());
            if (run)
              delivery::delivery_jobs::report_destination_job_telemetry(services, run->operation, run->connector_id,
                                                                        outcome.items, run->marks);
          };
    if (!hooks.delivery.receipt_apply)
      hooks.delivery.receipt_apply = [&services](const std::string& job_id, const json::Value& item) {
        return delivery::delivery_results::receipt_apply(services, job_id, item);
      };
    if (!hooks.delivery.reapply_destination_receipt)
      hooks.delivery.reapply_destination_receipt = [&services](const std::string& job_id) {
        static_cast<void>(delivery::delivery_results::reapply_destination_receipt(services, job_id));
      };
    if (!hooks.delivery.apply_destination_result)
      hooks.delivery.apply_destination_result =
          [&services](const std::string& job_id) -> Result<runner::automation_runner::DestinationResultOutcome> {
        models::DestinationJob job = QTRY(delivery::delivery_results::apply_destination_result(services, job_id));
        return runner::automation_runner::DestinationResultOutcome{std::move(job.state), std::move(job.error),
                                                               std::move(job.items)};
      };
    runner::automation_runner::add_automation_runner(services, std::move(hooks), options.runner_options);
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
