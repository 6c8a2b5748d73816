#pragma once
// The user's answers to an offered application update, kept in
// cloud/app-update-preferences.json.

#include <optional>
#include <string>

namespace quillet {

struct AppUpdatePreferences {
  std::optional<std::string> skippedVersion;
  std::optional<std::string> reminderVersion;
  std::optional<std::string> remindAfter;

  bool operator==(const AppUpdatePreferences&) const = default;
};

}  // namespace quillet
