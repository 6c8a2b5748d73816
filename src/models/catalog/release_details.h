#pragma once
// Model or property release data, kept for an asset that is a release document.
// Every text is kept exactly as given; an empty text and no value differ.

#include <optional>
#include <string>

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

}  // namespace quillet::models
