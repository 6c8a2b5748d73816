#pragma once
// The form of one people classification: the request and its checks, the media a
// request prepared (each under an opaque identity token), the manifest and prompt
// that name them, the answer schema, and the strict reading of the model's answer
// into one result per medium.
//
// Errors are plain translation keys without the coded-error prefix.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error_codes.h"
#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/local_ai_settings.h"

namespace quillet::ai::people_ai {

inline constexpr std::string_view kInvalidRequest = err::peopleAi_invalidRequest.text();
inline constexpr std::string_view kInvalidResponse = err::peopleAi_invalidResponse.text();
inline constexpr std::string_view kAssetMissing = err::peopleAi_assetMissing.text();
inline constexpr std::string_view kMediaFailed = err::peopleAi_mediaFailed.text();
inline constexpr std::string_view kMediaUnsupported = err::peopleAi_mediaUnsupported.text();
inline constexpr std::string_view kStale = err::peopleAi_stale.text();

inline constexpr size_t kMaxPeopleAssets = 10;
inline constexpr size_t kMaxPeopleAssetIdBytes = 256;
inline constexpr size_t kMaxPeopleAnswerBytes = 65536;
inline constexpr size_t kMaxPeopleReasonChars = 300;
inline constexpr uint64_t kMaxEvidenceFrame = 6;

inline constexpr std::string_view kPeopleIdentityPrefix = "QL-PEOPLE-";
inline constexpr std::string_view kPeopleManifestLead = "MEDIA_MANIFEST: ";
// Follows the prompt, after a line break, on every attempt after a rejected answer.
inline constexpr std::string_view kPeopleRetryText =
    "The last answer failed validation. Return every identity exactly once with the required fields and types.";

// The `request` of a classification: an object of exactly these keys (aiSettings
// may be left out) or the array of the four values in this order.
struct PeopleAiRequest {
  // Settings for this request only; none: the stored settings of scope "people".
  std::optional<GeminiAutomationSettings> ai_settings;
  std::vector<std::string> asset_ids;
  std::string transport;
  std::string request_id;
};
QUILLET_JSON_RECORD(PeopleAiRequest);

// The request id is a UUID in any of its text forms, the transport exactly "local"
// or "api", 1 to 10 asset ids of 1 to 256 bytes, none twice; else kInvalidRequest.
Status validate_people_ai_request(const PeopleAiRequest& request);

// One medium of a request, in the order the asset lookup returned the assets.
struct PreparedPeopleMedium {
  std::string asset_id;
  // "QL-PEOPLE-" and a hyphenated lower-case version-4 UUID.
  std::string identity;
  bool is_video = false;
  // As the contact-sheet maker reported it; unused for images.
  int64_t duration_ms = 0;
  // The image's AI proxy or the video's contact sheet, as the bytes of the path.
  std::filesystem::path media_path;
  std::string source_revision;
};

std::string new_people_identity();

enum class PresenceAnswer { yes, no, uncertain };
QUILLET_JSON_ENUM(PresenceAnswer);

// One result per answer row, in the answer's order.
struct PeopleAiResult {
  std::string asset_id;
  PresenceAnswer visible_faces = PresenceAnswer::uncertain;
  PresenceAnswer bodies_without_faces = PresenceAnswer::uncertain;
  bool needs_review = false;
  std::string reason;
  // Seconds into the video of the evidence frame; none for an image and frame 0.
  std::optional<double> evidence_seconds;
  std::string source_revision;
};
QUILLET_JSON_RECORD(PeopleAiResult);

// The compact JSON array of {"identity","kind","frameSeconds"}, one per medium in
// order: kind "image" with null, or "video contact sheet" with the six frame times.
std::string people_ai_media_manifest(const std::vector<PreparedPeopleMedium>& media);

// The built-in prompt, a line break, "MEDIA_MANIFEST: " and the manifest; with
// `retry`, a line break and the retry sentence after it.
std::string people_ai_prompt(const std::vector<PreparedPeopleMedium>& media, bool retry);

// The prompt about one medium as a classification would send it; with local AI
// settings, exactly as that server receives it (the schema appended where it takes
// the schema only in the prompt).
std::string build_people_ai_prompt(std::string_view identity, bool is_video, int64_t duration_ms,
                                   const std::optional<LocalAiSettings>& local_ai);

// {"type":"object","properties":{"rows":...},"required":["rows"],"additionalProperties":false}.
json::Value people_ai_answer_schema();

// The results of a valid answer, or kInvalidResponse: at most 65,536 bytes of one
// JSON document (white space only around it), exactly one row per medium by
// identity, reasons of at most 300 characters without control characters other
// than tab and line feed, and evidence frames 1 to 6 only for videos.
Result<std::vector<PeopleAiResult>> parse_people_ai_answers(std::string_view answer,
                                                            const std::vector<PreparedPeopleMedium>& media);

}  // namespace quillet::ai::people_ai
