/*
 * Checks reading and writing of the small update-preferences record, whose three fields are all
 * optional. Accepted forms go through shared helpers and are compared as records; refused ones are
 * compared by their exact error message, which includes a line and column when the input is read
 * as text.
 */
#include "models/settings/app_update_preferences.h"

#include <gtest/gtest.h>

#include "models/settings/record_test_support.h"

namespace quillet {
namespace {

using namespace record_test;

TEST(AppUpdatePreferencesJson, ReadsAndWritesEveryKey) {
  AppUpdatePreferences none = read_both_and_round_trip<AppUpdatePreferences>("{}");
  EXPECT_EQ(none, AppUpdatePreferences{});
  EXPECT_EQ(serialize_app_update_preferences(none),
            R"({"skippedVersion":null,"reminderVersion":null,"remindAfter":null})");
  // An empty array equals an empty object: missing positions read as unset, just like missing
  // keys.
  EXPECT_EQ(read_both_and_round_trip<AppUpdatePreferences>("[]"), none);
  // A null reads like an absent key, and an unknown key is ignored.
  EXPECT_EQ(read_both_and_round_trip<AppUpdatePreferences>(R"({"skippedVersion":null,"other":5})"), none);

  // A short array fills the fields from the front, so its single text is the skipped version.
  AppUpdatePreferences one = read_both_and_round_trip<AppUpdatePreferences>(R"(["1.2.3"])");
  EXPECT_EQ(one.skipped_version, "1.2.3");
  EXPECT_FALSE(one.reminder_version || one.remind_after);
  // Reading checks types only; the store refuses what breaks its invariants.
  EXPECT_EQ(value_read<AppUpdatePreferences>(R"({"reminderVersion":"1.2.3"})").reminder_version, "1.2.3");
  // White space around the object is allowed, and the keys may come in any order.
  EXPECT_EQ(*app_update_preferences_from_json_text(
                " {\"remindAfter\":\"2026-01-01T00:00:00Z\",\"reminderVersion\":\"2.0.0\"}\n"),
            (AppUpdatePreferences{std::nullopt, "2.0.0", "2026-01-01T00:00:00Z"}));
}

TEST(AppUpdatePreferencesJson, Refusals) {
  EXPECT_EQ(value_error<AppUpdatePreferences>(R"({"skippedVersion": 1})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(value_error<AppUpdatePreferences>(R"(["1","2","3","4"])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_error<AppUpdatePreferences>("null"),
            "invalid type: null, expected struct AppUpdatePreferences");
  // Column 42 is the closing quote of the second key, so the repeat is reported before its value
  // is read.
  EXPECT_EQ(app_update_preferences_from_json_text(R"({"skippedVersion":"1.0.0","skippedVersion":null})").error(),
            "duplicate field `skippedVersion` at line 1 column 42");
  // Column 4 is where the second object starts, after the two braces and the blank.
  EXPECT_EQ(app_update_preferences_from_json_text("{} {}").error(), "trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace quillet
