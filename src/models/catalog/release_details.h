#pragma once
// Model or property release data, kept for an asset that is a release document.
// Every text is kept exactly as given; an empty text and no value differ.
//
// JSON: ten optional texts, always written (compact for the catalog column and
// IPC results, pretty in sidecar and run documents). An optional<ReleaseDetails>
// read from text takes `null` as no details (a nested `release` key).

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/record_decl.h"

namespace quillet::models {

struct ReleaseDetails {
  std::optional<std::string> release_type;
  std::optional<std::string> shoot_date;
  std::optional<std::string> model_first_name;
  std::optional<std::string> model_last_name;
  std::optional<std::string> model_gender;
  std::optional<std::string> model_birthdate;
  std::optional<std::string> model_ethnicity;
  std::optional<std::string> property_name;
  std::optional<std::string> property_owner;
  std::optional<std::string> release_form;

  bool operator==(const ReleaseDetails&) const = default;
};
QUILLET_JSON_RECORD(ReleaseDetails);

// The `release_json` column of a common-metadata row as read. Text that does not
// read as release details is kept as it stood, so that saving the row for some
// other change writes it back instead of dropping it.
struct StoredReleaseJson {
  std::optional<ReleaseDetails> details;
  std::optional<std::string> unreadable_text;
  std::string error;  // why `unreadable_text` did not read, for the log

  static StoredReleaseJson read(const std::optional<std::string>& column);
  // The column's text for a save that leaves the release details as they were.
  std::optional<std::string> column_text() const;
};

}  // namespace quillet::models
