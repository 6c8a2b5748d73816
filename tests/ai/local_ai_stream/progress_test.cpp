/*
 * Checks when progress on a running request is reported and which text goes with each report.
 * Reasoning text gathers in a pending delta that is sent when the state changes, when 100 ms have
 * passed since the last report, or when 8,192 bytes are waiting; each report empties it. The tests
 * move a clock by hand and compare the full log of reports, so a missing or extra report shows up.
 */
#include "ai/local_ai_stream/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quillet::ai::local_ai_stream {
namespace {

using namespace std::chrono_literals;

// A tracker on a clock the test moves, and every update it reports.
struct Tracked {
  // The tracker's clock reads this member through the object's address, so a Tracked must stay
  // where it was built; a copy would go on reading the first object's time.
  std::chrono::steady_clock::time_point t{};
  // Shared with the callback, which holds its own reference to the list.
  std::shared_ptr<std::vector<LocalAiProgressUpdate>> seen = std::make_shared<std::vector<LocalAiProgressUpdate>>();
  LocalAiRequestProgress progress;

  // With false the callback stays null, which the tracker accepts; the list then stays empty.
  explicit Tracked(bool with_callback = true) {
    LocalAiProgressCallback callback;
    if (with_callback)
      callback = std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
          [seen = seen](LocalAiProgressUpdate u) { seen->push_back(std::move(u)); });
    progress = start_local_ai_request_progress(callback, [this] { return t; });
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& u : *seen) out.push_back(u.state + ":" + u.delta);
    return out;
  }
};

using Log = std::vector<std::string>;

TEST(LocalAiProgress, ReasoningIsThrottledWhileStateChangesGoAtOnce) {
  Tracked r;
  ASSERT_EQ(r.log(), Log{"waiting:"});
  EXPECT_EQ(r.seen->front().request_id.size(), 36u);
  EXPECT_EQ(r.seen->front().request_id, r.progress.request_id);

  add_local_ai_request_reasoning(r.progress, "a");  // the change into thinking: at once
  r.t += 30ms;
  add_local_ai_request_reasoning(r.progress, "b");
  r.t += 60ms;
  add_local_ai_request_reasoning(r.progress, "c");  // 90 ms after the report: held
  add_local_ai_request_reasoning(r.progress, "");   // nothing at all
  EXPECT_EQ(r.log(), (Log{"waiting:", "thinking:a"}));
  r.t += 10ms;
  add_local_ai_request_reasoning(r.progress, "d");  // 100 ms: the interval has passed
  EXPECT_EQ(r.log(), (Log{"waiting:", "thinking:a", "thinking:bcd"}));
  // Elapsed time counts from the start of the request: 30 + 60 + 10 ms.
  EXPECT_EQ(r.seen->back().elapsed_ms, 100u);

  r.t += 10ms;
  add_local_ai_request_reasoning(r.progress, "e");
  set_local_ai_request_progress_state(r.progress, local_ai_state::answering);  // held text goes with it
  set_local_ai_request_progress_state(r.progress, local_ai_state::answering);  // the same state: nothing
  add_local_ai_request_reasoning(r.progress, "");
  EXPECT_EQ(r.log(), (Log{"waiting:", "thinking:a", "thinking:bcd", "answering:e"}));

  r.t += 1ms;
  add_local_ai_request_reasoning(r.progress, "f");  // back to thinking: at once
  r.t += 10ms;
  add_local_ai_request_reasoning(r.progress, std::string(9000, 'x'));  // enough pending: at once
  r.t += 10ms;
  add_local_ai_request_reasoning(r.progress, "g");
  // Sets the field directly and reports by hand; going through the state setter would already have
  // sent the "g".
  r.progress.state = local_ai_state::completed;  // a final state carries what was held back
  report_local_ai_request_progress(r.progress);
  EXPECT_EQ(r.log(), (Log{"waiting:", "thinking:a", "thinking:bcd", "answering:e", "thinking:f",
                          "thinking:" + std::string(9000, 'x'), "completed:g"}));
  // The 100 ms from before, then 10 + 1 + 10 + 10 ms.
  EXPECT_EQ(r.seen->back().elapsed_ms, 131u);
}

// The clock stays at 1 ms after the first report, so the size alone can trigger the third one.
TEST(LocalAiProgress, PendingBytesJustBelowTheLimitWait) {
  Tracked r;
  add_local_ai_request_reasoning(r.progress, "a");
  r.t += 1ms;
  add_local_ai_request_reasoning(r.progress, std::string(8191, 'x'));  // 8,191 pending
  EXPECT_EQ(r.seen->size(), 2u);
  add_local_ai_request_reasoning(r.progress, "y");  // 8,192 pending
  EXPECT_EQ(r.seen->size(), 3u);
  EXPECT_EQ(r.seen->back().delta.size(), 8192u);
}

TEST(LocalAiProgress, WithoutACallbackTheDeltaIsStillEmptiedAtEachReport) {
  Tracked r(false);
  add_local_ai_request_reasoning(r.progress, "a");
  EXPECT_EQ(r.progress.delta, "");
  EXPECT_EQ(r.progress.state, local_ai_state::thinking);
  r.t += 5ms;
  add_local_ai_request_reasoning(r.progress, "b");
  // 5 ms after the report for "a", so "b" waits. At 105 ms "c" sets off a report that takes both,
  // even though nobody receives it.
  EXPECT_EQ(r.progress.delta, "b");
  r.t += 100ms;
  add_local_ai_request_reasoning(r.progress, "c");
  EXPECT_EQ(r.progress.delta, "");
  EXPECT_EQ(r.progress.last_report_at, r.t);
}

}  // namespace
}  // namespace quillet::ai::local_ai_stream
