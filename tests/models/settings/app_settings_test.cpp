/*
 * Checks the settings record used when nothing has been stored, and the trademark word list that
 * belongs to it. The first test compares the fields with fixed values and the built-in export
 * profiles by count and position. The second treats the word list as an ordered table: it checks
 * size, ends, chosen positions and neighbours, and that the entries are in lower case.
 */
#include "models/settings/app_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "models/trademark_words.h"

namespace quillet {
namespace {

TEST(AppSettingsDefaults, DefaultRecord) {
  AppSettings s = default_app_settings();
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.theme, "system");
  EXPECT_EQ(s.thumbnail_size, 150);
  EXPECT_EQ(s.grid_columns, 7);
  EXPECT_EQ(s.sidecar_persistence_mode, SidecarPersistenceMode::Quillet);
  EXPECT_EQ(s.sort_field, "name");
  EXPECT_EQ(s.sort_direction, "asc");
  EXPECT_TRUE(s.filter_images && s.filter_videos && s.filter_vectors);
  EXPECT_TRUE(s.automation_skip_existing_metadata);
  EXPECT_EQ(s.sidebar_width, 205);
  EXPECT_EQ(s.inspector_width, 350);
  EXPECT_EQ(s.inspector_preview_height, 320);
  // These are optionals tested for presence, so a stored 0 or empty text would fail here as well.
  EXPECT_FALSE(s.window_width || s.window_height || s.last_folder || s.last_subfolder ||
               s.imstocker_account_id);
  EXPECT_FALSE(s.window_maximized);
  EXPECT_EQ(s.ui_scale, 1.0);
  EXPECT_EQ(s.ftp_parallel_uploads, 2);
  EXPECT_EQ(s.active_csv_export_profile_id, "default");
  EXPECT_EQ(s.import_merge_mode, CsvMergeMode::ReplaceAll);
  EXPECT_TRUE(s.cloud.auto_check_app_updates && s.cloud.auto_update_connectors);
  // The size check must stop the test, because the lines below index into the list. The plain
  // default profile comes first, ahead of the built-in ones.
  ASSERT_EQ(s.csv_export_profiles.size(), 13u);
  EXPECT_EQ(s.csv_export_profiles.front(), default_csv_profile());
  EXPECT_EQ(s.csv_export_profiles[1].id, "builtin-basic");
  EXPECT_EQ(s.csv_export_profiles.back().id, "builtin-pond5");
  EXPECT_EQ(s.trademark_words, app_settings_default_trademark_words());
}

TEST(AppSettingsDefaults, TrademarkWordList) {
  std::vector<std::string> words = app_settings_default_trademark_words();
  ASSERT_EQ(words.size(), 203u);
  // The same table as the default_trademark_words command answers, without the
  // personal names an earlier copy of it carried.
  EXPECT_EQ(words, models::default_trademark_words());
  for (const char* name : {"einstein", "da vinci", "van gogh", "picasso", "dali", "banksy"})
    EXPECT_EQ(std::find(words.begin(), words.end(), name), words.end()) << name;
  EXPECT_EQ(words.front(), "samsung");
  EXPECT_EQ(words.back(), "mattel");
  // Near-duplicates and accented spellings are separate entries, in order.
  auto at = [&](const std::string& w) {
    return std::find(words.begin(), words.end(), w) - words.begin();
  };
  // The difference of 1 means that "mercedes" comes directly after "mercedes-benz"; for "nestlé"
  // just the order matters, not the distance.
  EXPECT_EQ(at("mercedes") - at("mercedes-benz"), 1);
  EXPECT_LT(at("nestle"), at("nestlé"));
  EXPECT_EQ(at("pokémon") - at("pokemon"), 1);
  EXPECT_EQ(at("spiderman") - at("spider-man"), 1);
  EXPECT_EQ(words[129], "nescafé");
  EXPECT_EQ(words[136], "l'oréal");
  for (const std::string& w : words) {
    std::string lower = w;
    // The cast is needed because tolower is undefined for negative values, which the bytes of "é"
    // can be where char is signed. In the default "C" locale those bytes come back unchanged, so
    // accented words pass.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(w, lower);
  }
}

}  // namespace
}  // namespace quillet
