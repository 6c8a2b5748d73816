#include "ai/gemini_dispatch/batch_generation.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "ai/gemini_api/answer_schema.h"
#include "ai/gemini_api/conversation.h"
#include "ai/gemini_api/generate.h"
#include "ai/gemini_dispatch/answer_validation.h"
#include "lib/errors.h"
#include "lib/json/write.h"

namespace quillet::ai::gemini_dispatch {

using gemini_api::await_gemini_file_active;
using gemini_api::collect_answer_text;
using gemini_api::gemini_api_url;
using gemini_api::gemini_content;
using gemini_api::gemini_error;
using gemini_api::gemini_read_body;
using gemini_api::gemini_request;
using gemini_api::gemini_send;
using gemini_api::gemini_text_part;
using gemini_api::GeminiApiError;
using gemini_api::GeminiResult;
using gemini_api::GeminiStatus;
using gemini_api::GeminiUploadedFile;
using gemini_api::generate_content_body;
using gemini_api::metadata_rows_schema;
using gemini_api::send_gemini_upload;
using gemini_api::strip_models_prefix;

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMaxAnswerAttempts = 5;
constexpr int kTransportAttempts = 3;
constexpr uint64_t kMaxRetryDelaySecs = 60;

void report(const GeminiBatchProgress& progress, const std::optional<std::string>& item, std::string_view stage,
            std::string_view message) {
  if (progress) progress(item, stage, message);
}

std::string join_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& reason : reasons) {
    if (!out.empty()) out += "; ";
    out += reason;
  }
  return out;
}

void add_tokens(uint64_t& sum, const json::Value* usage, std::string_view member) {
  const json::Value* count = usage ? usage->find(member) : nullptr;
  if (!count || !count->is_u64()) return;
  const uint64_t add = count->as_u64();
  sum = add > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + add;
}

// A header value that libcurl would send as it is: no line breaks or other
// control characters that could end the header early.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

std::string request_body(const GeminiAutomationSettings& settings, const AutomationPrompts& prompts,
                         const std::vector<AutomationJobItem>& items, const std::vector<GeminiUploadedFile>& uploaded,
                         const std::vector<std::string>& feedback) {
  json::Array parts;
  parts.push_back(
      gemini_text_part(regeneration_feedback_prompt(batch_rules_text(prompts, items), items.size(), feedback)));
  const size_t paired = std::min(items.size(), uploaded.size());
  for (size_t i = 0; i < paired; ++i) {
    parts.push_back(gemini_text_part("Quillet identity token for the next file: " + items[i].identity_token));
    json::Value data = json::Object{{"mime_type", json::Value(uploaded[i].mime_type)},
                                    {"file_uri", json::Value(uploaded[i].uri)}};
    parts.push_back(json::Object{{"file_data", std::move(data)}});
  }
  const std::vector<json::Value> contents{gemini_content("user", std::move(parts))};
  return generate_content_body(settings.model, settings.thinking_level, contents, metadata_rows_schema(), std::nullopt);
}

// Sends the prepared request at most three times; 500, 502, 503 and 504 on the
// first two sends are retried after the server's delay or 5 s, then 10 s.
GeminiResult<json::Value> send_with_retries(const http::Client& client, const http::Request& prepared,
                                            std::stop_token cancel, const GeminiBatchProgress& progress,
                                            const Clock& clock) {
  for (int attempt = 0;; ++attempt) {
    report(progress, std::nullopt, "generating", "Waiting for the Gemini response.");
    http::Request request;
    request.method = prepared.method;
    request.url = prepared.url;
    request.headers = prepared.headers;
    request.body = prepared.body;
    auto reply = gemini_send(client, std::move(request), cancel);
    GeminiApiError error;
    if (reply) {
      auto body = gemini_read_body(*reply, cancel);
      if (body) return std::move(*body);
      error = body.take_error();
    } else {
      error = reply.take_error();
    }
    const uint16_t status = error.status.value_or(0);
    const bool transient = status == 500 || status == 502 || status == 503 || status == 504;
    if (!transient || attempt + 1 >= kTransportAttempts) return error;
    uint64_t delay = error.retry_after_secs.value_or(5ull << attempt);
    delay = std::clamp<uint64_t>(delay, 1, kMaxRetryDelaySecs);
    report(progress, std::nullopt, "retry_wait",
           error.message + " Retrying in " + std::to_string(delay) + " s (" + std::to_string(attempt + 1) + "/2).");
    if (!clock.sleep(cancel, std::chrono::seconds(delay)))
      return gemini_error(err::automation_preparation_cancelled.text());
  }
}

}  // namespace

std::string batch_rules_text(const AutomationPrompts& prompts, const std::vector<AutomationJobItem>& items) {
  const bool images = std::any_of(items.begin(), items.end(),
                                  [](const AutomationJobItem& i) { return i.asset_type == models::AssetType::Image; });
  const bool videos = std::any_of(items.begin(), items.end(),
                                  [](const AutomationJobItem& i) { return i.asset_type == models::AssetType::Video; });
  if (videos && !images) return prompts.video;
  if (videos && images) return "Photo rules:\n" + prompts.photo + "\n\nVideo rules:\n" + prompts.video;
  return prompts.photo;
}

GeminiResult<GeneratedBatch> gemini_upload_proxy(const GeminiBatchProgress& progress, std::string_view api_key,
                                                 const std::vector<AutomationJobItem>& items,
                                                 const http::Client& client, std::stop_token cancel,
                                                 std::vector<GeminiUploadedFile>& uploaded,
                                                 const GeminiAutomationSettings& settings,
                                                 const AutomationPrompts& prompts, const Clock& clock) {
  for (const auto& item : items) {
    const std::optional<std::string> id = item.id;
    report(progress, id, "uploading", "Uploading proxy to Gemini.");
    auto file =
        send_gemini_upload(client, api_key, item.proxy_path.value_or(std::string()), item.identity_token, cancel);
    if (!file) return file.take_error();
    uploaded.push_back(std::move(*file));
    report(progress, id, "remote_processing", "Gemini is processing the uploaded proxy.");
    GeminiStatus ready = await_gemini_file_active(client, api_key, uploaded.back(), cancel);
    if (!ready) return ready.take_error();
    report(progress, id, "uploaded", "Proxy is ready in Gemini.");
  }
  return gemini_generate_content(client, api_key, settings, prompts, items, uploaded, std::move(cancel), progress,
                                 clock);
}

GeminiResult<GeneratedBatch> gemini_generate_content(const http::Client& client, std::string_view api_key,
                                                     const GeminiAutomationSettings& settings,
                                                     const AutomationPrompts& prompts,
                                                     const std::vector<AutomationJobItem>& items,
                                                     const std::vector<GeminiUploadedFile>& uploaded,
                                                     std::stop_token cancel, const GeminiBatchProgress& progress,
                                                     const Clock& clock) {
  const uint64_t limit = std::clamp<uint64_t>(settings.max_attempts, 1, kMaxAnswerAttempts);
  GeneratedBatch sums;
  std::vector<std::string> feedback;
  const std::string url = gemini_api_url({"/v1beta/models/", strip_models_prefix(settings.model), ":generateContent"});
  for (uint64_t attempt = 1;; ++attempt) {
    report(progress, std::nullopt, "generating",
           "Generating metadata: answer attempt " + std::to_string(attempt) + "/" + std::to_string(limit) + ".");
    // A key that cannot travel as a header value leaves nothing to send or resend.
    if (!is_header_value(api_key)) return gemini_error("Gemini request cannot be retried.");
    http::Request prepared = gemini_request("POST", url, api_key);
    prepared.headers.push_back({"Content-Type", "application/json"});
    prepared.body = request_body(settings, prompts, items, uploaded, feedback);

    auto reply = send_with_retries(client, prepared, cancel, progress, clock);
    if (!reply) return reply.take_error();
    const json::Value* usage = reply->find("usageMetadata");
    add_tokens(sums.prompt_tokens, usage, "promptTokenCount");
    add_tokens(sums.candidate_tokens, usage, "candidatesTokenCount");
    const std::string text = collect_answer_text(*reply);

    report(progress, std::nullopt, "validating", "Checking result identities and metadata.");
    auto rows = validate_gemini_rows(text, items);
    if (rows) {
      sums.rows = std::move(*rows);
      return sums;
    }
    const std::string reasons = join_reasons(rows.error());
    if (attempt >= limit) return gemini_error("Gemini result validation failed: " + reasons);
    report(progress, std::nullopt, "validation_retry",
           "Answer rejected: " + reasons + ". Requesting a corrected answer.");
    feedback = rows.take_error();
  }
}

}  // namespace quillet::ai::gemini_dispatch
