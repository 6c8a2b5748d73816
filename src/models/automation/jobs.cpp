#include "models/automation/jobs.h"

#include "lib/errors.h"
#include "lib/json/record.h"

namespace quillet {
namespace {

// One code point of UTF-8 text; ill-formed bytes come back one at a time as a
// value that is neither white space nor a control character.
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_unicode_white_space(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    if (!is_unicode_white_space(next_code_point(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

}  // namespace

Result<std::vector<std::string>> clean_result_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  out.reserve(keywords.size());
  for (const std::string& keyword : keywords) {
    std::string_view trimmed = trim_unicode_white_space(keyword);
    bool clean = !trimmed.empty();
    for (size_t i = 0; clean && i < trimmed.size();)
      clean = !is_control(next_code_point(trimmed, i));
    if (!clean) return Error{coded_error_code_only("automationResultKeywordsInvalid")};
    out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(AutomationMetadataResult,
    field<&Self::filename>("filename"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"));

QUILLET_JSON_RECORD_DEFINE(AutomationJobItem,
    field<&Self::id>("id"),
    field<&Self::jobId>("jobId"),
    field<&Self::assetId>("assetId"),
    field<&Self::fileName>("fileName"),
    field<&Self::assetType>("assetType"),
    field<&Self::state>("state"),
    field<&Self::identityToken>("identityToken"),
    field<&Self::proxyPath>("proxyPath"),
    field<&Self::result>("result"),
    field<&Self::error>("error"));

QUILLET_JSON_RECORD_DEFINE(AutomationJob,
    field<&Self::id>("id"),
    field<&Self::kind>("kind"),
    field<&Self::connectorId>("connectorId"),
    field<&Self::connectorVersion>("connectorVersion"),
    field<&Self::state>("state"),
    field<&Self::batchSize>("batchSize"),
    field<&Self::createdAtUtc>("createdAtUtc"),
    field<&Self::updatedAtUtc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::items>("items"));

QUILLET_JSON_RECORD_DEFINE(AutomationJobSummary,
    field<&Self::id>("id"),
    field<&Self::kind>("kind"),
    field<&Self::connectorId>("connectorId"),
    field<&Self::connectorVersion>("connectorVersion"),
    field<&Self::state>("state"),
    field<&Self::batchSize>("batchSize"),
    field<&Self::createdAtUtc>("createdAtUtc"),
    field<&Self::updatedAtUtc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::itemCount>("itemCount"),
    field<&Self::readyItemCount>("readyItemCount"),
    field<&Self::validatedItemCount>("validatedItemCount"),
    field<&Self::failedItemCount>("failedItemCount"),
    field<&Self::cachedItemCount>("cachedItemCount"));

QUILLET_JSON_RECORD_DEFINE(AutomationEvent,
    field<&Self::id>("id"),
    field<&Self::jobId>("jobId"),
    field<&Self::atUtc>("atUtc"),
    field<&Self::level>("level"),
    field<&Self::eventType>("eventType"),
    field<&Self::message>("message"),
    field<&Self::details>("details"));

QUILLET_JSON_RECORD_DEFINE(AutomationCacheStats,
    field<&Self::jobs>("jobs"),
    field<&Self::files>("files"),
    field<&Self::bytes>("bytes"),
    field<&Self::limitBytes>("limitBytes"));

std::string automation_job_to_json_string(const AutomationJob& job) { return json::to_json(job); }

std::string serialize_automation_job_pretty(const AutomationJob& job) {
  return json::to_json_pretty(job);
}

std::string serialize_automation_metadata_result(const AutomationMetadataResult& result) {
  return json::to_json(result);
}

Result<AutomationMetadataResult> parse_automation_metadata_result_json(std::string_view text) {
  return json::from_text<AutomationMetadataResult>(text);
}

}  // namespace quillet
