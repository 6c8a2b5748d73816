/*
 * Tracks one request's state and pending reasoning, and decides when the callback hears of them.
 * Starting, state changes and reasoning all go through report_local_ai_request_progress, which
 * empties the pending text and restarts the interval. Nothing here locks, so a tracker must be
 * used by one thread at a time.
 */
#include "ai/local_ai_stream/progress.h"

#include <utility>

#include "lib/uuid.h"

namespace quillet::ai::local_ai_stream {

namespace {

std::chrono::steady_clock::time_point now_of(const LocalAiRequestProgress& progress) {
  return progress.now ? progress.now() : std::chrono::steady_clock::now();
}

}  // namespace

LocalAiRequestProgress start_local_ai_request_progress(LocalAiProgressCallback callback, MonotonicNow now) {
  LocalAiRequestProgress progress;
  progress.request_id = new_uuid_v4();
  progress.state = local_ai_state::waiting;
  progress.callback = std::move(callback);
  progress.now = std::move(now);
  progress.started_at = now_of(progress);
  progress.last_report_at = progress.started_at;
  report_local_ai_request_progress(progress);
  return progress;
}

void report_local_ai_request_progress(LocalAiRequestProgress& progress) {
  const auto now = now_of(progress);
  progress.last_report_at = now;
  if (!progress.callback || !*progress.callback) {
    progress.delta.clear();
    return;
  }
  LocalAiProgressUpdate update;
  update.request_id = progress.request_id;
  update.state = progress.state;
  // Taken out before the callback runs, so no reasoning is delivered twice.
  update.delta = std::exchange(progress.delta, std::string());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - progress.started_at);
  update.elapsed_ms = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
  (*progress.callback)(std::move(update));
}

void set_local_ai_request_progress_state(LocalAiRequestProgress& progress, std::string_view state) {
  if (progress.state == state) return;
  progress.state = state;
  report_local_ai_request_progress(progress);
}

void add_local_ai_request_reasoning(LocalAiRequestProgress& progress, std::string_view text) {
  if (text.empty()) return;
  progress.delta.append(text);
  // Read before the state is overwritten; it tells the first piece, which is reported at once,
  // from a later one.
  const bool was_thinking = progress.state == local_ai_state::thinking;
  progress.state = local_ai_state::thinking;
  // With 500 bytes pending 40 ms after the last report the text waits; no timer sends it, so it
  // goes out with the next report.
  if (was_thinking && now_of(progress) - progress.last_report_at < kLocalAiReasoningReportInterval &&
      progress.delta.size() < kLocalAiReasoningReportBytes)
    return;
  report_local_ai_request_progress(progress);
}

}  // namespace quillet::ai::local_ai_stream
