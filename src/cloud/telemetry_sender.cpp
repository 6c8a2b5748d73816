/*
 * Turns one usage event into a JSON POST and supplies the function that does so for a queue. For
 * an event it resolves the address, the installation id and a client in that order, and gives up
 * silently at the first one missing. The returned function carries the profile's folder and the
 * endpoint; no client or id is held here between calls.
 */
#include "cloud/telemetry_sender.h"

#include <optional>
#include <utility>

#include "cloud/endpoint.h"
#include "lib/build_info.h"
#include "lib/http.h"
#include "lib/json/write.h"

namespace quillet::cloud {
namespace {

constexpr int kTelemetryTimeoutSeconds = 10;

void post_telemetry_event(FileIo& io, const std::filesystem::path& data_root, const CloudEndpoint& endpoint,
                          const TelemetryEvent& event, std::stop_token stop) {
  // The base first: a build without a cloud leaves no installation id behind.
  auto base = cloud_api_base_url(endpoint);
  if (!base) return;
  auto installation_id = load_installation_id(io, data_root);
  // Another silent return: the function has no result, so a caller cannot tell a dropped event
  // from a delivered one.
  if (!installation_id) return;
  auto client = cloud_http_client(endpoint, kTelemetryTimeoutSeconds);
  if (!client) return;
  http::Request request;
  request.method = "POST";
  request.url = *base + "/telemetry";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = telemetry_payload_json(*installation_id, event);
  // Whatever the answer, the event is done with: a failure is not retried and its
  // text goes nowhere. The answer's body is never read.
  static_cast<void>(http::cancellable_http_send(stop, *client, std::move(request)));
}

}  // namespace

std::string telemetry_payload_json(std::string_view installation_id, const TelemetryEvent& event) {
  json::Writer w;
  w.begin_object();
  w.key("installationId");
  w.string_value(installation_id);
  w.key("appVersion");
  w.string_value(kAppVersion);
  w.key("event");
  w.string_value(event.event);
  w.key("count");
  w.uint_value(event.count);
  w.key("os");
  w.string_value(kCloudOs);
  w.key("arch");
  w.string_value(kCloudArch);
  w.key("channel");
  w.string_value(kCloudChannel);
  // The key is left out rather than written as null, so an event without a connector ends after
  // "channel".
  if (event.connector) {
    w.key("connector");
    w.string_value(*event.connector);
  }
  w.end_object();
  return w.take();
}

TelemetrySender cloud_telemetry_sender(FileIo& io, std::filesystem::path data_root, CloudEndpoint endpoint) {
  // Owns its folder and endpoint, so it may run long after this call has returned; `io` alone is
  // held by reference.
  return [&io, data_root = std::move(data_root), endpoint = std::move(endpoint)](const TelemetryEvent& event,
                                                                                std::stop_token stop) {
    post_telemetry_event(io, data_root, endpoint, event, std::move(stop));
  };
}

}  // namespace quillet::cloud
