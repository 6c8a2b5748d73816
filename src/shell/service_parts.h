#pragma once
// The program's composition of the service context: the parts of the subsystems
// above the services layer, each built after what it uses.

#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_runs/run_driver.h"
#include "cloud/telemetry.h"
#include "services/services.h"

namespace quillet::shell {

struct ProgramPartOptions {
  // Where usage events go; none: posted to the cloud.
  cloud::TelemetrySender telemetry_sender{};
  // The runner's time limits, which tests shorten.
  runner::automation_runner::RunnerOptions runner_options{};
  // How a Gemini run's batches are answered; none: by the transport's own path.
  ai::gemini_runs::GeminiBatchTask gemini_batch_task{};
};

// The telemetry queue, the ffmpeg limit and the thumbnail scheduler over it, the
// upload slot table over the settings, then the automation runner and the run
// slots.
PartBuilder program_parts(ProgramPartOptions options = {});

}  // namespace quillet::shell
