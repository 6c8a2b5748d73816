/*
 * Checks the transport and the text, looks up the asset and the local AI settings, then hands the
 * cleaned text to one branch per slot. The metadata, people, shortening and Motion Array slots are
 * assembled here, while the Getty and category slots delegate to their own builders and have their
 * parts and notes moved into the result. Control ends in a shared step that adds the contact sheet
 * text for videos on the local transport and sets the file name. No state is kept between calls;
 * an error from a lookup or a builder leaves through QTRY, so a half-built preview is not
 * returned.
 */
#include "ai/prompt_preview/prompt_preview.h"

#include <utility>
#include <vector>

#include "ai/automation_jobs/input_preparation.h"
#include "ai/category_ai/category_prompt_preview.h"
#include "ai/gemini_api/answer_schema.h"
#include "ai/gemini_settings/keyword_source_settings.h"
#include "ai/gemini_settings/task_settings.h"
#include "ai/getty_keywords/selection_preview.h"
#include "ai/local_ai/chat.h"
#include "ai/local_ai/media_parts.h"
#include "ai/motion_array/request_builders.h"
#include "ai/people_ai/people_answers.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/catalog/stock_agencies.h"
#include "services/services.h"

namespace quillet::ai::prompt_preview {

namespace {

constexpr std::string_view kSampleImage = "sample.jpg";
constexpr std::string_view kSampleVideo = "sample.mp4";
constexpr std::string_view kSampleTitle =
    "Red vintage bicycle leaning against an old brick wall on a quiet city street in the morning";
constexpr std::string_view kSampleDescription =
    "A red vintage bicycle stands against a weathered brick wall on an empty street.";
constexpr std::uint64_t kExampleKeywordLimit = 20;
constexpr std::uint64_t kExampleTitleLimit = 80;
// 10 seconds, used in the people preview when a video's duration is missing, zero or negative.
constexpr std::int64_t kUnknownVideoDurationMs = 10000;

// Candidates for the sample item of the shortening and Motion Array slots; the other slots do not
// read them.
std::vector<std::string> sample_keywords() {
  return {"bicycle", "red",    "vintage",   "brick wall", "street", "city",
          "morning", "retro", "transport", "nobody",     "urban",  "old"};
}

// An asset type other than Video counts as a still image throughout this preview.
bool is_video(const models::Asset& asset) { return asset.asset_type == models::AssetType::Video; }

// The AI task settings scope whose local server a slot's preview uses.
std::string_view local_scope_of(std::string_view slot) {
  // The part before the first dot: "getty.final" gives "getty". Without a dot, find returns npos
  // and substr keeps the whole id, so an id that is still unchecked at this point cannot make it
  // throw.
  const std::string_view prefix = slot.substr(0, slot.find('.'));
  if (prefix == "getty") return "gettyKeywords";
  if (prefix == "shortening") return "metadataShortening";
  if (prefix == "metadata") return "metadata";
  return "motionArray";
}

PromptPreviewPart text_part(std::string text) { return PromptPreviewPart{"text", std::move(text)}; }
PromptPreviewPart media_part(std::string name) { return PromptPreviewPart{"media", std::move(name)}; }

// The request a Motion Array or shortening run would send for the asset or sample.
Result<PromptPreview> preview_keyword_source_request(Services& services, std::string_view slot, std::string_view text,
                                                     const std::optional<models::Asset>& asset,
                                                     AiTransport transport,
                                                     const std::optional<LocalAiSettings>& local_ai) {
  // Two independent choices: the prefix picks where metadata and limits come from, the suffix
  // picks which prompt is built. "shortening.title" therefore reads the general metadata and uses
  // the title builder.
  const bool motion_array = slot.starts_with("motionArray.");
  const bool title_slot = slot.ends_with(".title");
  PromptPreview preview;
  motion_array::MotionArrayItemContext item;
  if (!asset) {
    // The sample has no catalog row, hence the empty asset id, and its constants need no trimming.
    preview.notes.emplace_back(kNoteSampleFile);
    item = {"", std::string(kSampleImage), std::string(kSampleTitle), std::string(kSampleDescription),
            sample_keywords()};
  } else {
    item.asset_id = asset->id;
    item.file_name = asset->file_name;
    if (motion_array) {
      // Motion Array slots read the metadata in effect for that agency, the shortening slots the
      // asset's general metadata. An asset without a result keeps an empty title, description and
      // keyword list, and the preview is still built.
      auto sets = QTRY(db::load_effective_metadata_sets(
          services.catalog(), {asset->id}, models::stock_agency_id(models::StockAgency::motionarray), true));
      if (!sets.empty()) {
        item.title = sets.front().title.value;
        item.description = sets.front().description.value;
        item.candidate_keywords = std::move(sets.front().keywords.value);
      }
    } else {
      auto metadata = QTRY(db::load_effective_metadata_many(services.catalog(), {asset->id}));
      if (!metadata.empty()) {
        item.title = metadata.front().title;
        item.description = metadata.front().description;
        item.candidate_keywords = std::move(metadata.front().keywords);
      }
    }
    item.title = trim_unicode_whitespace(item.title);
    item.description = trim_unicode_whitespace(item.description);
  }

  // The example limits stay in force for the shortening slots and the note says so; Motion Array
  // slots overwrite both with the stored settings.
  std::uint64_t keyword_limit = kExampleKeywordLimit;
  std::uint64_t title_limit = kExampleTitleLimit;
  if (motion_array) {
    const gemini_settings::MotionArrayLimits limits = QTRY(gemini_settings::load_motionarray_limits(services));
    keyword_limit = limits.keywords;
    title_limit = limits.title;
  } else {
    preview.notes.emplace_back(kNoteExampleLimits);
  }

  // The title builder takes just the title limit, while the selection builder takes both. Its
  // schema is moved out in the request call below, so `prompt.schema` must not be read after that.
  motion_array::MotionArrayPrompt prompt =
      title_slot ? motion_array::build_title_shortening_prompt(item, text, title_limit, "")
                 : motion_array::build_motionarray_selection_prompt(item, text, keyword_limit, title_limit);
  const std::string_view system =
      title_slot ? motion_array::title_system_instruction() : motion_array::selection_system_instruction();
  motion_array::MotionArrayAiRequest request = motion_array::build_motionarray_ai_request(
      title_slot ? "title" : "keywords", system, prompt.text, std::move(prompt.schema), true, transport, local_ai);
  // The system part appears when the built request carries a separate instruction. The media part
  // comes before the user text.
  if (request.system_instruction) preview.parts.push_back({"system", std::move(*request.system_instruction)});
  preview.parts.push_back(media_part(item.file_name));
  preview.parts.push_back(text_part(std::move(request.user_text)));
  return preview;
}

}  // namespace

PromptPreview preview_metadata_prompt(bool video, std::string_view text, const std::optional<models::Asset>& asset,
                                      AiTransport transport, const std::optional<LocalAiSettings>& local_ai) {
  PromptPreview preview;
  preview.notes = {std::string(kNotePreviewToken), std::string(kNoteRunContext)};
  std::string file_name;
  if (!asset) {
    preview.notes.emplace_back(kNoteSampleFile);
    file_name = video ? kSampleVideo : kSampleImage;
  } else {
    file_name = asset->file_name;
    // The slot, not the asset, decides how the request is built: a photo previewed under
    // "metadata.video" is still treated as a video prompt and gets this note.
    if (is_video(*asset) != video) preview.notes.emplace_back(kNoteOtherMediaType);
  }
  // Used by the api and local transports. The browser branch starts again from the bare `text`,
  // because its identity instruction is built from that.
  std::string prompt = std::string(text) +
                       "\n\nReturn exactly 1 rows. Copy each explicit Quillet identity token unchanged into "
                       "filename. Return JSON only as "
                       R"({"rows":[{"filename":"...","title":"...","description":"...","keywords":["..."]}]}.)";
  const std::string token(kPreviewToken);
  if (transport == AiTransport::api) {
    // The order differs by transport: here the prompt leads, then token and media, while the local
    // branch puts token and media first and the prompt last. In both, the token comes directly
    // before the media it identifies.
    preview.parts = {text_part(std::move(prompt)), text_part("Quillet identity token for the next file: " + token),
                     media_part(std::move(file_name))};
  } else if (transport == AiTransport::local) {
    // The answer schema is written into the prompt text, which needs the local settings; without
    // them the prompt goes in unchanged.
    if (local_ai) prompt = local_ai::prompt_with_inline_schema(*local_ai, prompt, gemini_api::metadata_rows_schema());
    preview.parts = {text_part("Quillet identity token for the following media: " + token),
                     media_part(std::move(file_name)), text_part(std::move(prompt))};
  } else {
    // The attachment is named after the token, with the extension taken from the slot:
    // "QL-PREVIEW-0001.mp4" for the video slot. The media part still shows the real or sample file
    // name.
    const automation_jobs::IdentityAttachment attachment{token + (video ? ".mp4" : ".jpg"), token};
    preview.parts = {text_part(automation_jobs::build_identity_instruction(text, {attachment})),
                     media_part(std::move(file_name))};
  }
  return preview;
}

PromptPreview preview_people_prompt(AiTransport transport, const std::optional<models::Asset>& asset,
                                    const std::optional<LocalAiSettings>& local_ai) {
  PromptPreview preview;
  // Returns before any part is added, so the result holds this note alone.
  if (transport == AiTransport::browser) {
    preview.notes = {std::string(kNoteTransportUnsupported)};
    return preview;
  }
  preview.notes = {std::string(kNotePreviewToken)};
  std::string file_name;
  bool video = false;
  // Stays 0 for still images and for the sample, which is an image here.
  std::int64_t duration_ms = 0;
  if (!asset) {
    preview.notes.emplace_back(kNoteSampleFile);
    file_name = kSampleImage;
  } else {
    file_name = asset->file_name;
    video = is_video(*asset);
    if (video) {
      preview.notes.emplace_back(kNotePeopleContactSheet);
      duration_ms = asset->duration_ms && *asset->duration_ms > 0 ? *asset->duration_ms : kUnknownVideoDurationMs;
    }
  }
  preview.parts = {text_part("Media identity: " + std::string(kPreviewToken)), media_part(std::move(file_name)),
                   text_part(people_ai::build_people_ai_prompt(kPreviewToken, video, duration_ms, local_ai))};
  return preview;
}

// Transport and blank text are refused before any lookup. An unknown slot is refused last, in the
// final branch, so an error from the asset or settings lookup is reported ahead of it.
Result<PromptPreview> render_prompt_preview(Services& services, const PromptPreviewRequest& request) {
  const std::optional<AiTransport> parsed = parse_ai_transport(request.transport);
  if (!parsed) return fail_code_only(err::automationTransportInvalid);
  const AiTransport transport = *parsed;
  if (trim_unicode_whitespace(request.text).empty()) return fail_code_only(err::automationPromptInvalid);
  std::optional<models::Asset> asset;
  if (request.asset_id) {
    // An id that finds nothing leaves `asset` empty, which the slot branches take as the request
    // for the sample.
    std::vector<models::Asset> found = QTRY(db::load_assets_by_ids(services.catalog(), {*request.asset_id}));
    if (!found.empty()) asset = std::move(found.front());
  }
  // Stays empty for the api and browser transports, whose previews do not load these settings.
  std::optional<LocalAiSettings> local_ai;
  if (transport == AiTransport::local)
    local_ai = QTRY(gemini_settings::load_ai_task_settings(services, local_scope_of(request.slot), std::nullopt))
                   .local_ai;
  // Line ends are unified first, then the ends trimmed: "\r\nTag it\r\n" becomes "Tag it". The
  // blank check above guarantees that something is left.
  const std::string text = trim_unicode_whitespace(replace_every(request.text, "\r\n", "\n"));
  const std::string& slot = request.slot;

  PromptPreview preview;
  if (slot == "metadata.photo" || slot == "metadata.video") {
    preview = preview_metadata_prompt(slot == "metadata.video", text, asset, transport, local_ai);
  } else if (slot == "people.detect") {
    // The edited text is not passed on: this prompt is built in, as is the category one below,
    // though a blank text is still refused for both.
    preview = preview_people_prompt(transport, asset, local_ai);
  } else if (slot == "getty.selection" || slot == "getty.final") {
    auto getty = QTRY(getty_keywords::build_getty_prompt_preview(services, slot == "getty.final", text, asset, local_ai));
    preview.parts = std::move(getty.parts);
    preview.notes = std::move(getty.notes);
  } else if (slot == "categories.classify") {
    const std::optional<std::string> asset_id = asset ? std::optional<std::string>(asset->id) : std::nullopt;
    auto category = QTRY(category_ai::preview_category_prompt(services.catalog(), transport, asset_id, local_ai));
    preview.parts = std::move(category.parts);
    preview.notes = std::move(category.notes);
  } else if (slot == "shortening.keywords" || slot == "shortening.title" || slot == "motionArray.keywords" ||
             slot == "motionArray.title") {
    preview = QTRY(preview_keyword_source_request(services, slot, text, asset, transport, local_ai));
  } else {
    return fail_code_only(err::automationPromptInvalid);
  }

  // Without an asset, "metadata.video" is the one slot whose sample is a video.
  const bool video = asset ? is_video(*asset) : slot == "metadata.video";
  // Puts the contact sheet text directly before the media: a local "metadata.video" preview grows
  // from token, media, prompt to token, sheet text, media, prompt. The people slot is left out, as
  // its builder is told about the video and adds its own note.
  if (transport == AiTransport::local && video && slot != "people.detect") {
    // Collected in a second vector, since inserting into `preview.parts` during the loop would
    // invalidate its iterators. The kind is tested before the part is moved.
    std::vector<PromptPreviewPart> parts;
    for (PromptPreviewPart& part : preview.parts) {
      if (part.kind == "media") {
        parts.push_back(text_part(std::string(local_ai::kLocalAiContactSheetText)));
        preview.notes.emplace_back(kNoteLocalContactSheet);
      }
      parts.push_back(std::move(part));
    }
    preview.parts = std::move(parts);
  }
  // Left unset for the sample, whose name shows up in the media part instead.
  if (asset) preview.file_name = asset->file_name;
  return preview;
}

}  // namespace quillet::ai::prompt_preview
