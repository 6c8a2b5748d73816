#include "ai/getty_keywords/conversation.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/folder_walk.h"
#include "runner/automation_runner/browser_sessions.h"
#include "ai/gemini_dispatch/conversation_dispatch.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/keyword_sources/web_requests.h"
#include "ai/local_ai/chat.h"
#include "ai/local_ai/preparation.h"
#include "ai/local_ai/reporters.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoLane = "Gemini Web conversation has no browser lane.";
constexpr std::string_view kPromptTooLong =
    "The prompt is too long for one Gemini Web message; lower the files per message.";
constexpr std::string_view kNoMedia = "The first Gemini Web message has no media proxy.";

Error cancelled_text() { return getty_cancelled_error(); }

class ApiConversation final : public GettyConversationTarget {
 public:
  ApiConversation(GettyRunContext& context, const GettyRefineJob& job)
      : context_(context), pool_(gemini_dispatch::gemini_key_pool(context.services)), file_name_(job.file_name) {
    chat_.settings = context.launch.ai_settings;
    chat_.media_path = job.proxy_path;
    chat_.media_display_name = job.file_name;
    chat_.key_offset = context.chat_counter.fetch_add(1);
  }

  Result<std::string> drive(std::string_view prompt, const json::Value& schema) override {
    if (context_.cancelled()) return cancelled_text();
    auto report = [this](std::string_view level, std::string_view kind) {
      return [this, level, kind](std::string text) {
        record_getty_run_event(context_.services, context_.launch.run_id, std::nullopt, level, kind,
                               fmt::format("{}: {}", file_name_, text));
      };
    };
    auto answer = gemini_dispatch::dispatch_conversation(pool_, chat_, prompt, schema, context_.launch.cancel,
                                                         report("info", "api_progress"),
                                                         report("warning", "api_notice"));
    if (!answer.ok()) return Error{answer.error()};
    add_getty_run_tokens(context_.services, context_.launch.run_id, answer->prompt_tokens, answer->candidate_tokens);
    return std::move(answer->text);
  }

  void close() override { gemini_dispatch::delete_gemini_file(chat_, pool_.exiting); }

 private:
  GettyRunContext& context_;
  gemini_dispatch::GeminiKeyPool pool_;
  std::string file_name_;
  gemini_dispatch::GeminiApiConversation chat_;
};

class LocalConversation final : public GettyConversationTarget {
 public:
  LocalConversation(GettyRunContext& context, const GettyRefineJob& job)
      : context_(context), file_name_(job.file_name), media_(job.proxy_path) {}

  Result<std::string> drive(std::string_view prompt, const json::Value& schema) override {
    if (context_.cancelled()) return cancelled_text();
    Services& services = context_.services;
    if (!chat_) {
      const LocalAiSettings& settings = context_.launch.transport.local_ai ? *context_.launch.transport.local_ai
                                                                            : context_.launch.ai_settings.local_ai;
      chat_ = QTRY(local_ai::prepare_local_ai_request(services, media_, settings, context_.launch.cancel));
      local_ai::set_local_ai_progress_sink(
          *chat_, local_ai::local_ai_reasoning_reporter(services, "getty", context_.launch.run_id, {file_name_},
                                                        settings.reasoning_effort));
    }
    auto answer = local_ai::send_local_ai_chat(services.shared<local_ai::LocalAiRequestSlot>(), *chat_, prompt, schema,
                                               context_.launch.cancel);
    if (!answer.ok()) return Error{answer.error()};
    add_getty_run_tokens(services, context_.launch.run_id, answer->prompt_tokens, answer->completion_tokens);
    return std::move(answer->text);
  }

 private:
  GettyRunContext& context_;
  std::string file_name_;
  fs::path media_;
  std::optional<local_ai::LocalAiConversation> chat_;
};

class WebConversation final : public GettyConversationTarget {
 public:
  WebConversation(GettyRunContext& context, const GettyRefineJob& job, std::string session_key)
      : context_(context), session_key_(std::move(session_key)) {
    if (!job.proxy_path.empty()) media_ = fs::path(job.proxy_path);
  }

  Result<std::string> drive(std::string_view prompt, const json::Value&) override {
    if (context_.cancelled()) return cancelled_text();
    if (utf8_scalar_count(prompt) > keyword_sources::kGeminiWebPromptMaxChars)
      return fail(std::string(kPromptTooLong));
    if (!started_ && !media_) return fail(std::string(kNoMedia));
    const GettyRunLaunch& launch = context_.launch;
    if (!launch.transport.web_connector) return fail_code_only(err::gettyKeywordsBrowserOutdated);

    const std::uint64_t number = context_.request_counter.fetch_add(1) + 1;
    const keyword_sources::GeminiWebRequestFiles files = keyword_sources::gemini_web_request_files(
        context_.services.profile().browser_runs_dir(), launch.run_id, number);
    // The media goes with every prompt until the chat has answered once.
    const keyword_sources::GeminiWebChat chat{!started_, started_ ? std::nullopt : media_};
    QTRY(keyword_sources::write_gemini_web_request(context_.services.file_io(), files, prompt,
                                                   launch.transport.browser_mode, chat));

    const runner::automation_runner::BrowserBatch request{launch.run_id, files.job, files.diagnostics, number - 1,
                                                  session_key_};
    QTRY(runner::automation_runner::start_browser_session_job(context_.runner, *launch.transport.web_connector, request,
                                                      launch.cancel));
    std::string answer = QTRY(keyword_sources::read_gemini_web_answer(files.result));
    (void)platform::remove_tree_inside(context_.services.profile().root(), files.folder);
    started_ = true;
    return answer;
  }

 private:
  GettyRunContext& context_;
  std::string session_key_;
  std::optional<fs::path> media_;
  bool started_ = false;
};

}  // namespace

void record_getty_conversation_event(const GettyRunContext& context, const std::optional<std::string>& lane_key,
                                     std::string_view level, std::string_view kind, std::string_view message) {
  std::optional<std::string> account;
  if (lane_key)
    if (auto found = context.lane_accounts.find(*lane_key); found != context.lane_accounts.end())
      account = found->second;
  record_getty_lane_event(context.log, account, level, kind, message);
}

Result<std::unique_ptr<GettyConversationTarget>> getty_conversation_target(GettyRunContext& context,
                                                                            const GettyRefineJob& job,
                                                                            const std::optional<std::string>& lane_key) {
  const AiTransport transport = context.launch.transport.transport;
  if (transport == AiTransport::api) return std::unique_ptr<GettyConversationTarget>(new ApiConversation(context, job));
  if (transport == AiTransport::local) return std::unique_ptr<GettyConversationTarget>(new LocalConversation(context, job));
  if (!lane_key) return fail(std::string(kNoLane));
  return std::unique_ptr<GettyConversationTarget>(new WebConversation(context, job, *lane_key));
}

}  // namespace quillet::ai::getty_keywords
