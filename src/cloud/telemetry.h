#pragma once
// Anonymous usage counts for the maker's cloud. Any thread reports an event without
// waiting: it is checked, then put in a small queue that one sender thread empties,
// posting the events one at a time. Delivery is best effort: an event that cannot be
// queued or sent is dropped, and nobody who reported it ever hears of it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/program_environment.h"
#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::cloud {

inline constexpr std::size_t kTelemetryQueueCapacity = 128;
inline constexpr std::uint64_t kMaxTelemetryCount = 1'000'000;
inline constexpr const char* kTelemetryOptOutVariable = "QUILLET_DISABLE_TELEMETRY";

struct TelemetryEvent {
  std::string event;
  std::uint64_t count = 0;
  std::optional<std::string> connector;
  bool operator==(const TelemetryEvent&) const = default;
};

// Posts one event. What becomes of it is nobody's concern; a post that takes long
// should give up once `stop` is requested (the program is ending).
using TelemetrySender = std::function<void(const TelemetryEvent& event, std::stop_token stop)>;

// The program's one telemetry queue: at most 128 waiting events, many producers, one
// sender thread, started with the first event accepted. Without a sender nothing is
// queued. Events still waiting when it ends are lost.
class TelemetryQueue {
 public:
  // `disabled`: telemetry is switched off (telemetry_disabled); nothing is queued.
  explicit TelemetryQueue(TelemetrySender sender = {}, bool disabled = false)
      : sender_(std::move(sender)), disabled_(disabled) {}
  TelemetryQueue(const TelemetryQueue&) = delete;
  TelemetryQueue& operator=(const TelemetryQueue&) = delete;
  ~TelemetryQueue();

  // Appends without waiting for the sender; false when there is no sender, the queue
  // holds 128 events, or it has been closed.
  bool try_push(TelemetryEvent event);
  // Refuses every later event; the sender ends once the queue is empty.
  void close();
  // Closes the queue and joins the sender, giving up on events still waiting.
  void stop();
  bool disabled() const { return disabled_; }

 private:
  void run_sender(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<TelemetryEvent> events_;
  const TelemetrySender sender_;
  const bool disabled_;
  bool closed_ = false;
  std::jthread thread_;  // last: it ends before the members it uses
};

// Builds the context's queue (a part, see Services::add_part) with its sender,
// switched off when the context's environment says so.
TelemetryQueue& add_telemetry_queue(Services& services, TelemetrySender sender);

// Whether QUILLET_DISABLE_TELEMETRY switches telemetry off: any value other than
// empty, "0" or "false" (any case, white space around it ignored).
bool telemetry_disabled(const ProgramEnvironment& environment);

// Whether the name is one of the events the cloud accepts and the count is 1 to 1,000,000.
bool is_valid_telemetry_event(std::string_view event, std::uint64_t count);

// The connector id as it is sent: 1 to 64 of a-z, 0-9 and "-", not starting with
// "-"; anything else is left out without refusing the event.
std::optional<std::string> telemetry_connector_id(std::optional<std::string_view> connector);

// Queues one event: true when queued, false when telemetry is off or the event was
// dropped; err::cloud_telemetry_event_invalid for an unknown name or a count out of range,
// also while telemetry is off. Never waits and does no input or output.
Result<bool> enqueue_telemetry_event(TelemetryQueue& queue, std::string_view event, std::uint64_t count,
                                     std::optional<std::string_view> connector = std::nullopt);

struct UploadTelemetryCounts {
  std::uint64_t upload_completed = 0;
  std::uint64_t upload_failed = 0;
  std::uint64_t submit_completed = 0;
  std::uint64_t submit_failed = 0;
};

// "upload_completed", "upload_failed", "submit_completed" and "submit_failed", each
// for a count that is not zero, in that order; every outcome is ignored.
void record_upload_telemetry(TelemetryQueue& queue, const UploadTelemetryCounts& counts,
                             std::optional<std::string_view> connector = std::nullopt);

}  // namespace quillet::cloud
