/*
 * Classifies one asset by building the prompt, loading the task settings, making a media proxy
 * when an image is wanted, and then asking the model until an answer passes the check. The prompt
 * step comes first and yields the allowed codes, which feed both the answer schema and the check
 * of every answer. Only a rejected answer leads to another attempt; a failure in any other step
 * returns at once through QTRY. The local and Gemini branches share settings, schema, prompt and
 * loop, and differ in how the media and the call are made.
 */
#include "ai/category_ai/category_classification.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "ai/category_ai/category_prompt.h"
#include "ai/gemini_dispatch/dispatch.h"
#include "ai/gemini_settings/task_settings.h"
#include "ai/local_ai/chat.h"
#include "ai/local_ai/preparation.h"
#include "db/repository/assets/logical_assets.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/pool_wait.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "services/services.h"

namespace quillet::ai::category_ai {

QUILLET_JSON_RECORD_DEFINE(CategoryAiResult,
    field<&Self::categories>("categories"),
    field<&Self::needs_review>("needsReview"),
    field<&Self::reason>("reason"));

namespace {

// The answer as the model must write it: these three keys and no other, each once.
struct CategoryAnswer {
  std::vector<std::string> categories;
  bool needs_review = false;
  std::string reason;
};
QUILLET_JSON_RECORD(CategoryAnswer);
// CategoryAiResult has the same keys but no strict options; they belong here because this is the
// type that reads the model's text.
QUILLET_JSON_RECORD_DEFINE_WITH(CategoryAnswer, record_options().strict().no_array_form(),
    field<&Self::categories>("categories"),
    field<&Self::needs_review>("needsReview"),
    field<&Self::reason>("reason"));

constexpr std::string_view kTaskScope = "categories";

Error invalid_response() { return fail(std::string(kInvalidResponse)); }

// Tab and line feed are the only control characters a reason may hold.
bool reason_characters_allowed(std::string_view reason) {
  for (size_t i = 0; i < reason.size();) {
    // decode_utf8 moves i past the character it reads, so the loop has no step of its own.
    // Checking code points rather than bytes matters: U+00C5 is stored as the bytes C3 85, and 85
    // taken alone would fall in the refused range 7F to 9F, while the decoded C5 passes.
    const char32_t cp = decode_utf8(reason, i);
    if (cp == U'\t' || cp == U'\n') continue;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

// The proxy of the one asset, made on the blocking pool.
Result<AutomationProxy> category_media_proxy(Services& services, const std::string& asset_id) {
  // The job owns a copy of the id but only refers to services, which must therefore outlive it.
  return run_and_wait<AutomationProxy>(
      services.blocking_pool(),
      [&services, asset_id]() -> Result<AutomationProxy> {
        const auto assets = QTRY(db::load_assets_with_members(services.catalog(), {asset_id}));
        if (assets.empty()) return fail(std::string(kAssetMissing));
        const models::Asset& asset = assets.front();
        if (asset.asset_type == models::AssetType::Unknown) return fail(std::string(kImageUnsupported));
        std::stop_source never;
        return QTRY(media::proxy_store::create_ai_media_proxy(services, asset, never.get_token())).proxy;
      },
      "category-ai-media");
}

}  // namespace

Result<CategoryAiResult> validate_category_response(std::string_view answer,
                                                    const std::vector<std::string>& allowed_codes) {
  // The size is checked before parsing, so an oversized answer costs no JSON work.
  if (answer.size() > kMaxAnswerBytes) return invalid_response();
  auto read = json::from_text<CategoryAnswer>(answer);
  if (!read) return invalid_response();
  CategoryAnswer& parsed = *read;
  if (parsed.categories.empty() || parsed.categories.size() > 3) return invalid_response();
  for (size_t i = 0; i < parsed.categories.size(); ++i) {
    const std::string& code = parsed.categories[i];
    if (std::find(allowed_codes.begin(), allowed_codes.end(), code) == allowed_codes.end()) return invalid_response();
    // Only the codes before position i are searched. For CE, HO, CE the third code is found at
    // position 0 instead of the end of that range, so the answer is rejected.
    if (std::find(parsed.categories.begin(), parsed.categories.begin() + i, code) != parsed.categories.begin() + i)
      return invalid_response();
  }
  // Bytes limit the raw reason and characters limit the kept one: 1,000 two-byte characters are
  // 2,000 bytes, pass here, and are then cut to 300 characters.
  if (parsed.reason.size() > kMaxReasonBytes || !reason_characters_allowed(parsed.reason)) return invalid_response();
  return CategoryAiResult{std::move(parsed.categories), parsed.needs_review,
                          std::string(utf8_prefix(parsed.reason, kMaxReasonChars))};
}

uint64_t classification_attempts(const GeminiAutomationSettings& settings, std::string_view transport) {
  uint64_t attempts = settings.max_attempts;
  // With max_attempts 3 and local_max_attempts 9, the local transport gets 9, clamped to 5 below,
  // while any other transport gets 3.
  if (transport == "local" && settings.local_max_attempts) attempts = *settings.local_max_attempts;
  return std::clamp<uint64_t>(attempts, 1, 5);
}

Result<CategoryAiResult> classify_asset_categories(Services& services, const CategoryAiRequest& request) {
  const BuiltCategoryPrompt built = QTRY(build_category_prompt(request));
  const GeminiAutomationSettings settings =
      request.ai_settings ? QTRY(gemini_settings::validate_ai_task_settings(kTaskScope, *request.ai_settings))
                          : QTRY(gemini_settings::load_ai_task_settings(services, kTaskScope, std::nullopt));
  // Nothing cancels a classification.
  std::stop_source never;
  const std::stop_token token = never.get_token();

  std::optional<AutomationProxy> proxy;
  if (request.include_image) proxy = QTRY(category_media_proxy(services, request.asset_id));

  const json::Value schema = category_answer_schema(built.allowed_codes);
  const uint64_t attempts = classification_attempts(settings, request.transport);
  const bool local = request.transport == "local";

  // Every attempt starts from the prepared conversation: a rejected answer is not
  // part of the next request.
  std::optional<local_ai::LocalAiConversation> prepared;
  if (local) {
    prepared = proxy ? QTRY(local_ai::prepare_local_ai_request(services, proxy->proxy_path, settings.local_ai, token))
                     : QTRY(local_ai::prepare_local_ai_settings(settings.local_ai, token));
  }
  gemini_dispatch::GeminiRequestMedia media;
  if (proxy) media = gemini_dispatch::GeminiUploadMedia{proxy->proxy_path, proxy->identity_token};

  std::string prompt = built.prompt;
  for (uint64_t attempt = 1;; ++attempt) {
    std::string answer;
    if (local) {
      local_ai::LocalAiConversation conversation = *prepared;
      answer = QTRY(local_ai::send_local_ai_chat(services.shared<local_ai::LocalAiRequestSlot>(), conversation,
                                                 prompt, schema, token))
                   .text;
    } else {
      auto pool = gemini_dispatch::gemini_key_pool(services);
      answer = QTRY(gemini_dispatch::dispatch_gemini_request(pool, media, settings, prompt, schema, token,
                                                             gemini_dispatch::discard_message, std::nullopt, 0,
                                                             nullptr))
                   .text;
    }
    auto result = validate_category_response(answer, built.allowed_codes);
    if (result) return result;
    // With 3 attempts, rejected answers 1 and 2 go on to the correction and the third ends the
    // loop. The count is at least 1, so the model is asked at least once.
    if (attempt >= attempts) return invalid_response();
    // Built from the first prompt again, so the correction stands once however many answers were
    // rejected.
    prompt = built.prompt + "\n\n" + std::string(kCategoryRetryText);
  }
}

}  // namespace quillet::ai::category_ai
