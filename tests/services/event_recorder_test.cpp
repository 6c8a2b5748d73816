#include "services/event_recorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

// A fixture's recorder goes before its context: the context's workers may still
// emit until the context stops them. What they emit then must land in state the
// sink keeps, not in the recorder that is gone (the sanitizer build sees it if not).
TEST(EventRecorder, EventsEmittedAfterTheRecorderIsGoneDoNoHarm) {
  EventSink sink;
  // On the heap, so that a recorder emitted into after it is freed is seen.
  auto recorder = std::make_unique<test::EventRecorder>(sink, std::vector<std::string>{"tick"});
  std::jthread worker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      sink.emit("tick", "{}");
      sink.emit("other", "{}");
    }
  });
  ASSERT_TRUE(recorder->wait_for(100)) << "the worker never emitted";
  for (const test::EventRecorder::Event& e : recorder->events()) ASSERT_EQ(e.name, "tick");
  recorder.reset();
  // The worker goes on emitting a while, and so does this thread.
  for (int i = 0; i < 1000; ++i) sink.emit("tick", "{}");
  worker.request_stop();
  worker.join();

  // A new recorder on the same sink starts from nothing.
  test::EventRecorder next(sink);
  sink.emit("other", "{\"n\":1}");
  EXPECT_EQ(next.lines(), std::vector<std::string>{"other {\"n\":1}"});
}

}  // namespace
}  // namespace quillet
