/*
 * Maps release details to JSON and carries the stored column through a read and a save. read sorts
 * the column into parsed details or the untouched text with its error, and column_text turns
 * either back into column text.
 */
#include "models/catalog/release_details.h"

#include "lib/json/codec.h"
#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(ReleaseDetails,
    field<&Self::release_type>("releaseType"),
    field<&Self::shoot_date>("shootDate"),
    field<&Self::model_first_name>("modelFirstName"),
    field<&Self::model_last_name>("modelLastName"),
    field<&Self::model_gender>("modelGender"),
    field<&Self::model_birthdate>("modelBirthdate"),
    field<&Self::model_ethnicity>("modelEthnicity"),
    field<&Self::property_name>("propertyName"),
    field<&Self::property_owner>("propertyOwner"),
    field<&Self::release_form>("releaseForm"));

StoredReleaseJson StoredReleaseJson::read(const std::optional<std::string>& column) {
  StoredReleaseJson out;
  if (!column) return out;
  auto details = json::from_text<ReleaseDetails>(*column);
  if (details) {
    out.details = std::move(*details);
  } else {
    // Kept verbatim, since column_text returns it when there are no details. An empty column fills
    // neither member and so stays empty on saving.
    out.unreadable_text = *column;
    out.error = std::move(details).error();
  }
  return out;
}

std::optional<std::string> StoredReleaseJson::column_text() const {
  if (details) return json::to_json(*details);
  return unreadable_text;
}

}  // namespace quillet::models
