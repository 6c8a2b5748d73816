#pragma once
// The program's composition of the service context: the parts of the subsystems
// above the services layer, each built after what it uses.

#include "cloud/telemetry.h"
#include "services/services.h"

namespace quillet::shell {

struct ProgramPartOptions {
  // Where usage events go; none: they are checked and dropped.
  cloud::TelemetrySender telemetry_sender;
};

// The telemetry queue, the ffmpeg limit and the thumbnail scheduler over it, the
// upload slot table over the settings, then the automation runner.
PartBuilder program_parts(ProgramPartOptions options = {});

}  // namespace quillet::shell
