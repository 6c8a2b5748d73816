/*
 * Checks the app update preferences from their text rules up to the file that stores them. The
 * version and date-time checks come first, then the validation that applies them to a whole
 * record, then writing and loading under a temporary profile folder. Both the writer and the
 * loader refuse an invalid record with the same error code that validation gives. Each file test
 * makes its own folder, so no test depends on what another wrote.
 */
#include "settings/app_update_preferences.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "profile/profile_test_support.h"
#include "support/recording_file_io.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

TEST(AppUpdatePreferences, SemanticVersions) {
  // Hyphens may stand anywhere in a pre-release identifier, so "x-y-z" and even "--" pass, and
  // build metadata after "+" may be all digits.
  for (std::string ok : {"1.2.3", "0.0.0", "10.20.30", "1.0.0-alpha.1+build.5", "1.0.0-0.3.7",
                         "1.0.0+20130313144700", "1.0.0-x-y-z.--"})
    EXPECT_TRUE(is_semantic_version(ok)) << ok;
  // A numeric part may not begin with a zero, in the core ("01.2.3") or the pre-release
  // ("1.2.3-01"). The last entry has a twenty-digit major number, too large for 64 bits, and is
  // refused.
  for (std::string bad : {"1.2", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3+",
                          "1.2.3-a..b", "1.2.3.4", "", "1.2.x", " 1.2.3", "99999999999999999999.0.0"})
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

TEST(AppUpdatePreferences, DateTimes) {
  // The separator may be "T", "t" or a space, and second 60 is taken as a leap second. 2024 is a
  // leap year, so its 29 February stands, while the same day in 2025 is refused below.
  for (std::string ok : {"2025-03-14T08:15:02Z", "2025-03-14 08:15:02Z", "2025-03-14t08:15:02.123+02:00",
                         "2024-02-29T23:59:60-05:30", "2025-03-14T08:15:02z"})
    EXPECT_TRUE(is_rfc3339_date_time(ok)) << ok;
  for (std::string bad : {"2025-03-14", "2025-03-14T08:15Z", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                          "2025-03-14T24:00:00Z", "2025-03-14T08:15:02", "2025-03-14T08:15:02.Z",
                          "2025-03-14T08:15:02+0200", "2025-03-14T08:15:02Z "})
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
}

TEST(AppUpdatePreferences, Validation) {
  using P = AppUpdatePreferences;
  // "1.0.0-" is 6 bytes, and 94 more make exactly 100, the longest accepted. The case that appends
  // "b" is still a well-formed version, so only its 101 bytes refuse it.
  std::string long_version = "1.0.0-" + std::string(94, 'a');  // 100 bytes
  // The second and third fields go together: a reminder version without its time, or a time
  // without its version, is refused, while the skipped version may stand alone.
  struct Case {
    P prefs;
    bool ok;
  } cases[] = {
      {P{}, true},
      {P{"1.2.3", std::nullopt, std::nullopt}, true},
      {P{std::nullopt, "2.0.0", "2025-01-01T00:00:00Z"}, true},
      {P{long_version, std::nullopt, std::nullopt}, true},
      {P{long_version + "b", std::nullopt, std::nullopt}, false},
      {P{"1.2", std::nullopt, std::nullopt}, false},
      {P{std::nullopt, "2.0.0", std::nullopt}, false},
      {P{std::nullopt, std::nullopt, "2025-01-01T00:00:00Z"}, false},
      {P{std::nullopt, "2.0.0", "2025-01-01"}, false},
  };
  for (const Case& c : cases) {
    Status st = validate_app_update_preferences(c.prefs);
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) {
      EXPECT_EQ(st.error(), "cloud.app_update_preferences_invalid");
    }
  }
}

TEST(AppUpdatePreferences, FileRoundTrip) {
  test::TempDir tmp;
  fs::path file = tmp / "cloud" / "app-update-preferences.json";
  // Nothing has been written yet: a missing file loads as the default record, not as an error.
  auto none = load_app_update_preferences(tmp.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, AppUpdatePreferences{});

  ASSERT_TRUE(write_app_update_preferences(test::real_file_io(), tmp.path(), AppUpdatePreferences{}));
  EXPECT_EQ(test::read_text(file), R"({"skippedVersion":null,"reminderVersion":null,"remindAfter":null})");

  // The date-time has a space as its separator, and the file must keep it as given, not rewritten
  // with a "T".
  AppUpdatePreferences p{"1.4.0", "1.5.0-beta.2", "2025-06-01 10:00:00Z"};
  ASSERT_TRUE(write_app_update_preferences(test::real_file_io(), tmp.path(), p));
  EXPECT_EQ(test::read_text(file),
            R"({"skippedVersion":"1.4.0","reminderVersion":"1.5.0-beta.2","remindAfter":"2025-06-01 10:00:00Z"})");
  EXPECT_EQ(*load_app_update_preferences(tmp.path()), p);

  // An invalid record is refused and the file stays as it was.
  EXPECT_EQ(write_app_update_preferences(test::real_file_io(), tmp.path(), AppUpdatePreferences{"1.4", {}, {}}).error(),
            "cloud.app_update_preferences_invalid");
  EXPECT_EQ(*load_app_update_preferences(tmp.path()), p);
}

// The folder is made and the file replaced through the seam the writer is handed;
// a refused record takes no step at all.
TEST(AppUpdatePreferences, TheFileIsReplacedThroughTheSeam) {
  test::TempDir tmp;
  test::RecordingFileIo io;
  ASSERT_TRUE(write_app_update_preferences(io, tmp.path(), AppUpdatePreferences{"1.4.0", {}, {}}));
  const std::vector<test::FileStep> steps = io.steps();
  ASSERT_EQ(steps.size(), 5u);
  const fs::path cloud = tmp / "cloud";
  EXPECT_EQ(steps[0], (test::FileStep{"create_folders", cloud, Durability::replace}));
  // The file written first has no fixed name here, only its folder. Its recorded path is then used
  // to check that the same file is flushed before the rename puts it in place.
  EXPECT_EQ(steps[1].op, "write");
  EXPECT_EQ(steps[1].path.parent_path(), cloud);
  EXPECT_EQ(steps[2], (test::FileStep{"flush_file", steps[1].path, Durability::replace}));
  EXPECT_EQ(steps[3], (test::FileStep{"rename", cloud / "app-update-preferences.json", Durability::replace}));
  EXPECT_EQ(steps[4], (test::FileStep{"flush_folder", cloud, Durability::replace}));
  for (const auto& step : steps) EXPECT_EQ(step.grade, Durability::replace) << step;

  io.clear();
  EXPECT_FALSE(write_app_update_preferences(io, tmp.path(), AppUpdatePreferences{"1.4", {}, {}}));
  EXPECT_EQ(io.steps(), std::vector<test::FileStep>{});
}

TEST(AppUpdatePreferences, ReadingTheFile) {
  test::TempDir tmp;
  fs::path file = tmp / "cloud" / "app-update-preferences.json";
  // An unknown key is ignored and an absent one reads as unset, so "{}" is a valid file. A
  // repeated key, a second value after the object, or a top-level null is refused.
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {R"({"remindAfter":null,"skippedVersion":"2.0.0","extra":{"x":1}})", true},
      {R"(  {}  )", true},
      {"null", false},
      {R"({} {})", false},
      {R"({"skippedVersion":"2.0.0","skippedVersion":"2.0.1"})", false},
      {R"({"skippedVersion":2})", false},
      {R"({"skippedVersion":"2.0"})", false},  // valid JSON, invalid record
  };
  for (const Case& c : cases) {
    test::write_text(file, c.content);
    auto r = load_app_update_preferences(tmp.path());
    EXPECT_EQ(r.ok(), c.ok) << c.content << (r ? "" : " -> " + r.error());
  }
  // Well-formed JSON holding a bad version must fail with the validation code.
  test::write_text(file, R"({"skippedVersion":"2.0"})");
  EXPECT_EQ(load_app_update_preferences(tmp.path()).error(), "cloud.app_update_preferences_invalid");
}

}  // namespace
}  // namespace quillet
