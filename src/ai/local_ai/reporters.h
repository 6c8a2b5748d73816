#pragma once
// Where the progress of local AI requests goes: the reasoning reporter, which
// shows every update to the front end as a `local-ai-reasoning` event, and the
// people classification's adapters, which turn state changes (never reasoning
// text), stages and provider warnings into `people-ai-progress` events.
//
// Every callback here may run on any thread and never fails: an event that cannot
// be sent is dropped and the request goes on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "ai/local_ai/chat.h"
#include "ai/local_ai_stream/progress.h"
#include "services/services.h"

namespace quillet::ai::local_ai {

// The payload of `local-ai-reasoning`.
struct LocalAiReasoningEvent {
  std::string task;
  std::string run_id;
  std::vector<std::string> files;
  std::string reasoning_effort;
  std::string request_id;
  std::string state;
  std::string delta;
  uint64_t elapsed_ms = 0;
};
QUILLET_JSON_RECORD(LocalAiReasoningEvent);

// The payload of `people-ai-progress`; absent values are written as null.
struct PeopleAiProgressEvent {
  std::string request_id;
  std::optional<std::string> asset_id;
  std::string stage;
  std::string at_utc;
  std::optional<std::string> details;
  std::optional<uint64_t> attempt;
};
QUILLET_JSON_RECORD(PeopleAiProgressEvent);

inline constexpr std::string_view kLocalAiReasoningEvent = "local-ai-reasoning";
inline constexpr std::string_view kPeopleAiProgressEvent = "people-ai-progress";

// What a reasoning reporter tells about every request of its conversation.
struct LocalAiReasoningReporter {
  Services* services = nullptr;
  std::string task;  // "metadata", "getty" or "motionarray"
  std::string run_id;
  std::vector<std::string> files;
  std::string reasoning_effort;
};

// {"task","runId","files","reasoningEffort","requestId","state","delta","elapsedMs"}.
void emit_local_ai_reasoning(const LocalAiReasoningReporter& reporter, local_ai_stream::LocalAiProgressUpdate update);

// A progress callback for a conversation that emits each update.
local_ai_stream::LocalAiProgressCallback local_ai_reasoning_reporter(Services& services, std::string_view task,
                                                                     std::string_view run_id,
                                                                     std::vector<std::string> files,
                                                                     std::string_view reasoning_effort);

// Puts the callback in place of the conversation's current one.
void set_local_ai_progress_sink(LocalAiConversation& conversation, local_ai_stream::LocalAiProgressCallback callback);

// One people classification: where its events go and the request id they carry.
struct PeopleAiProgressContext {
  Services* services = nullptr;
  std::string request_id;
};

// {"requestId","assetId","stage","atUtc","details","attempt"}; the details are cut
// to 1,000 characters.
void emit_people_ai_progress(const PeopleAiProgressContext& context, std::string_view stage,
                             std::optional<std::string_view> asset_id, std::optional<std::string_view> details,
                             std::optional<uint64_t> attempt);

// The state adapter of a classification over a local server: "waiting",
// "thinking" and "answering" go on as stages, each once per change; final states
// and reasoning text do not.
struct PeopleLocalAiStateAdapter {
  explicit PeopleLocalAiStateAdapter(PeopleAiProgressContext context) : context(std::move(context)) {}
  PeopleAiProgressContext context;
  std::mutex mu;
  std::string last_state;
};

void forward_people_local_ai_state(PeopleLocalAiStateAdapter& adapter, local_ai_stream::LocalAiProgressUpdate update);
// A progress callback over a new state adapter.
local_ai_stream::LocalAiProgressCallback people_local_ai_state_sink(PeopleAiProgressContext context);

// The stage of the classification's Gemini path, as it is.
void forward_people_ai_stage(const PeopleAiProgressContext& context, std::string_view stage);
// A provider warning as the stage "providerWarning" with the text as details.
void forward_people_provider_warning(const PeopleAiProgressContext& context, std::string warning);

}  // namespace quillet::ai::local_ai
