#pragma once
// The progress of one local AI chat request: a tracker that the request owns, and
// the updates it hands to the conversation's optional callback. States change as
// the answer is read ("waiting" until the first reasoning or answer bytes, then
// "thinking" and "answering") and end in "completed", "failed" or "cancelled".
//
// Every state change is reported at once. Reasoning text is collected and handed
// over with the next report; while the model keeps reasoning, reports come at most
// every 100 ms, or sooner once 8,192 bytes are pending, so a fast model does not
// flood the front end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillet::ai::local_ai_stream {

namespace local_ai_state {
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view thinking = "thinking";
inline constexpr std::string_view answering = "answering";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace local_ai_state

struct LocalAiProgressUpdate {
  std::string request_id;
  std::string state;
  // Reasoning text since the previous update, whatever that one's state.
  std::string delta;
  uint64_t elapsed_ms = 0;
};

// Shared by a conversation and the trackers of its requests; called on the thread
// that reads the answer, so it must be quick and safe from any thread.
using LocalAiProgressCallback = std::shared_ptr<const std::function<void(LocalAiProgressUpdate)>>;

// A monotonic clock; tests pass their own to step time without sleeping.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

struct LocalAiRequestProgress {
  std::string request_id;
  std::string state;
  std::string delta;
  std::chrono::steady_clock::time_point started_at;
  std::chrono::steady_clock::time_point last_report_at;
  LocalAiProgressCallback callback;
  MonotonicNow now;
};

inline constexpr std::chrono::milliseconds kLocalAiReasoningReportInterval{100};
inline constexpr size_t kLocalAiReasoningReportBytes = 8192;

// A new tracker (fresh request id, "waiting"), reported once at once. Without a
// clock the steady clock is used.
LocalAiRequestProgress start_local_ai_request_progress(LocalAiProgressCallback callback, MonotonicNow now = {});

// Hands the state and the pending reasoning to the callback (without one the
// reasoning is only dropped) and restarts the reasoning interval.
void report_local_ai_request_progress(LocalAiRequestProgress& progress);

// A different state is stored and reported; the same one changes nothing.
void set_local_ai_request_progress_state(LocalAiRequestProgress& progress, std::string_view state);

// Reasoning text: the state becomes "thinking"; reported at once on the change
// into "thinking", else when the interval has passed or enough text is pending.
// Empty text changes nothing.
void add_local_ai_request_reasoning(LocalAiRequestProgress& progress, std::string_view text);

}  // namespace quillet::ai::local_ai_stream
