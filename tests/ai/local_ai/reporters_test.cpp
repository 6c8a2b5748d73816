/*
 * Checks the events sent while an AI request runs, by recording them as text lines and comparing
 * whole lines, key order included. A fixed clock makes the timestamps predictable. Two routes are
 * covered: the reasoning reporter, which passes on each update it gets, and the people route,
 * which reduces updates to stage changes and also sends stages, warnings and full events directly.
 */
#include "ai/local_ai/reporters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "services/event_recorder.h"
#include "support/temp_dir.h"

namespace quillet::ai::local_ai {

using local_ai_stream::LocalAiProgressUpdate;

namespace {

class PeopleAiProgress : public ::testing::Test {
 protected:
  PeopleAiProgress() {
    // This instant is 2026-12-17 03:04:05 UTC plus 120 ms, the time all expected people events
    // carry.
    services_.clock().set([] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1797476645)) + std::chrono::milliseconds(120);
    });
  }
  std::vector<std::string> events() { return events_.lines(); }
  static LocalAiProgressUpdate update(const char* state, const char* delta = "") {
    return LocalAiProgressUpdate{"r", state, delta, 5};
  }

  // The order of these members matters: the services are built on the profile folder and the
  // recorder on the services' events, and they are destroyed in reverse.
  test::TempDir profile_;
  Services services_{ProfileLayout(profile_.path())};
  test::EventRecorder events_{services_.events()};
};

TEST_F(PeopleAiProgress, LocalStatesAreForwardedOncePerChange) {
  PeopleAiProgressContext context{&services_, "11111111-2222-4333-8444-555555555555"};
  LocalAiConversation conversation;
  conversation.progress = local_ai_reasoning_reporter(services_, "metadata", "run", {}, "auto");
  // Set after the reporter, the sink takes over where updates go: no local-ai-reasoning event
  // appears in the expected list.
  set_local_ai_progress_sink(conversation, people_local_ai_state_sink(context));
  // Seven updates give four events. The second "thinking" in a row is dropped, the one after
  // "answering" is a change and is sent, and "completed" and "failed" are not forwarded. The
  // reasoning text stays out, as details are null.
  for (const char* state : {"waiting", "thinking", "thinking", "answering", "thinking", "completed", "failed"})
    (*conversation.progress)(update(state, "reasoning text"));
  const std::string head = "people-ai-progress {\"requestId\":\"11111111-2222-4333-8444-555555555555\",\"assetId\":null,";
  const std::string tail = "\"atUtc\":\"2026-12-17T03:04:05.120+00:00\",\"details\":null,\"attempt\":null}";
  EXPECT_EQ(events(), (std::vector<std::string>{head + "\"stage\":\"waiting\"," + tail,
                                                head + "\"stage\":\"thinking\"," + tail,
                                                head + "\"stage\":\"answering\"," + tail,
                                                head + "\"stage\":\"thinking\"," + tail}));
}

TEST_F(PeopleAiProgress, StagesWarningsAndFullEvents) {
  PeopleAiProgressContext context{&services_, "req"};
  forward_people_ai_stage(context, "sending");
  // The warning is cut to its first 1000 characters, so 500 of these are lost.
  forward_people_provider_warning(context, std::string(1500, 'w'));
  emit_people_ai_progress(context, "validating", "asset-1", std::nullopt, 2);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0],
            "people-ai-progress {\"requestId\":\"req\",\"assetId\":null,\"stage\":\"sending\","
            "\"atUtc\":\"2026-12-17T03:04:05.120+00:00\",\"details\":null,\"attempt\":null}");
  EXPECT_EQ(seen[1],
            "people-ai-progress {\"requestId\":\"req\",\"assetId\":null,\"stage\":\"providerWarning\","
            "\"atUtc\":\"2026-12-17T03:04:05.120+00:00\",\"details\":\"" +
                std::string(1000, 'w') + "\",\"attempt\":null}");
  EXPECT_EQ(seen[2],
            "people-ai-progress {\"requestId\":\"req\",\"assetId\":\"asset-1\",\"stage\":\"validating\","
            "\"atUtc\":\"2026-12-17T03:04:05.120+00:00\",\"details\":null,\"attempt\":2}");
}

TEST_F(PeopleAiProgress, ReasoningReporterEmitsEveryUpdate) {
  auto reporter = local_ai_reasoning_reporter(services_, "getty", "run-7", {"item-1"}, "high");
  (*reporter)(update("thinking", "a\"b"));
  (*reporter)(update("completed"));
  // Here the final state is sent as well, with an empty delta as "" and not null, and quotes
  // inside a delta are escaped.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "local-ai-reasoning {\"task\":\"getty\",\"runId\":\"run-7\",\"files\":[\"item-1\"],"
                          "\"reasoningEffort\":\"high\",\"requestId\":\"r\",\"state\":\"thinking\",\"delta\":\"a\\\"b\","
                          "\"elapsedMs\":5}",
                          "local-ai-reasoning {\"task\":\"getty\",\"runId\":\"run-7\",\"files\":[\"item-1\"],"
                          "\"reasoningEffort\":\"high\",\"requestId\":\"r\",\"state\":\"completed\",\"delta\":\"\","
                          "\"elapsedMs\":5}"}));
}

}  // namespace
}  // namespace quillet::ai::local_ai
