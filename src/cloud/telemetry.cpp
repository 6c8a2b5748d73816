/*
 * Takes usage events from any thread and posts them from a single background thread.
 * enqueue_telemetry_event checks the event and the opt-out, try_push stores it and starts the
 * thread when needed, and run_sender takes events out in order and calls the sender. The mutex
 * guards the deque and the closed flag, while posting happens outside it, so a slow post does not
 * hold up those who report.
 */
#include "cloud/telemetry.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::cloud {
namespace {

// The size must match the list: with too few names the rest would be empty views, and an empty
// event name would then pass as valid.
constexpr std::array<std::string_view, 18> kEventNames = {
    "app_started",           "folder_opened",           "metadata_saved",
    "metadata_generated",    "metadata_batch_applied",  "automation_job_started",
    "connector_used",        "connector_failed",        "destination_job_created",
    "upload_completed",      "upload_failed",           "submit_completed",
    "submit_failed",         "direct_transfer_created", "search_used",
    "advanced_search_used",  "app_update_checked",      "connector_update_checked",
};

constexpr std::size_t kMaxConnectorIdLength = 64;

}  // namespace

TelemetryQueue::~TelemetryQueue() { stop(); }

void TelemetryQueue::stop() {
  // A stop request makes run_sender return with events still waiting, whereas close alone lets it
  // send them first.
  thread_.request_stop();
  close();
  // Closed, so no event starts the sender again: the thread is no longer touched.
  if (thread_.joinable()) thread_.join();
}

bool TelemetryQueue::try_push(TelemetryEvent event) {
  {
    std::lock_guard lock(mutex_);
    // The event being posted has already left the deque and does not count, so 128 may wait while
    // one more is on its way.
    if (closed_ || !sender_ || events_.size() >= kTelemetryQueueCapacity) return false;
    // Started under the lock, so two producers cannot both create the thread. If the system
    // refuses one, this event is dropped and the next push tries again.
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token stop) { run_sender(std::move(stop)); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
  return true;
}

void TelemetryQueue::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the sender cannot test the old value and then fall asleep after
    // the notification has passed.
    closed_ = true;
  }
  ready_.notify_all();
}

void TelemetryQueue::run_sender(std::stop_token stop) {
  for (;;) {
    TelemetryEvent event;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, stop, [this] { return !events_.empty() || closed_; });
      // An empty deque at this point means the queue was closed and drained. Closed with events
      // left, the loop goes on until they are gone, unless a stop is requested.
      if (stop.stop_requested() || events_.empty()) return;
      event = std::move(events_.front());
      events_.pop_front();
    }
    // try_push takes events unchecked, so one that did not come through enqueue_telemetry_event is
    // tested here before it is posted.
    if (!is_valid_telemetry_event(event.event, event.count)) continue;
    // An exception leaving the thread's function would end the whole program.
    try {
      sender_(event, stop);
    } catch (...) {
      // A failed post drops its event and nothing else.
    }
  }
}

TelemetryQueue& add_telemetry_queue(Services& services, TelemetrySender sender) {
  return services.add_part<TelemetryQueue>(std::move(sender), telemetry_disabled(services.environment()));
}

bool telemetry_disabled(const ProgramEnvironment& environment) {
  const char* value = environment.find(kTelemetryOptOutVariable);
  if (value == nullptr) return false;
  const std::string text = trim_unicode_whitespace(utf8_lossy(value));
  // So " FALSE " and "0" keep telemetry on, while "1", "yes" and even "no" switch it off.
  return !(text.empty() || text == "0" || ascii_lower(text) == "false");
}

bool is_valid_telemetry_event(std::string_view event, std::uint64_t count) {
  return count >= 1 && count <= kMaxTelemetryCount &&
         std::find(kEventNames.begin(), kEventNames.end(), event) != kEventNames.end();
}

std::optional<std::string> telemetry_connector_id(std::optional<std::string_view> connector) {
  // The empty test has to come before front(), which is undefined on an empty view.
  if (!connector || connector->empty() || connector->size() > kMaxConnectorIdLength || connector->front() == '-')
    return std::nullopt;
  const bool allowed = std::all_of(connector->begin(), connector->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!allowed) return std::nullopt;
  return std::string(*connector);
}

Result<bool> enqueue_telemetry_event(TelemetryQueue& queue, std::string_view event, std::uint64_t count,
                                     std::optional<std::string_view> connector) {
  if (!is_valid_telemetry_event(event, count)) return fail_bare(err::cloud_telemetry_event_invalid);
  // The opt-out takes effect here; try_push does not look at it.
  if (queue.disabled()) return false;
  return queue.try_push(TelemetryEvent{std::string(event), count, telemetry_connector_id(connector)});
}

void record_upload_telemetry(TelemetryQueue& queue, const UploadTelemetryCounts& counts,
                             std::optional<std::string_view> connector) {
  const std::pair<std::string_view, std::uint64_t> events[] = {{"upload_completed", counts.upload_completed},
                                                               {"upload_failed", counts.upload_failed},
                                                               {"submit_completed", counts.submit_completed},
                                                               {"submit_failed", counts.submit_failed}};
  // Counts of 3, 0, 1 and 0 queue upload_completed with 3 and submit_completed with 1. A count
  // above the limit is refused whole, not cut down, and the others still go.
  for (const auto& [name, count] : events)
    if (count != 0) static_cast<void>(enqueue_telemetry_event(queue, name, count, connector));
}

}  // namespace quillet::cloud
