#include "ai/motion_array/request.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "ai/automation_jobs/manifest.h"
#include "platform/folder_walk.h"
#include "runner/automation_runner/browser_sessions.h"
#include "ai/gemini_dispatch/dispatch.h"
#include "ai/keyword_sources/web_requests.h"
#include "ai/local_ai/chat.h"
#include "ai/local_ai/preparation.h"
#include "ai/local_ai/reporters.h"
#include "ai/motion_array/request_builders.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::ai::motion_array {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoBrowserLane = "Gemini Web request has no browser lane.";
constexpr std::string_view kNoWebTransport = "Gemini Web request has no connector to run on.";

// One request as the transports take it: the instruction reworded when no media
// goes along, and joined to the prompt wherever it cannot travel on its own.
struct Outgoing {
  const MotionArrayRunContext& context;
  const MotionArrayItemContext& item;
  const MotionArrayLaneContext& lane;
  std::optional<fs::path> media;
  MotionArrayAiRequest shaped;
};

Result<std::string> send_over_web(const Outgoing& out) {
  const MotionArrayRunStart& run = out.context.run;
  set_motionarray_item_step(out.lane, out.item, "ai_waiting", "Sending Gemini Web request and waiting for response.");
  const std::string& prompt = out.shaped.user_text;
  if (utf8_scalar_count(prompt) > keyword_sources::kGeminiWebPromptMaxChars)
    return fail(std::string(kWebPromptTooLong));
  if (!run.runner || !run.connector) return fail(std::string(kNoWebTransport));
  if (!out.lane.session_key) return fail(std::string(kNoBrowserLane));

  const std::uint64_t number = out.context.next_request_number();
  const fs::path browser_runs = out.context.services.profile().browser_runs_dir();
  const keyword_sources::GeminiWebRequestFiles files =
      keyword_sources::gemini_web_request_files(browser_runs, run.run_id, number);
  const automation_jobs::ConnectorBrowserMode mode =
      run.browser_mode ? *run.browser_mode : automation_jobs::connector_browser_mode(run.settings);
  // Every request with media is a question of its own in a new chat.
  std::optional<keyword_sources::GeminiWebChat> chat;
  if (out.media) chat = keyword_sources::GeminiWebChat{true, out.media};
  QTRY(keyword_sources::write_gemini_web_request(out.context.services.file_io(), files, prompt, mode, chat));

  const runner::automation_runner::BrowserBatch batch{run.run_id, files.job, files.diagnostics, number - 1,
                                              *out.lane.session_key};
  QTRY(runner::automation_runner::start_browser_session_job(*run.runner, *run.connector, batch, run.cancel));
  // A failed request keeps its folder for a look at what went wrong; the run's end
  // removes what is left.
  std::string answer = QTRY(keyword_sources::read_gemini_web_answer(files.result));
  (void)platform::remove_tree_inside(out.context.services.profile().root(), files.folder);
  return answer;
}

Result<std::string> send_over_api(const Outgoing& out) {
  const MotionArrayRunStart& run = out.context.run;
  Services& services = out.context.services;
  const std::uint64_t number = out.context.next_request_number();
  set_motionarray_item_step(out.lane, out.item, "ai_waiting", "Waiting for Gemini API response.");

  gemini_dispatch::GeminiRequestMedia media;
  if (out.media) media = gemini_dispatch::GeminiUploadMedia{*out.media, out.item.file_name};
  std::optional<std::string_view> instruction;
  if (out.shaped.system_instruction) instruction = *out.shaped.system_instruction;
  const MotionArrayLaneContext& lane = out.lane;
  const std::string& file_name = out.item.file_name;
  gemini_dispatch::GeminiKeyPool pool = gemini_dispatch::gemini_key_pool(services);
  // Requests spread over the keys: each starts its key scan one further on.
  const gemini_dispatch::GeminiDispatchRequest request(
      run.settings, out.shaped.user_text, instruction, out.shaped.schema, media, number - 1, run.cancel,
      /*progress=*/nullptr, [&lane, &file_name](std::string notice) {
        record_motionarray_lane_event(lane, "warning", "api_notice", fmt::format("{}: {}", file_name, notice));
      });
  Result<gemini_api::GeminiAnswer> answer = gemini_dispatch::dispatch_gemini_request(pool, request);
  if (!answer.ok()) return Error{answer.error()};
  add_motionarray_run_tokens(services, run.run_id, answer->prompt_tokens, answer->candidate_tokens);
  return std::move(answer->text);
}

Result<std::string> send_over_local(const Outgoing& out) {
  const MotionArrayRunStart& run = out.context.run;
  Services& services = out.context.services;
  out.context.next_request_number();
  const LocalAiSettings& settings = run.local_ai ? *run.local_ai : run.settings.local_ai;

  Result<local_ai::LocalAiConversation> chat = [&]() -> Result<local_ai::LocalAiConversation> {
    if (!out.media) return local_ai::prepare_local_ai_settings(settings, run.cancel);
    set_motionarray_item_step(out.lane, out.item, "media_preparing", "Preparing media for local AI.");
    return local_ai::prepare_local_ai_request(services, *out.media, settings, run.cancel);
  }();
  if (!chat.ok()) return Error{chat.error()};
  // Shortening runs report their reasoning as Motion Array runs do.
  local_ai::set_local_ai_progress_sink(
      *chat, report_motionarray_local_ai_progress(
                 out.lane, out.item,
                 local_ai::local_ai_reasoning_reporter(services, "motionarray", run.run_id, {out.item.file_name},
                                                       chat->settings.reasoning_effort)));
  Result<local_ai_stream::LocalAiAnswer> answer =
      local_ai::send_local_ai_chat(services.shared<local_ai::LocalAiRequestSlot>(), *chat, out.shaped.user_text,
                                   out.shaped.schema, run.cancel);
  if (!answer.ok()) return Error{answer.error()};
  add_motionarray_run_tokens(services, run.run_id, answer->prompt_tokens, answer->completion_tokens);
  return std::move(answer->text);
}

struct StageStep {
  std::string_view stage;
  std::string_view step;
  std::string_view message;
};
constexpr std::array<StageStep, 3> kStageSteps{{
    {"waiting", "ai_waiting", "Waiting for local AI request slot and response."},
    {"thinking", "thinking", "Local AI is reasoning."},
    {"answering", "answering", "Receiving local AI response."},
}};

struct LastStep {
  std::mutex mu;
  std::string_view step;
};

}  // namespace

local_ai_stream::LocalAiProgressCallback report_motionarray_local_ai_progress(
    MotionArrayLaneContext lane, MotionArrayItemContext item, local_ai_stream::LocalAiProgressCallback inner) {
  auto last = std::make_shared<LastStep>();
  return std::make_shared<const std::function<void(local_ai_stream::LocalAiProgressUpdate)>>(
      [lane = std::move(lane), item = std::move(item), inner = std::move(inner),
       last = std::move(last)](local_ai_stream::LocalAiProgressUpdate update) {
        for (const StageStep& mapped : kStageSteps) {
          if (mapped.stage != update.state) continue;
          // Held while the step is recorded, so that steps from two threads land in
          // the order they were decided.
          std::lock_guard lock(last->mu);
          if (last->step != mapped.step) {
            last->step = mapped.step;
            set_motionarray_item_step(lane, item, mapped.step, mapped.message);
          }
          break;
        }
        if (inner && *inner) (*inner)(std::move(update));
      });
}

Result<std::string> send_motionarray_request(const MotionArrayRunContext& context,
                                             const MotionArrayPreparedItem& prepared,
                                             const MotionArrayLaneContext& lane, const MotionArrayRequest& request) {
  if (context.cancelled()) return motionarray_cancelled_error();
  const AiTransport transport = context.run.transport;
  // The proxy is there exactly when the run shows the AI the media.
  std::optional<fs::path> media;
  if (prepared.proxy_path && !prepared.proxy_path->empty()) media = fs::path(*prepared.proxy_path);
  const Outgoing out{context, prepared.work.item, lane, media,
                     build_motionarray_ai_request(request.kind, request.system_instruction, request.prompt,
                                                  request.schema, media.has_value(), transport, std::nullopt)};
  switch (transport) {
    case AiTransport::browser: return send_over_web(out);
    case AiTransport::api: return send_over_api(out);
    case AiTransport::local: return send_over_local(out);
  }
  return fail_code_only(err::automationTransportInvalid);
}

}  // namespace quillet::ai::motion_array
