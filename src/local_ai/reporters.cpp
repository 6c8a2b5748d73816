#include "local_ai/reporters.h"

#include <functional>
#include <utility>

#include "db/schema/seed.h"
#include "lib/json/write.h"
#include "lib/text.h"

namespace quillet {

namespace {

constexpr size_t kPeopleAiMaxDetailChars = 1000;

}  // namespace

void emit_local_ai_reasoning(const LocalAiReasoningReporter& reporter, LocalAiProgressUpdate update) {
  json::Writer w;
  w.begin_object();
  w.key("task");
  w.string_value(reporter.task);
  w.key("runId");
  w.string_value(reporter.run_id);
  w.key("files");
  w.begin_array();
  for (const auto& file : reporter.files) w.string_value(file);
  w.end_array();
  w.key("reasoningEffort");
  w.string_value(reporter.reasoning_effort);
  w.key("requestId");
  w.string_value(update.request_id);
  w.key("state");
  w.string_value(update.state);
  w.key("delta");
  w.string_value(update.delta);
  w.key("elapsedMs");
  w.uint_value(update.elapsed_ms);
  w.end_object();
  reporter.services->emit(kLocalAiReasoningEvent, w.str());
}

LocalAiProgressCallback local_ai_reasoning_reporter(Services& services, std::string_view task,
                                                    std::string_view run_id, std::vector<std::string> files,
                                                    std::string_view reasoning_effort) {
  LocalAiReasoningReporter reporter{&services, std::string(task), std::string(run_id), std::move(files),
                                    std::string(reasoning_effort)};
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
  json::Writer w;
  w.begin_object();
  w.key("requestId");
  w.string_value(context.request_id);
  w.key("assetId");
  if (asset_id)
    w.string_value(*asset_id);
  else
    w.null_value();
  w.key("stage");
  w.string_value(stage);
  w.key("atUtc");
  w.string_value(db::seed_timestamp(context.services->clock().now()));
  w.key("details");
  if (details)
    w.string_value(utf8_prefix(*details, kPeopleAiMaxDetailChars));
  else
    w.null_value();
  w.key("attempt");
  if (attempt)
    w.uint_value(*attempt);
  else
    w.null_value();
  w.end_object();
  context.services->emit(kPeopleAiProgressEvent, w.str());
}

void forward_people_local_ai_state(PeopleLocalAiStateAdapter& adapter, LocalAiProgressUpdate update) {
  if (update.state != local_ai_state::waiting && update.state != local_ai_state::thinking &&
      update.state != local_ai_state::answering)
    return;
  std::lock_guard lock(adapter.mu);
  if (update.state == adapter.last_state) return;
  adapter.last_state = update.state;
  emit_people_ai_progress(adapter.context, update.state, std::nullopt, std::nullopt, std::nullopt);
}

LocalAiProgressCallback people_local_ai_state_sink(PeopleAiProgressContext context) {
  auto adapter = std::make_shared<PeopleLocalAiStateAdapter>(std::move(context));
  return std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
      [adapter = std::move(adapter)](LocalAiProgressUpdate update) {
        forward_people_local_ai_state(*adapter, std::move(update));
      });
}

void forward_people_ai_stage(const PeopleAiProgressContext& context, std::string_view stage) {
  emit_people_ai_progress(context, stage, std::nullopt, std::nullopt, std::nullopt);
}

void forward_people_provider_warning(const PeopleAiProgressContext& context, std::string warning) {
  emit_people_ai_progress(context, "providerWarning", std::nullopt, warning, std::nullopt);
}

}  // namespace quillet
