#pragma once
// The telemetry queue's sender: each event posted on its own to the cloud's
// telemetry address as one JSON document, with a new client and the installation
// id read afresh. Delivery is best effort: an event that cannot be posted is dropped.

#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/endpoint.h"
#include "cloud/telemetry.h"
#include "lib/file_io.h"

namespace quillet::cloud {

// {"installationId","appVersion","event","count","os","arch","channel"[,"connector"]}
// in that order; "connector" only when the event has one.
std::string telemetry_payload_json(std::string_view installation_id, const TelemetryEvent& event);

// The sender for the profile at `data_root`. A post gives up as soon as `stop` is
// requested, so ending the program never waits for the network. A new installation
// id is stored through `io`, which outlives the sender.
TelemetrySender cloud_telemetry_sender(FileIo& io, std::filesystem::path data_root, CloudEndpoint endpoint);

}  // namespace quillet::cloud
