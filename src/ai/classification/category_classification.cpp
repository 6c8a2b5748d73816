/*
 * Runs a classification in stages: the request and settings are checked, media is prepared in
 * separate steps, then ask_classifier is called until an answer passes the check or the attempts
 * run out. The exit token goes to the proxy step, the local preparation and every model call, so
 * one stop signal covers them all. Only a rejected answer is asked again; other errors return at
 * once. The proxy and its hold live in classify_asset_categories for the whole loop.
 */
#include "ai/classification/category_classification.h"

#include <algorithm>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "ai/category_ai/category_prompt.h"
#include "ai/classification/classification_media.h"
#include "ai/classification/classifier_answer.h"
#include "ai/gemini_dispatch/dispatch.h"
#include "ai/gemini_settings/task_settings.h"
#include "ai/local_ai/chat.h"
#include "ai/local_ai/media_parts.h"
#include "ai/local_ai/preparation.h"
#include "db/repository/assets/logical_assets.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "services/services.h"

namespace quillet::ai::classification {

using category_ai::CategoryAiResult;

namespace {

constexpr std::string_view kCategoryScope = "categories";

// The proxy of the one asset.
Result<media::proxy_store::ProxyOutcome> category_media_proxy(Services& services, const std::string& asset_id) {
  return run_classification_media_step<media::proxy_store::ProxyOutcome>(
      services,
      [&services, asset_id]() -> Result<media::proxy_store::ProxyOutcome> {
        const auto assets = QTRY(db::load_assets_with_members(services.catalog(), {asset_id}));
        // An empty list after a successful load means no asset for the id, which gets its own key;
        // load errors pass through unchanged.
        if (assets.empty()) return fail(std::string(kCategoryAssetMissing));
        const models::Asset& asset = assets.front();
        if (asset.asset_type == models::AssetType::Unknown) return fail(std::string(kCategoryImageUnsupported));
        return media::proxy_store::create_ai_media_proxy(services, asset, services.exit_token());
      },
      "category-ai-media");
}

}  // namespace

uint64_t classification_attempts(const GeminiAutomationSettings& settings, AiTransport transport) {
  uint64_t attempts = settings.max_attempts;
  // An unset local_max_attempts falls back to max_attempts. With max_attempts 2 and a local value
  // of 8, local gets 5 after the clamp and api gets 2.
  if (transport == AiTransport::local && settings.local_max_attempts) attempts = *settings.local_max_attempts;
  return std::clamp<uint64_t>(attempts, 1, 5);
}

Result<CategoryAiResult> classify_asset_categories(Services& services, const CategoryAiRequest& request) {
  // Comes first because it refuses bad requests before settings are loaded or media is made, and
  // its codes feed both the schema and the check.
  const category_ai::BuiltCategoryPrompt built = QTRY(category_ai::build_category_prompt(request));
  const GeminiAutomationSettings settings =
      request.ai_settings ? QTRY(gemini_settings::validate_ai_task_settings(kCategoryScope, *request.ai_settings))
                          : QTRY(gemini_settings::load_ai_task_settings(services, kCategoryScope, std::nullopt));
  // Nothing but the program's exit cancels a classification: its waits for the AI
  // end with the program.
  const std::stop_token token = services.exit_token();

  std::optional<AutomationProxy> proxy;
  // Declared at function scope so it outlasts the if block: proxy_path is still used by the media
  // step and the attempts below.
  std::shared_ptr<media::proxy_store::AiMediaProxyHold> hold;
  if (request.include_image) {
    media::proxy_store::ProxyOutcome made = QTRY(category_media_proxy(services, request.asset_id));
    proxy = std::move(made.proxy);
    hold = std::move(made.hold);
  }

  const json::Value schema = category_ai::category_answer_schema(built.allowed_codes);
  // The checked request names "local" or "api".
  const AiTransport transport = parse_ai_transport(request.transport).value_or(AiTransport::api);
  const uint64_t attempts = classification_attempts(settings, transport);
  const bool local = transport == AiTransport::local;

  // Every attempt starts from the prepared conversation: a rejected answer is not
  // part of the next request.
  std::optional<local_ai::LocalAiConversation> prepared;
  if (local) {
    prepared = QTRY(local_ai::prepare_local_ai_settings(settings.local_ai, token));
    if (proxy) {
      // The work refers to the local proxy variable, which is valid because the step hands back
      // its result before this function goes on.
      prepared->media_parts = QTRY(run_classification_media_step<json::Array>(
          services,
          [&services, &proxy, token] { return local_ai::local_ai_media_parts(services, proxy->proxy_path, token); },
          "category-ai-content"));
    }
  }
  gemini_dispatch::GeminiRequestMedia media;
  if (proxy) media = gemini_dispatch::GeminiUploadMedia{proxy->proxy_path, proxy->identity_token};

  std::string prompt = built.prompt;
  for (uint64_t attempt = 1;; ++attempt) {
    const std::string answer =
        QTRY(ask_classifier(services, prepared, media, settings, prompt, schema, token, nullptr, nullptr));
    auto result = category_ai::validate_category_response(answer, built.allowed_codes);
    if (result) return result;
    if (attempt >= attempts) return fail(std::string(category_ai::kInvalidResponse));
    // Starts from built.prompt, not from prompt, so a third attempt carries the correction once
    // rather than twice.
    prompt = built.prompt + "\n\n" + std::string(category_ai::kCategoryRetryText);
  }
}

}  // namespace quillet::ai::classification
