#include "ai/gemini_dispatch/dispatch.h"

#include <utility>

#include "ai/gemini_dispatch/key_pass.h"
#include "lib/errors.h"

namespace quillet::ai::gemini_dispatch {

using gemini_api::GeminiAnswer;
using gemini_api::GeminiResult;

namespace {

GeminiResult<GeminiAnswer> run_shape(const GeminiKeyPool& pool, const GeminiDispatchRequest& request,
                                     const std::string& api_key) {
  const auto& model = request.settings.model;
  const auto& level = request.settings.thinking_level;
  if (const auto* upload = std::get_if<GeminiUploadMedia>(&request.media))
    return generate_from_uploaded_file(pool.endpoint, api_key, model, level, upload->path, upload->display_name,
                                       request.prompt, request.system_instruction, request.response_schema,
                                       request.cancel, pool.exiting);
  if (const auto* images = std::get_if<GeminiInlineImages>(&request.media))
    return generate_from_inline_images(pool.endpoint, api_key, model, level, *images, request.prompt,
                                       request.response_schema, request.cancel);
  return generate_from_text(pool.endpoint, api_key, model, level, request.prompt, request.response_schema,
                            request.cancel);
}

}  // namespace

Result<GeminiAnswer> dispatch_gemini_request(GeminiKeyPool& pool, const GeminiDispatchRequest& request) {
  int retries = 0;
  bool waiting_reported = true;
  if (request.progress) request.progress("waiting");
  const std::function<void(std::string)>& notice = request.on_message;
  for (;;) {
    if (request.cancel.stop_requested()) return Error{gemini_dispatch_cancelled()};
    std::vector<GeminiApiKey> keys = QTRY(usable_gemini_keys(pool.catalog, request.settings));
    if (keys.empty()) return fail_code_only(err::automationApiKeyMissing);

    GeminiKeyPass pass{pool, keys, request.start_offset, request.cancel, retries, notice,
                       " is rate-limited; trying another key.",
                       [&](const GeminiApiKey&, const std::string& api_key) {
                         if (request.progress) request.progress("sending");
                         waiting_reported = false;
                         return run_shape(pool, request, api_key);
                       }};
    GeminiKeyPassEnd end = run_gemini_key_pass(pass);
    if (end.kind == GeminiKeyPassEnd::answered) return std::move(end.answer);
    if (end.kind == GeminiKeyPassEnd::failed) return Error{std::move(end.error)};

    if (!waiting_reported) {
      if (request.progress) request.progress("waiting");
      waiting_reported = true;
    }
    if (!pool.clock.sleep(request.cancel, gemini_pass_pause(end, keys.size(), retries)))
      return Error{gemini_dispatch_cancelled()};
  }
}

Result<GeminiAnswer> dispatch_gemini_request(GeminiKeyPool& pool, const GeminiRequestMedia& media,
                                             const GeminiAutomationSettings& settings, std::string_view prompt,
                                             const json::Value& response_schema, std::stop_token cancel,
                                             std::function<void(std::string message)> on_message,
                                             std::optional<std::string_view> system_instruction, uint64_t key_offset,
                                             std::function<void(std::string_view stage)> progress) {
  return dispatch_gemini_request(pool, GeminiDispatchRequest{settings, prompt, system_instruction, response_schema,
                                                             media, key_offset, std::move(cancel),
                                                             std::move(progress), std::move(on_message)});
}

void discard_message(std::string) {}

}  // namespace quillet::ai::gemini_dispatch
