/*
 * Turns the progress of local AI requests into events sent through the services. Each of the two
 * callback makers wraps its context in a shared function that can outlive the call that made it:
 * one sends every update, the other passes through an adapter that remembers the last state under
 * a lock. All people events end in emit_people_ai_progress, which adds the time and limits the
 * details. The contexts hold a plain pointer to the services, which must be set and must outlive
 * the callbacks.
 */
#include "ai/local_ai/reporters.h"

#include <functional>
#include <utility>

#include "lib/json/record.h"
#include "lib/text.h"

namespace quillet::ai::local_ai {

using local_ai_stream::LocalAiProgressCallback;
using local_ai_stream::LocalAiProgressUpdate;
namespace local_ai_state = local_ai_stream::local_ai_state;

namespace {

constexpr size_t kPeopleAiMaxDetailChars = 1000;

}  // namespace

// The quoted names are what listeners read: a member can be renamed freely, but a changed key
// changes the event's payload.
QUILLET_JSON_RECORD_DEFINE(LocalAiReasoningEvent,
    field<&Self::task>("task"),
    field<&Self::run_id>("runId"),
    field<&Self::files>("files"),
    field<&Self::reasoning_effort>("reasoningEffort"),
    field<&Self::request_id>("requestId"),
    field<&Self::state>("state"),
    field<&Self::delta>("delta"),
    field<&Self::elapsed_ms>("elapsedMs"));

QUILLET_JSON_RECORD_DEFINE(PeopleAiProgressEvent,
    field<&Self::request_id>("requestId"),
    field<&Self::asset_id>("assetId"),
    field<&Self::stage>("stage"),
    field<&Self::at_utc>("atUtc"),
    field<&Self::details>("details"),
    field<&Self::attempt>("attempt"));

// The update is taken by value so that its strings can be moved into the event; the reporter's are
// copied, as the same reporter serves the next update.
void emit_local_ai_reasoning(const LocalAiReasoningReporter& reporter, LocalAiProgressUpdate update) {
  const LocalAiReasoningEvent event{.task = reporter.task,
                                    .run_id = reporter.run_id,
                                    .files = reporter.files,
                                    .reasoning_effort = reporter.reasoning_effort,
                                    .request_id = std::move(update.request_id),
                                    .state = std::move(update.state),
                                    .delta = std::move(update.delta),
                                    .elapsed_ms = update.elapsed_ms};
  reporter.services->events().emit(kLocalAiReasoningEvent, json::to_json(event));
}

LocalAiProgressCallback local_ai_reasoning_reporter(Services& services, std::string_view task,
                                                    std::string_view run_id, std::vector<std::string> files,
                                                    std::string_view reasoning_effort) {
  // The views are copied into strings because the callback is used after this call has returned,
  // when the viewed text may be gone.
  LocalAiReasoningReporter reporter{&services, std::string(task), std::string(run_id), std::move(files),
                                    std::string(reasoning_effort)};
  // Needs no lock of its own: the captured reporter is const inside the lambda, and each call
  // builds its own event.
  return std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
      [reporter = std::move(reporter)](LocalAiProgressUpdate update) {
        emit_local_ai_reasoning(reporter, std::move(update));
      });
}

void set_local_ai_progress_sink(LocalAiConversation& conversation, LocalAiProgressCallback callback) {
  conversation.progress = std::move(callback);
}

void emit_people_ai_progress(const PeopleAiProgressContext& context, std::string_view stage,
                             std::optional<std::string_view> asset_id, std::optional<std::string_view> details,
                             std::optional<uint64_t> attempt) {
  PeopleAiProgressEvent event;
  event.request_id = context.request_id;
  if (asset_id) event.asset_id = std::string(*asset_id);
  event.stage = stage;
  // The time is that of building the event, not of whatever caused it.
  event.at_utc = catalog_timestamp(context.services->clock().now());
  if (details) event.details = std::string(utf8_prefix(*details, kPeopleAiMaxDetailChars));
  event.attempt = attempt;
  context.services->events().emit(kPeopleAiProgressEvent, json::to_json(event));
}

// Sends a stage only when it differs from the last one passed on: waiting, thinking, thinking,
// answering gives three events. Other states return before `last_state` is touched, so thinking, a
// final state and thinking again give one event.
void forward_people_local_ai_state(PeopleLocalAiStateAdapter& adapter, LocalAiProgressUpdate update) {
  if (update.state != local_ai_state::waiting && update.state != local_ai_state::thinking &&
      update.state != local_ai_state::answering)
    return;
  // Held until the event is sent, so that events leave in the order of the state changes. The
  // mutex is not recursive: sending must not lead back into this adapter on the same thread.
  std::lock_guard lock(adapter.mu);
  // `last_state` starts empty, so the first accepted state goes through.
  if (update.state == adapter.last_state) return;
  adapter.last_state = update.state;
  emit_people_ai_progress(adapter.context, update.state, std::nullopt, std::nullopt, std::nullopt);
}

LocalAiProgressCallback people_local_ai_state_sink(PeopleAiProgressContext context) {
  // The adapter's mutex makes it impossible to copy, yet std::function needs a copyable callable,
  // so the lambda holds a shared pointer. Each call makes a new adapter, so two callbacks never
  // suppress each other's stages.
  auto adapter = std::make_shared<PeopleLocalAiStateAdapter>(std::move(context));
  return std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
      [adapter = std::move(adapter)](LocalAiProgressUpdate update) {
        forward_people_local_ai_state(*adapter, std::move(update));
      });
}

// Unlike the state adapter this does not compare with earlier stages: the same stage twice gives
// two events.
void forward_people_ai_stage(const PeopleAiProgressContext& context, std::string_view stage) {
  emit_people_ai_progress(context, stage, std::nullopt, std::nullopt, std::nullopt);
}

void forward_people_provider_warning(const PeopleAiProgressContext& context, std::string warning) {
  // The details are a view of `warning`, which lives until this call returns; the event keeps its
  // own copy.
  emit_people_ai_progress(context, "providerWarning", std::nullopt, warning, std::nullopt);
}

}  // namespace quillet::ai::local_ai
