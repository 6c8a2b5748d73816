/*
 * Gives the upload calendar its JSON form, decides which markers count as upload events, and
 * numbers repeated texts so that each is stored once.
 */
#include "models/catalog/upload_calendar.h"

#include "lib/json/record.h"
#include "lib/text.h"

namespace quillet::models {

// Written as an array, so an event reads [at, stock, kind, asset, account] and changing the field
// order changes the format.
QUILLET_JSON_RECORD_DEFINE_WITH(UploadCalendarEvent, record_options().written_as_array(),
    field<&Self::at>("at"),
    field<&Self::stock>("stock"),
    field<&Self::kind>("kind"),
    field<&Self::asset>("asset"),
    field<&Self::account>("account"));

QUILLET_JSON_RECORD_DEFINE(UploadCalendar,
    field<&Self::stocks>("stocks"),
    field<&Self::accounts>("accounts"),
    field<&Self::asset_types>("assetTypes"),
    field<&Self::events>("events"),
    field<&Self::undated>("undated"));

// A marker without a subject, or with a blank one, yields nothing whatever its name. Names are
// matched exactly, so "Upload" is not recognised.
std::optional<UploadMarkerKind> stock_upload_kind(std::string_view name, const std::optional<std::string>& subject) {
  if (!subject || trim_unicode_whitespace(*subject).empty()) return std::nullopt;
  if (name == "upload") return UploadMarkerKind::Upload;
  if (name == "submit") return UploadMarkerKind::Submit;
  if (name == "accept") return UploadMarkerKind::Accept;
  if (name == "reject") return UploadMarkerKind::Reject;
  return std::nullopt;
}

std::uint32_t intern_string_index(StringInterner& interner, std::string_view text) {
  // The size before appending is the new text's position in texts: "a", "b", "a" give 0, 1, 0.
  // Both containers must grow together, or later indices would point at the wrong text.
  auto [it, inserted] = interner.index.try_emplace(std::string(text), static_cast<std::uint32_t>(interner.texts.size()));
  if (inserted) interner.texts.emplace_back(text);
  return it->second;
}

}  // namespace quillet::models
