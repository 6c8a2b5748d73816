/*
 * Builds the prompt, manifest and schema for a people classification and turns the model's answer
 * back into results. An identity token ties the two halves together: the manifest gives it to the
 * model, and the parser finds the medium of each row by it, so both must work from the same media
 * list. Frame times are computed from the medium's duration on both sides, which lets a frame
 * number in the answer stand for a time the manifest listed. An answer is taken whole or not at
 * all; one bad row rejects it. The request check is separate and looks only at the request itself.
 */
#include "ai/people_ai/people_answers.h"

#include <cmath>
#include <set>
#include <utility>

#include "ai/local_ai/chat.h"
#include "ai/local_ai/media_parts.h"
#include "ai/people_ai/people_prompt.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "lib/uuid.h"
#include "models/automation/ai_transport.h"

namespace quillet::ai::people_ai {

// Field order matters here as well as the names, since the array form of a request is read by
// position.
QUILLET_JSON_RECORD_DEFINE_WITH(PeopleAiRequest, record_options().strict(),
    field<&Self::ai_settings>("aiSettings").defaulted(),
    field<&Self::asset_ids>("assetIds"),
    field<&Self::transport>("transport"),
    field<&Self::request_id>("requestId"));

// These texts must stay equal to the enum list in presence_schema; otherwise an answer that
// follows the schema could not be read.
QUILLET_JSON_ENUM_DEFINE(PresenceAnswer, {yes, "yes"}, {no, "no"}, {uncertain, "uncertain"});

QUILLET_JSON_RECORD_DEFINE(PeopleAiResult,
    field<&Self::asset_id>("assetId"),
    field<&Self::visible_faces>("visibleFaces"),
    field<&Self::bodies_without_faces>("bodiesWithoutFaces"),
    field<&Self::needs_review>("needsReview"),
    field<&Self::reason>("reason"),
    field<&Self::evidence_seconds>("evidenceSeconds"),
    field<&Self::source_revision>("sourceRevision"));

namespace {

// One row of the model's answer: exactly these six keys.
struct PeopleAnswerRow {
  std::string identity;
  PresenceAnswer visible_faces = PresenceAnswer::uncertain;
  PresenceAnswer bodies_without_faces = PresenceAnswer::uncertain;
  bool needs_review = false;
  std::string reason;
  // Counted from 1 along the contact sheet; 0 means no frame is named.
  uint64_t evidence_frame = 0;
};
QUILLET_JSON_RECORD(PeopleAnswerRow);
QUILLET_JSON_RECORD_DEFINE_WITH(PeopleAnswerRow, record_options().strict(),
    field<&Self::identity>("identity"),
    field<&Self::visible_faces>("visibleFaces"),
    field<&Self::bodies_without_faces>("bodiesWithoutFaces"),
    field<&Self::needs_review>("needsReview"),
    field<&Self::reason>("reason"),
    field<&Self::evidence_frame, json::Usize>("evidenceFrame"));

// The answer is an object holding the rows, not a bare array, matching the top level of
// people_ai_answer_schema.
struct PeopleAnswers {
  std::vector<PeopleAnswerRow> rows;
};
QUILLET_JSON_RECORD(PeopleAnswers);
QUILLET_JSON_RECORD_DEFINE_WITH(PeopleAnswers, record_options().strict(), field<&Self::rows>("rows"));

Error invalid_response() { return fail(std::string(kInvalidResponse)); }

// Checks decoded characters, not bytes, because continuation bytes of ordinary letters overlap the
// upper control range: É is C3 89, and 89 alone would look like a control. decode_utf8 moves the
// index on, so the loop has no step of its own.
bool reason_allowed(std::string_view reason) {
  if (utf8_scalar_count(reason) > kMaxPeopleReasonChars) return false;
  for (size_t i = 0; i < reason.size();) {
    const char32_t cp = decode_utf8(reason, i);
    // Both lie below 0x20, so they must be let through before the range test. A carriage return is
    // not excepted, and a reason with CR LF line ends is refused.
    if (cp == U'\t' || cp == U'\n') continue;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

json::Value presence_schema() {
  return json::Object{{"type", json::Value("string")},
                      {"enum", json::Array{json::Value("yes"), json::Value("no"), json::Value("uncertain")}}};
}

json::Value manifest_entry(std::string_view identity, bool is_video, int64_t duration_ms) {
  json::Object entry;
  entry.insert("identity", std::string(identity));
  entry.insert("kind", is_video ? "video contact sheet" : "image");
  if (is_video) {
    json::Array seconds;
    // The position in this array is what evidenceFrame refers to: frame 1 is the first entry. The
    // parser relies on the same function giving the same order.
    for (double t : local_ai::contact_sheet_frame_times(duration_ms)) seconds.emplace_back(t);
    entry.insert("frameSeconds", std::move(seconds));
  } else {
    entry.insert("frameSeconds", json::Value());
  }
  return entry;
}

// Shared by the classification prompt and the single-medium one, so that their wording cannot
// drift apart.
std::string prompt_over(const std::string& manifest) {
  std::string prompt(builtin_people_prompt());
  prompt += '\n';
  prompt += kPeopleManifestLead;
  prompt += manifest;
  return prompt;
}

}  // namespace

Status validate_people_ai_request(const PeopleAiRequest& request) {
  const Error invalid{std::string(kInvalidRequest)};
  if (!is_uuid_text(request.request_id)) return invalid;
  const std::optional<AiTransport> transport = parse_ai_transport(request.transport);
  // Other transports may parse well and still be refused here; an unknown one gives an empty
  // optional, which differs from both values and fails too.
  if (transport != AiTransport::local && transport != AiTransport::api) return invalid;
  if (request.asset_ids.empty() || request.asset_ids.size() > kMaxPeopleAssets) return invalid;
  std::set<std::string_view> seen;
  for (const std::string& id : request.asset_ids) {
    // The set holds views into the request's own strings, which outlive it. A repeated id makes
    // the insert report false, so "a", "b", "a" fails at the third.
    if (id.empty() || id.size() > kMaxPeopleAssetIdBytes || !seen.insert(id).second) return invalid;
  }
  return {};
}

// Each call gives a new token, so the result has to be kept in the medium for the answer to be
// matched later.
std::string new_people_identity() { return std::string(kPeopleIdentityPrefix) + new_uuid_v4(); }

std::string people_ai_media_manifest(const std::vector<PreparedPeopleMedium>& media) {
  json::Array entries;
  for (const PreparedPeopleMedium& m : media) entries.push_back(manifest_entry(m.identity, m.is_video, m.duration_ms));
  return json::write_compact(json::Value(std::move(entries)));
}

// A retry names the same identities again, because the manifest is rebuilt from the unchanged
// media and only the closing sentence is added.
std::string people_ai_prompt(const std::vector<PreparedPeopleMedium>& media, bool retry) {
  std::string prompt = prompt_over(people_ai_media_manifest(media));
  if (retry) {
    prompt += '\n';
    prompt += kPeopleRetryText;
  }
  return prompt;
}

std::string build_people_ai_prompt(std::string_view identity, bool is_video, int64_t duration_ms,
                                   const std::optional<LocalAiSettings>& local_ai) {
  const std::string prompt =
      prompt_over(json::write_compact(json::Value(json::Array{manifest_entry(identity, is_video, duration_ms)})));
  if (!local_ai) return prompt;
  return local_ai::prompt_with_inline_schema(*local_ai, prompt, people_ai_answer_schema());
}

json::Value people_ai_answer_schema() {
  json::Object row_properties;
  row_properties.insert("identity", json::Object{{"type", json::Value("string")}});
  row_properties.insert("visibleFaces", presence_schema());
  row_properties.insert("bodiesWithoutFaces", presence_schema());
  row_properties.insert("needsReview", json::Object{{"type", json::Value("boolean")}});
  row_properties.insert("reason", json::Object{{"type", json::Value("string")}});
  // The 6 here goes with kMaxEvidenceFrame and with the number of contact-sheet times; a change to
  // one needs the others. The schema cannot say that images must use frame 0, so the parser checks
  // that itself.
  row_properties.insert("evidenceFrame", json::Object{{"type", json::Value("integer")},
                                                      {"minimum", json::Value(0)},
                                                      {"maximum", json::Value(6)}});
  json::Object row;
  row.insert("type", "object");
  row.insert("properties", std::move(row_properties));
  row.insert("required", json::Array{"identity", "visibleFaces", "bodiesWithoutFaces", "needsReview", "reason",
                                     "evidenceFrame"});
  row.insert("additionalProperties", false);
  json::Object rows;
  rows.insert("type", "array");
  rows.insert("items", std::move(row));
  json::Object properties;
  properties.insert("rows", std::move(rows));
  json::Object schema;
  schema.insert("type", "object");
  schema.insert("properties", std::move(properties));
  schema.insert("required", json::Array{"rows"});
  schema.insert("additionalProperties", false);
  return schema;
}

Result<std::vector<PeopleAiResult>> parse_people_ai_answers(std::string_view answer,
                                                            const std::vector<PreparedPeopleMedium>& media) {
  // The size is tested before parsing, which bounds the work spent on an oversized answer.
  if (answer.size() > kMaxPeopleAnswerBytes) return invalid_response();
  auto read = json::from_text<PeopleAnswers>(answer);
  if (!read) return invalid_response();
  const std::vector<PeopleAnswerRow>& rows = read->rows;
  // Equal counts, together with known and unrepeated identities below, prove that every medium is
  // answered exactly once. For media A, B, C the rows A, B, B pass this line but fail at the
  // second B.
  if (rows.size() != media.size()) return invalid_response();

  std::vector<PeopleAiResult> results;
  results.reserve(rows.size());
  std::set<std::string_view> seen;
  for (const PeopleAnswerRow& row : rows) {
    const PreparedPeopleMedium* medium = nullptr;
    // Tokens are compared exactly, without trimming or case folding.
    for (const PreparedPeopleMedium& m : media)
      if (m.identity == row.identity) medium = &m;
    if (!medium || !seen.insert(medium->identity).second) return invalid_response();
    if (!reason_allowed(row.reason)) return invalid_response();
    if (row.evidence_frame > kMaxEvidenceFrame) return invalid_response();
    if (row.evidence_frame > 0 && !medium->is_video) return invalid_response();

    PeopleAiResult result;
    result.asset_id = medium->asset_id;
    result.visible_faces = row.visible_faces;
    result.bodies_without_faces = row.bodies_without_faces;
    // The model can ask for a review but cannot wave one off: needsReview false with visibleFaces
    // "uncertain" still becomes true.
    result.needs_review = row.needs_review || row.visible_faces == PresenceAnswer::uncertain ||
                          row.bodies_without_faces == PresenceAnswer::uncertain;
    result.reason = row.reason;
    if (medium->is_video && row.evidence_frame >= 1) {
      // Frames count from 1 and the vector from 0, so frame 6 reads index 5. The range check above
      // must stay ahead of this access.
      const double seconds = local_ai::contact_sheet_frame_times(medium->duration_ms)[row.evidence_frame - 1];
      // A time that is not finite leaves the result without evidence seconds instead of rejecting
      // the answer.
      if (std::isfinite(seconds)) result.evidence_seconds = seconds;
    }
    // Taken from the prepared medium, so the result carries the revision recorded there and
    // nothing the model wrote.
    result.source_revision = medium->source_revision;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace quillet::ai::people_ai
