#include "models/catalog/upload_calendar.h"

#include "lib/json/record.h"

namespace quillet::models {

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

std::uint32_t intern_string_index(StringInterner& interner, std::string_view text) {
  auto [it, inserted] = interner.index.try_emplace(std::string(text), static_cast<std::uint32_t>(interner.texts.size()));
  if (inserted) interner.texts.emplace_back(text);
  return it->second;
}

}  // namespace quillet::models
