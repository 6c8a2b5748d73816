/*
 * Turns a list of asset ids into people results. The settings are resolved first, then one
 * blocking-pool job loads the assets and makes an image file for each, and the chosen transport is
 * asked until an answer parses or the attempts run out. The prepared media list ties the steps
 * together: its order and identities feed the contents sent, the prompt and the check of the
 * answer. A guard in the outer function keeps the files behind the list available through every
 * attempt, so it must be created before the preparation and outlive the loop.
 */
#include "ai/classification/people_classification.h"

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "ai/classification/category_classification.h"
#include "ai/classification/classification_media.h"
#include "ai/classification/classifier_answer.h"
#include "ai/gemini_dispatch/dispatch.h"
#include "ai/gemini_settings/task_settings.h"
#include "ai/local_ai/chat.h"
#include "ai/local_ai/media_parts.h"
#include "ai/local_ai/preparation.h"
#include "ai/local_ai/reporters.h"
#include "ai/people_ai/people_media.h"
#include "db/repository/assets/logical_assets.h"
#include "lib/errors.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "services/services.h"

namespace quillet::ai::classification {

namespace fs = std::filesystem;
using people_ai::PeopleAiRequest;
using people_ai::PeopleAiResult;
using people_ai::PeopleContactSheet;
using people_ai::PreparedPeopleMedium;
using local_ai::PeopleAiProgressContext;

namespace {

constexpr std::string_view kPeopleScope = "people";

// The contact sheets and proxies a request holds; each is released when the
// request ends, in whatever way: a sheet is deleted by its last holder, a proxy is
// spared by every prune until then.
class PeopleAiCleanupGuard {
 public:
  explicit PeopleAiCleanupGuard(Services& services) : services_(services) {}
  ~PeopleAiCleanupGuard() {
    // Only the sheets need an explicit release; the proxy holds end with their vector, after this
    // body has run.
    for (const auto& [revision, sheet] : sheets_) people_ai::release_people_ai_sheet(services_, revision, sheet);
  }
  PeopleAiCleanupGuard(const PeopleAiCleanupGuard&) = delete;
  PeopleAiCleanupGuard& operator=(const PeopleAiCleanupGuard&) = delete;
  void add(std::string revision, fs::path sheet) { sheets_.emplace_back(std::move(revision), std::move(sheet)); }
  void hold_proxy(const std::string& path) { proxies_.emplace_back(services_, path); }

 private:
  Services& services_;
  std::vector<std::pair<std::string, fs::path>> sheets_;
  std::vector<media::proxy_store::AiMediaProxyHold> proxies_;
};

Result<std::vector<PreparedPeopleMedium>> prepare_people_media(Services& services, const PeopleAiRequest& request,
                                                               const PeopleAiProgressContext& progress,
                                                               PeopleAiCleanupGuard& guard) {
  const auto assets = QTRY(db::load_assets_with_members(services.catalog(), request.asset_ids));
  // All or nothing: with three ids asked for and two assets found, the request fails before any
  // medium is made.
  if (assets.size() != request.asset_ids.size()) return fail(std::string(people_ai::kAssetMissing));
  std::vector<PreparedPeopleMedium> media;
  for (const models::Asset& asset : assets) {
    const bool is_video = asset.asset_type == models::AssetType::Video;
    local_ai::emit_people_ai_progress(progress, is_video ? "preparingVideo" : "preparingImage", asset.id,
                                      std::nullopt, std::nullopt);
    PreparedPeopleMedium medium;
    medium.asset_id = asset.id;
    medium.is_video = is_video;
    // Taken before the medium is made, so that the second reading below can reveal a change in
    // between; for a video it is also the revision under which the sheet is made and later
    // released.
    medium.source_revision = QTRY(people_ai::people_ai_source_revision(asset.full_path));
    medium.identity = people_ai::new_people_identity();
    if (asset.asset_type == models::AssetType::Image) {
      const media::proxy_store::ProxyOutcome made =
          QTRY(media::proxy_store::create_ai_media_proxy(services, asset, services.exit_token()));
      medium.media_path = made.proxy.proxy_path;
      // The hold must last beyond this job, because the file is read again when the request is
      // sent; that is why it goes to the caller's guard.
      guard.hold_proxy(medium.media_path.string());
    } else if (is_video) {
      const PeopleContactSheet sheet =
          QTRY(people_ai::make_people_ai_contact_sheet(services, asset.full_path, medium.source_revision, true,
                                                       services.exit_token()));
      // Registered before anything further can fail: the stale check below may return early, and
      // the sheet must still be released then.
      guard.add(medium.source_revision, sheet.path);
      medium.media_path = sheet.path;
      medium.duration_ms = sheet.duration_ms;
    } else {
      return fail(std::string(people_ai::kMediaUnsupported));
    }
    // The file must not have changed while its medium was made.
    if (QTRY(people_ai::people_ai_source_revision(asset.full_path)) != medium.source_revision)
      return fail(std::string(people_ai::kStale));
    local_ai::emit_people_ai_progress(progress, "prepared", asset.id, std::nullopt, std::nullopt);
    media.push_back(std::move(medium));
  }
  return media;
}

// "Media identity: <token>" and the image, for each medium in order.
Result<json::Array> local_content_parts(const std::vector<PreparedPeopleMedium>& media) {
  json::Array parts;
  for (const PreparedPeopleMedium& m : media) {
    // The label goes directly before its image, so the model can tie each identity to the picture
    // that follows it.
    parts.push_back(local_ai::local_ai_text_part("Media identity: " + m.identity));
    parts.push_back(QTRY(local_ai::local_ai_image_part(m.media_path)));
  }
  return parts;
}

}  // namespace

Result<std::vector<PeopleAiResult>> classify_asset_people(Services& services, const PeopleAiRequest& request) {
  QTRY(people_ai::validate_people_ai_request(request));
  const GeminiAutomationSettings settings =
      request.ai_settings ? QTRY(gemini_settings::validate_ai_task_settings(kPeopleScope, *request.ai_settings))
                          : QTRY(gemini_settings::load_ai_task_settings(services, kPeopleScope, std::nullopt));
  const PeopleAiProgressContext progress{&services, request.request_id};

  PeopleAiCleanupGuard guard(services);
  // The job captures locals by reference, which holds because this thread waits for its result
  // before going on.
  const std::vector<PreparedPeopleMedium> media =
      QTRY(run_classification_media_step<std::vector<PreparedPeopleMedium>>(
          services, [&] { return prepare_people_media(services, request, progress, guard); }, "people-ai-media"));

  const json::Value schema = people_ai::people_ai_answer_schema();
  // Nothing but the program's exit cancels a classification: its waits for the AI
  // end with the program.
  const std::stop_token token = services.exit_token();
  // The checked request names "local" or "api".
  const AiTransport transport = parse_ai_transport(request.transport).value_or(AiTransport::api);
  const bool local = transport == AiTransport::local;

  // Stays empty for the API transport, which is how ask_classifier tells the two apart; for the
  // local transport it is the images list that stays empty.
  std::optional<local_ai::LocalAiConversation> prepared;
  gemini_dispatch::GeminiInlineImages images;
  if (local) {
    local_ai::emit_people_ai_progress(progress, "connecting", std::nullopt, std::nullopt, std::nullopt);
    if (media.empty() || media.size() > people_ai::kMaxPeopleAssets)
      return fail(std::string(people_ai::kInvalidRequest));
    prepared = QTRY(local_ai::prepare_local_ai_settings(settings.local_ai, token));
    // The parts are built once and kept in the conversation; each attempt works on a copy of it,
    // so a retry does not build them again.
    prepared->media_parts = QTRY(run_classification_media_step<json::Array>(
        services,
        [&media]() -> Result<json::Array> {
          // An exception becomes a coded error inside the job, so the media step sees an ordinary
          // failure and can still replace it with the exit's cancel error.
          try {
            return local_content_parts(media);
          } catch (const std::exception& e) {
            return fail_coded(err::localAiMediaFailed, e.what());
          }
        },
        "people-ai-content"));
    local_ai::set_local_ai_progress_sink(*prepared, local_ai::people_local_ai_state_sink(progress));
  } else {
    for (const PreparedPeopleMedium& m : media) images.push_back({m.identity, m.media_path});
  }
  const gemini_dispatch::GeminiRequestMedia request_media = std::move(images);

  const uint64_t attempts = classification_attempts(settings, transport);
  // With three attempts, a rejected first answer leads to a second and third prompt with the
  // correction flag set, and a third rejection returns the invalid-response error. Only a rejected
  // answer loops: a failure of the call itself leaves through QTRY at once.
  for (uint64_t attempt = 1;; ++attempt) {
    const std::string prompt = people_ai::people_ai_prompt(media, attempt > 1);
    const std::string answer = QTRY(ask_classifier(
        services, prepared, request_media, settings, prompt, schema, token,
        [&progress](std::string warning) { local_ai::forward_people_provider_warning(progress, std::move(warning)); },
        [&progress](std::string_view stage) { local_ai::forward_people_ai_stage(progress, stage); }));
    local_ai::emit_people_ai_progress(progress, "validating", std::nullopt, std::nullopt, attempt);
    auto results = people_ai::parse_people_ai_answers(answer, media);
    if (results) return results;
    if (attempt >= attempts) return fail(std::string(people_ai::kInvalidResponse));
    // Names the attempt about to start: after a rejected first answer it carries 2.
    local_ai::emit_people_ai_progress(progress, "retrying", std::nullopt, std::nullopt, attempt + 1);
  }
}

}  // namespace quillet::ai::classification
